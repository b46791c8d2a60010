// The control's own OAuth 2.0 access tokens, against a token endpoint of the
// tests' own (support/token_endpoint.py: HTTPS on loopback with the tests'
// certificates) and the TLS peer as the relay, which accepts only the fresh
// token: the refresh and its form, reuse and expiry, rotation, every kind of
// failure with its ErrorNo, one refresh when the relay refuses the token,
// and no secret in any event, ErrorText or stored form.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <korvex/platform/clock.h>

#include "support/event_recorder.h"
#include "support/python_peer.h"
#include "support/tls_peer.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// The slashes matter: in a form body they must appear percent-encoded, so 1// becomes 1%2F%2F,
// which gives the secret two spellings to look for.
constexpr const char* kRefreshToken = "1//refresh-Secret-0";
constexpr const char* kClientSecret = "client-Secret-9";

// Runs the Python endpoint as a child process and talks to it only through its standard output:
// first a line with the port, then one "request" line for each form it received. The object owns
// the pipe from the constructor until Requests or the destructor closes it.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(const std::string& scenario, int idle_seconds = 2) {
    const std::string command = "/usr/bin/python3 " + std::string(KORVEX_SOURCE_DIR) +
                                "/tests/support/token_endpoint.py " + scenario + " " +
                                testing::TestCertificateDir().string() + " " + std::to_string(idle_seconds) +
                                " 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
    char line[64] = {};
    // fgets blocks until the child prints its first line, so the port is known when the
    // constructor returns. Should the child fail to start or print something else, port_ stays 0
    // and Url names port 0. The offset 5 in the next line skips "port ".
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::string(line).starts_with("port ")) {
      port_ = std::atoi(line + 5);
    }
  }
  // A test that leaves early through a failed ASSERT still waits for the child here; after an
  // earlier Requests call this does nothing more.
  ~TokenEndpoint() { Requests(); }
  std::string Url(const char* scheme = "https") const {
    return std::string(scheme) + "://localhost:" + std::to_string(port_) + "/token";
  }
  // Waits for the endpoint to stop by itself; the forms it received.
  std::vector<std::string> Requests() {
    if (pipe_ != nullptr) {
      char line[8192];
      // Reads until the child closes its output, which is why a call belongs after the last send:
      // the endpoint is gone once it returns.
      while (std::fgets(line, sizeof line, pipe_) != nullptr) {
        std::string text(line);
        // Cuts the eight characters of "request " and the newline. For "request a=1\n" the last
        // other character is at index 10, and 10 - 7 gives the three characters of a=1; an empty
        // form gives length 0.
        if (text.starts_with("request ")) requests_.push_back(text.substr(8, text.find_last_not_of("\n") - 7));
      }
      ::pclose(pipe_);
      // The null pointer marks the output as read, so a second call returns the same list and
      // pclose runs once.
      pipe_ = nullptr;
    }
    return requests_;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::vector<std::string> requests_;
};

// Sets up a complete send that signs in with a refreshed token; tests then change single
// properties on top of it. No password is set here, so a sign-in depends on what the token
// endpoint hands out.
void Configure(CKorvexCtrl& control, std::uint16_t relay_port, const std::string& token_url,
               const std::string& auth_method = "XOAUTH2") {
  control.SetSMTPServer("localhost");
  control.SetDomain("client.test");
  control.SetSourceAddress("sender@example.org");
  control.SetDestinationAddress("rcpt@example.org");
  control.SetSubject("refreshed");
  control.SetMailData("Signed in with a token of its own.");
  control.SetSecurity(1);
  control.SetTlsCaFile((testing::TestCertificateDir() / "ca.pem").string());
  control.SetUserName(testing::kPeerUser);
  control.SetAuthMethod(auth_method);
  control.SetOAuthTokenUrl(token_url);
  control.SetOAuthClientId("client-1");
  control.SetOAuthClientSecret(kClientSecret);
  control.SetOAuthRefreshToken(kRefreshToken);
  control.SetOAuthScope("https://mail.example/ smtp");
  CKorvexCtrl::TransportSettings settings;
  settings.port = relay_port;
  settings.limits = testing::UniformLimits(5s);
  // Well below the 5 s limits of the relay session, so that a test can tell from the elapsed time
  // which limit ended a slow token request.
  settings.token_limit = 1500ms;
  control.SetTransportForTesting(settings);
}

// The next send goes to another relay; nothing else changes.
void ToRelay(CKorvexCtrl& control, std::uint16_t relay_port) {
  // The settings are built anew, so the limits have to be repeated beside the port. Calling
  // Configure instead would set the client id again, which drops the access token held and would
  // force a refresh that the reuse test must not see.
  CKorvexCtrl::TransportSettings settings;
  settings.port = relay_port;
  settings.limits = testing::UniformLimits(5s);
  settings.token_limit = 1500ms;
  control.SetTransportForTesting(settings);
}

// No secret, in any form, in what a host or a user can see.
void ExpectNoSecrets(CKorvexCtrl& control, const testing::EventRecorder& events) {
  std::ostringstream saved;
  control.SaveProperties(saved);
  // Three places are searched: the responses passed to the event sink, the last error text and the
  // saved properties.
  std::vector<std::string> places = events.Responses();
  places.push_back(control.Get("ErrorText").AsString());
  places.push_back(saved.str());
  // These properties can be set but read back as empty, even while the control holds a value.
  for (const char* property : {"Password", "OAuthClientSecret", "OAuthRefreshToken"}) {
    EXPECT_EQ(control.Get(property).AsString(), "") << property;
  }
  std::vector<std::string> secrets = testing::PasswordForms();
  secrets.push_back(kRefreshToken);
  secrets.push_back(kClientSecret);
  // The refresh token as the form body spells it; a search for the raw text would miss a leaked
  // request body.
  secrets.push_back("1%2F%2Frefresh");
  secrets.push_back("stale-token");
  for (const std::string& place : places) {
    for (const std::string& secret : secrets) EXPECT_EQ(place.find(secret), std::string::npos) << secret;
  }
}

int Count(const std::vector<int>& codes, int code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

TEST(TokenRefreshTest, FetchesTheTokenBeforeAuthAndReusesItWhileItIsValid) {
  KORVEX_REQUIRE_TLS_PEER();
  for (const char* mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(mechanism);
    TokenEndpoint endpoint("ok");
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    // The control and the endpoint live through both sends while the relay is replaced, so the
    // second sign-in can only use a token kept inside the control.
    for (int send = 0; send < 2; ++send) {
      testing::TlsPeer relay("starttls");
      if (send == 0) {
        Configure(control, relay.port(), endpoint.Url(), mechanism);
      } else {
        ToRelay(control, relay.port());
      }
      ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
      EXPECT_EQ(relay.Finish().credentials.size(), 1u);
    }
    const std::vector<int> codes = events.StepCodes();
    // Status 21 once, just before the first AUTH; the second send reused it.
    EXPECT_EQ(Count(codes, 21), 1);
    // Status 20 comes once for each successful send, so two are due although the token was fetched
    // once.
    EXPECT_EQ(Count(codes, 20), 2);
    ExpectNoSecrets(control, events);
    const std::vector<std::string> requests = endpoint.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Pins the order of the fields and the encoding: the space in the scope becomes %20 and not a
    // plus sign, colon and slashes are escaped, and the hyphens stay as they are.
    EXPECT_EQ(requests[0],
              "grant_type=refresh_token&refresh_token=1%2F%2Frefresh-Secret-0&client_id=client-1&client_secret=client-"
              "Secret-9&scope=https%3A%2F%2Fmail.example%2F%20smtp");
  }
}

TEST(TokenRefreshTest, ATokenValidForAMinuteOrLessIsFetchedAnew) {
  KORVEX_REQUIRE_TLS_PEER();
  TokenEndpoint endpoint("short-lived");
  CKorvexCtrl control;
  for (int send = 0; send < 2; ++send) {
    testing::TlsPeer relay("starttls");
    if (send == 0) {
      Configure(control, relay.port(), endpoint.Url());
    } else {
      ToRelay(control, relay.port());
    }
    ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
  }
  // Same two sends as in the reuse test, but the first token has too little time left to serve the
  // second, so each send makes its own request.
  EXPECT_EQ(endpoint.Requests().size(), 2u);
}

TEST(TokenRefreshTest, ARotatedRefreshTokenReplacesTheOneHeldAndCanBeTakenOnce) {
  KORVEX_REQUIRE_TLS_PEER();
  TokenEndpoint endpoint("rotate");
  CKorvexCtrl control;
  testing::TlsPeer relay("starttls");
  Configure(control, relay.port(), endpoint.Url());
  // Nothing has been rotated before the first refresh, so there is nothing to take; the configured
  // token is not handed out.
  EXPECT_EQ(control.TakeRefreshToken(), "");
  ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
  // Taken once through the dispatch interface and then again by a direct call: both share one
  // state, so the second finds it empty.
  EXPECT_EQ(control.Invoke(dispid::kTakeRefreshToken, framework::InvokeKind::kMethod, {}).AsString(),
            "rotated-refresh-2");
  EXPECT_EQ(control.TakeRefreshToken(), "");
  // Taking the token hands out a copy and leaves the control able to refresh, as the second
  // request below shows, while the property still reads as empty.
  EXPECT_EQ(control.Get("OAuthRefreshToken").AsString(), "");
  // The next refresh sends the rotated token.
  control.SetOAuthClientId("client-1");  // forgets the access token
  testing::TlsPeer second("starttls");
  ToRelay(control, second.port());
  ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
  const std::vector<std::string> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The trailing ampersand marks the end of the value, so a longer token with the same beginning
  // would not match.
  EXPECT_NE(requests[1].find("refresh_token=rotated-refresh-2&"), std::string::npos) << requests[1];
}

TEST(TokenRefreshTest, ARefusedTokenIsRefreshedOnceAndNeverTwice) {
  KORVEX_REQUIRE_TLS_PEER();
  // Both scenarios make two requests: one before the first AUTH and one after the refusal. They
  // differ in whether the second token is accepted; if not, the send ends with 535 and no third
  // try.
  const struct {
    const char* scenario;
    const char* mechanism;
    int result;
    int error_no;
    std::size_t requests;
    const char* error_text;
  } cases[] = {
      {"stale-then-fresh", "XOAUTH2", 1, 0, 2, ""},
      {"stale-then-fresh", "OAUTHBEARER", 1, 0, 2, ""},
      {"always-stale", "XOAUTH2", 0, 535, 2, "the relay refused the token: 401"},
      {"always-stale", "OAUTHBEARER", 0, 535, 2, "the relay refused the token: invalid_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.mechanism);
    TokenEndpoint endpoint(c.scenario);
    testing::TlsPeer relay("starttls");
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, relay.port(), endpoint.Url(), c.mechanism);
    EXPECT_EQ(control.SendMail(), c.result) << control.Get("ErrorText").AsString();
    EXPECT_EQ(control.ErrorNo(), c.error_no);
    // In the rows that succeed the expected text is empty, and find then returns 0, so this check
    // only bites for the failures.
    EXPECT_NE(control.Get("ErrorText").AsString().find(c.error_text), std::string::npos)
        << control.Get("ErrorText").AsString();
    EXPECT_EQ(Count(events.StepCodes(), 21), 2);
    EXPECT_EQ(relay.Finish().credentials.size(), 2u);  // two AUTH in the one session
    EXPECT_EQ(endpoint.Requests().size(), c.requests);
    ExpectNoSecrets(control, events);
  }
}

// Debian's aiosmtpd with authenticators of the tests' own for XOAUTH2 and
// OAUTHBEARER that take only the endpoint's fresh token, refusing any other
// with the providers' error challenge and a 535; in "close" mode it then ends
// the connection, as some providers do.
class FreshTokenRelay : public testing::PythonPeer {
 public:
  FreshTokenRelay(const char* mode, int sessions)
      : PythonPeer("tests/tls/fresh_token_server.py",
                   {testing::TestCertificateDir().string(), testing::kPeerUser, testing::kPeerPassword, mode,
                    std::to_string(sessions), "20"},
                   false) {}
  // Makes the report comparable with a literal list: the "end" line is dropped and whatever
  // follows "message " is cut. The base class must be named in the call, or the function would
  // call itself.
  std::vector<std::string> Finish() {
    std::vector<std::string> lines = PythonPeer::Finish();
    std::erase(lines, "end");
    for (std::string& line : lines) {
      if (line.starts_with("message ")) line = "message";
    }
    return lines;
  }
};

TEST(TokenRefreshTest, ARelayThatTakesOnlyFreshTokensGetsOneRefreshInTheSessionOrInANewOne) {
  KORVEX_REQUIRE_TLS_PEER();
  using Lines = std::vector<std::string>;
  // In "keep" mode the second AUTH follows in the same session. In "close" mode the relay hangs up
  // after the refusal, so the control must connect again, and the server is told to expect two
  // sessions.
  const struct {
    const char* scenario;
    const char* mechanism;
    const char* mode;
    int sessions;
    int result;
    int error_no;
    Lines report;
  } cases[] = {
      {"stale-then-fresh", "XOAUTH2", "keep", 1, 1, 0,
       {"session 1", "auth XOAUTH2 alice stale", "auth XOAUTH2 alice fresh", "message"}},
      {"stale-then-fresh", "OAUTHBEARER", "keep", 1, 1, 0,
       {"session 1", "auth OAUTHBEARER alice stale", "auth OAUTHBEARER alice fresh", "message"}},
      {"stale-then-fresh", "XOAUTH2", "close", 2, 1, 0,
       {"session 1", "auth XOAUTH2 alice stale", "session 2", "auth XOAUTH2 alice fresh", "message"}},
      {"stale-then-fresh", "OAUTHBEARER", "close", 2, 1, 0,
       {"session 1", "auth OAUTHBEARER alice stale", "session 2", "auth OAUTHBEARER alice fresh", "message"}},
      {"always-stale", "XOAUTH2", "keep", 1, 0, 535,
       {"session 1", "auth XOAUTH2 alice stale", "auth XOAUTH2 alice stale"}},
      {"always-stale", "OAUTHBEARER", "close", 2, 0, 535,
       {"session 1", "auth OAUTHBEARER alice stale", "session 2", "auth OAUTHBEARER alice stale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.mechanism + " " + c.mode);
    FreshTokenRelay relay(c.mode, c.sessions);
    // Port 0 means the server did not start. That skips the whole test, unless the environment
    // variable is set, in which case it fails. Both macros return from the test, so the remaining
    // cases are not run.
    if (relay.port() == 0) {
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "aiosmtpd did not start";
      GTEST_SKIP() << "needs Debian's python3-aiosmtpd";
    }
    TokenEndpoint endpoint(c.scenario);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, relay.port(), endpoint.Url(), c.mechanism);
    EXPECT_EQ(control.SendMail(), c.result) << control.Get("ErrorText").AsString();
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    // Comparing the whole list fixes the order too: the stale token comes first, and the session
    // line shows whether the retry used a new connection.
    EXPECT_EQ(relay.Finish(), c.report);
    // One refresh before AUTH and one for the refusal, never a third.
    EXPECT_EQ(endpoint.Requests().size(), 2u);
    EXPECT_EQ(Count(events.StepCodes(), 21), 2);
    // The expected result doubles as the expected count: one status 20 for a send that succeeds,
    // none for one that fails.
    EXPECT_EQ(Count(events.StepCodes(), 20), c.result);
    ExpectNoSecrets(control, events);
  }
}

TEST(TokenRefreshTest, EveryEndpointFailureHasItsErrorNoAndNothingReachesTheRelay) {
  KORVEX_REQUIRE_TLS_PEER();
  // 12905 stands for an endpoint that answered with an OAuth error; 12906 covers the rest, from
  // HTTP errors and unusable answers to failed connections. The plain-http endpoint appears twice:
  // an http URL is refused for its scheme, while an https URL fails on connecting.
  const struct {
    const char* scenario;
    const char* scheme;
    int error_no;
    const char* error_text;
  } cases[] = {
      {"invalid_grant", "https", 12905,
       "the token endpoint refused the refresh: invalid_grant (Token has been expired or revoked.)"},
      {"500", "https", 12906, "the token endpoint answered HTTP 500"},
      {"not-json", "https", 12906, "the token endpoint's answer is not JSON"},
      {"huge", "https", 12906, "longer than 65536 bytes"},
      {"slow", "https", 12906, "could not be reached"},
      {"plain-http", "http", 12906, "not an https URL"},
      {"plain-http", "https", 12906, "could not be reached"},
      {"wrong-cert", "https", 12906, "could not be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " over " + c.scheme);
    TokenEndpoint endpoint(c.scenario);
    testing::TlsPeer relay("starttls", 3);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, relay.port(), endpoint.Url(c.scheme));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the slow one is cut at its limit
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    EXPECT_NE(control.Get("ErrorText").AsString().find(c.error_text), std::string::npos)
        << control.Get("ErrorText").AsString();
    // Status 21 reports a token obtained, not an attempt, so a failed refresh leaves the count at
    // 0.
    EXPECT_EQ(Count(events.StepCodes(), 21), 0);
    const testing::PeerReport report = relay.Finish();
    EXPECT_TRUE(report.credentials.empty());
    EXPECT_EQ(report.tls.find("AUTH"), std::string::npos);
    ExpectNoSecrets(control, events);
  }
}

TEST(TokenRefreshTest, WithoutARefreshTokenNothingChanges) {
  KORVEX_REQUIRE_TLS_PEER();
  TokenEndpoint endpoint("ok", 1);
  testing::TlsPeer relay("starttls");
  CKorvexCtrl control;
  Configure(control, relay.port(), endpoint.Url());
  // Everything else about the token endpoint stays configured; clearing this one property is
  // enough to keep the control away from it, and the sign-in rests on the password set next.
  control.SetOAuthRefreshToken("");
  control.SetPassword(testing::kPeerPassword);
  ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
  EXPECT_TRUE(endpoint.Requests().empty());
  // The empty choice never signs in with a token: no refresh for PLAIN.
  TokenEndpoint second("ok", 1);
  testing::TlsPeer plain_relay("starttls");
  CKorvexCtrl plain;
  // This control keeps its refresh token, unlike the first one; the empty method alone must
  // prevent the request.
  Configure(plain, plain_relay.port(), second.Url(), "");
  plain.SetPassword(testing::kPeerPassword);
  ASSERT_EQ(plain.SendMail(), 1) << plain.Get("ErrorText").AsString();
  EXPECT_TRUE(second.Requests().empty());
}

}  // namespace
}  // namespace korvex
