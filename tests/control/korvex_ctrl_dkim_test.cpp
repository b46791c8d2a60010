// Signed messages as the relay receives them, checked by two verifiers that
// no one here wrote (dkimpy and OpenDKIM), each given the public key without
// DNS; and the refusals of keys that cannot sign.

#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>
#include <stdlib.h>
#include <map>
#include <string>
#include <vector>

#include <korvex/message/prepared_message.h>
#include <korvex/message/stamps.h>
#include "support/command_output.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

bool HaveVerifiers() {
  return std::system("/usr/bin/python3 -c 'import dkim' >/dev/null 2>&1") == 0 &&
         std::system("command -v opendkim >/dev/null 2>&1") == 0 &&
         std::system("command -v openssl >/dev/null 2>&1") == 0;
}

#define KORVEX_REQUIRE_VERIFIERS()                                                                     \
  do {                                                                                                 \
    if (!HaveVerifiers()) {                                                                            \
      GTEST_SKIP() << "needs /usr/bin/python3 with python3-dkim, opendkim and openssl "                \
                      "(tests/stages/postfix.packages installs them)";                                 \
    }                                                                                                  \
  } while (false)

using testing::CommandOutput;

std::string Json(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return json + "\"";
}

// The test keys, made once per run with the openssl tool: their PEM files
// and the DNS records that publish their public halves.
struct TestKeys {
  // Outside the fixtures' temporary directories, which end with each test.
  struct Directory {
    Directory() {
      char name[] = "/tmp/korvex-dkim-keys-XXXXXX";
      path = ::mkdtemp(name) != nullptr ? fs::path(name) : fs::path("/nonexistent");
    }
    ~Directory() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  } directory;
  std::map<std::string, std::string> files;    // name -> PEM file
  std::map<std::string, std::string> records;  // "name._domainkey.sign.test" -> TXT record

  TestKeys() {
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"rsa4096", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096"},
        {"ed25519", "-algorithm ED25519"},
        {"rsa512", "-algorithm RSA -pkeyopt rsa_keygen_bits:512"},
    };
    for (const auto& [name, options] : kinds) {
      const std::string file = (directory.path / (name + ".pem")).string();
      CommandOutput("openssl genpkey " + options + " -out " + file + " 2>/dev/null");
      files[name] = file;
      std::string public_key =
          CommandOutput("openssl pkey -in " + file + " -pubout -outform DER 2>/dev/null | base64 -w0");
      if (name == "ed25519") {
        // The raw 32 bytes of the key: the last 32 of its 44-byte DER form.
        public_key = CommandOutput("openssl pkey -in " + file + " -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0");
      }
      records[name + "._domainkey.sign.test"] =
          std::string("v=DKIM1; k=") + (name == "ed25519" ? "ed25519" : "rsa") + "; p=" + public_key;
    }
  }
};

const TestKeys& Keys() {
  static const TestKeys keys;
  return keys;
}

class SignedMessageTest : public ::testing::Test {
 protected:
  SignedMessageTest() : tmpdir_(staging_.path()) {}

  // Sends with `control` set up by the case; the data phase as received.
  // The key named `key` signs, from its own file or from `key_file`.
  std::string SendSigned(CKorvexCtrl& control, const std::string& key, std::vector<testing::Reaction> script = {},
                         const std::string& key_file = "") {
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetDkimDomain("sign.test");
    control.SetDkimSelector(key);
    control.SetDkimKeyFile(key_file.empty() ? Keys().files.at(key) : key_file);
    testing::ScriptedSmtpServer server(std::move(script));
    if (!server.listening()) return "no server";
    control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(30))});
    if (control.SendMail() != 1) return "send failed: " + control.ErrorText();
    server.Wait();
    const testing::Session session = server.session();
    return session.contents.size() == 1 ? session.contents[0] : "no content";
  }

  std::string Verify(const std::vector<std::tuple<std::string, std::string, std::string>>& messages) {
    std::string records;
    for (const auto& [name, record] : Keys().records) records += (records.empty() ? "" : ",") + Json(name) + ":" + Json(record);
    std::string list;
    for (const auto& [name, content, expect] : messages) {
      const std::string path = files_.WriteFile("message-" + std::to_string(count_++), content);
      list += (list.empty() ? "" : ",") + std::string("{\"name\":") + Json(name) + ",\"path\":" + Json(path) +
              ",\"expect\":" + Json(expect) + "}";
    }
    const std::string manifest = files_.WriteFile("manifest.json", "{\"keys\":{" + records + "},\"messages\":[" + list + "]}");
    return CommandOutput("/usr/bin/python3 " KORVEX_SOURCE_DIR "/tests/support/dkim_verify.py " + manifest + " 2>&1");
  }

  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::TempDir files_;
  testing::ScopedTmpdir tmpdir_;
  int count_ = 0;
};

struct SignedCase {
  const char* name;
  const char* key;
  std::function<void(CKorvexCtrl&, testing::TempDir&)> fill;
};

void Basic(CKorvexCtrl& control) {
  control.SetSourceAddress("anna@sign.test");
  control.SetSourceName("Anna Berg");
  control.SetDestinationAddress("bert@b.test");
  control.SetSubject("Report");
  control.SetMailData("Hello Bert,\r\nsee the file.");
}

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

TEST_F(SignedMessageTest, EveryCaseVerifiesWithBothVerifiersAndBreaksWhenChanged) {
  KORVEX_REQUIRE_VERIFIERS();
  const std::vector<SignedCase> cases = {
      {"no attachment", "rsa2048", [](CKorvexCtrl& c, testing::TempDir&) { Basic(c); }},
      {"one attachment", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir& d) {
         Basic(c);
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("notes.txt", "first line\r\nsecond line\r\n"), 0));
       }},
      {"several, text and binary", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir& d) {
         Basic(c);
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("a.txt", "text\r\n"), 2));
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("b.bin", Bytes(5000, 1)), 3));
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("c.bin", Bytes(2048, 2)), 0));
       }},
      {"a 20 MB attachment", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir& d) {
         Basic(c);
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("big.bin", Bytes(20u << 20, 3)), 0));
       }},
      {"an 8-bit body", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetMailData("Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen");
       }},
      {"a subject beyond ISO-8859-1", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetSubject("Price \xE2\x82\xAC" "5 for \xE2\x80\x9Cthe\xE2\x80\x9D report");
       }},
      {"a line that starts with a dot", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetMailData("first\r\n.hidden\r\n..two\r\n.");
       }},
      {"trailing empty lines", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetMailData("body\r\n\r\n\r\n\r\n");
       }},
      {"whitespace runs", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetSubject("many   spaces\tand tabs  ");
         c.SetMailData("a  b\t\tc   \r\n   indented\r\nend \t ");
       }},
      {"extra header lines", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetHeaderData(-1, "X-Priority: 1");
         c.SetHeaderData(-1, "Organization:   Sales   Dept");
         c.SetHeaderData(-1, "X-Priority: 2");
       }},
      {"the modern style, with attachments and whitespace", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir& d) {
         Basic(c);
         c.SetMessageStyle(1);
         c.SetSourceName("J\xC3\xBCrgen \"JW\" Wei\xC3\x9F");
         c.SetMailData("line with a trailing space \r\n.dot\r\n\r\n");
         c.SetHeaderData(-1, "X-Priority: 1");
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("\xC3\x9C"
                                                 "bersicht.pdf",
                                                 Bytes(4000, 5)),
                                     0));
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("notes.txt", "text\r\n"), 0));
       }},
      {"RSA 1024", "rsa1024", [](CKorvexCtrl& c, testing::TempDir&) { Basic(c); }},
      {"RSA 4096", "rsa4096", [](CKorvexCtrl& c, testing::TempDir&) { Basic(c); }},
      {"Ed25519", "ed25519",
       [](CKorvexCtrl& c, testing::TempDir& d) {
         Basic(c);
         ASSERT_TRUE(c.AddAttachment(d.WriteFile("b.bin", Bytes(3000, 4)), 0));
       }},
      {"Reply-To and Cc present", "rsa2048",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetReplyTo("desk@sign.test");
         c.SetCCDestinationAddress("carl@b.test");
         c.SetSourceMailer("Notifier");
       }},
      {"with a Message-ID", "ed25519",
       [](CKorvexCtrl& c, testing::TempDir&) {
         Basic(c);
         c.SetGenerateMessageId(true);
       }},
  };
  std::vector<std::tuple<std::string, std::string, std::string>> messages;
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    c.fill(control, sources_);
    const std::string content = SendSigned(control, c.key);
    ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1; a=")) << content.substr(0, 200);
    EXPECT_NE(content.find(std::string(" s=") + c.key + ";"), std::string::npos);
    EXPECT_EQ(content.find("; l="), std::string::npos);
    messages.emplace_back(c.name, content, "pass");
    if (std::string(c.name) == "one attachment" || std::string(c.name) == "Ed25519") {
      // A header field changed after signing.
      std::string header = content;
      header.replace(header.find("Subject: Report"), 15, "Subject: Rep0rt");
      messages.emplace_back(std::string(c.name) + ", Subject changed", header, "fail");
      // One byte of the body changed.
      std::string body = content;
      const std::size_t at = body.find("\r\n\r\n", body.find("--")) + 10;
      body[at] = body[at] == 'A' ? 'B' : 'A';
      messages.emplace_back(std::string(c.name) + ", body byte changed", body, "fail");
      // A second From added above the message.
      messages.emplace_back(std::string(c.name) + ", From added", "From: mallory@evil.test\r\n" + content, "fail");
    }
  }
  const std::string verdict = Verify(messages);
  std::cout << verdict;
  EXPECT_NE(verdict.find("problems 0"), std::string::npos) << verdict;
  for (const auto& [name, content, expect] : messages) EXPECT_NE(verdict.find("ok " + name + "\n"), std::string::npos) << name;
}

// With PIPELINING and CHUNKING the message goes as BDAT: the same signature
// heads it, over the same date and boundary.
TEST_F(SignedMessageTest, AMessageSentWithBdatCarriesItsSignatureAndVerifies) {
  KORVEX_REQUIRE_VERIFIERS();
  const std::string attachment = sources_.WriteFile("data.bin", Bytes(3000, 7));
  CKorvexCtrl control;
  Basic(control);
  ASSERT_TRUE(control.AddAttachment(attachment, 3));
  control.SetPipelining(true);
  const std::string content = SendSigned(
      control, "rsa2048",
      {testing::Reaction::Reply("220 scripted.test ESMTP\r\n"),
       testing::Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250-SIZE 1000000\r\n250 CHUNKING\r\n")});
  ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1;")) << content.substr(0, 200);
  const std::string verdict = Verify({{"sent with BDAT", content, "pass"}});
  EXPECT_NE(verdict.find("problems 0"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("ok sent with BDAT\n"), std::string::npos) << verdict;
}

// The control keeps the key it made of the file's text between sends, and
// reads the file for every send: a key put in its place signs the very next
// message, and a damaged one refuses it.
TEST_F(SignedMessageTest, AKeyReplacedInItsFileSignsTheNextMessage) {
  KORVEX_REQUIRE_VERIFIERS();
  const std::string key_file = (sources_.path() / "current.pem").string();
  const auto put_key = [&](const std::string& text) {
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << text;
  };
  CKorvexCtrl control;
  Basic(control);
  std::vector<std::tuple<std::string, std::string, std::string>> sent;
  for (const char* key : {"rsa2048", "rsa2048", "rsa1024", "ed25519", "rsa2048"}) {
    put_key(testing::ReadWholeFile(Keys().files.at(key)));
    const std::string content = SendSigned(control, key, {}, key_file);
    ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1;")) << content.substr(0, 200);
    sent.emplace_back(std::string("message ") + std::to_string(sent.size() + 1) + " by " + key, content, "pass");

    if (sent.size() == 3) {
      put_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
      control.SetTransportForTesting({nullptr, 1, testing::UniformLimits(std::chrono::seconds(5))});
      EXPECT_EQ(control.SendMail(), 0);
      EXPECT_TRUE(control.LastSendOutcome().refused_before_connecting);
      EXPECT_NE(control.ErrorText().find("it holds no private key"), std::string::npos) << control.ErrorText();
    }
  }
  const std::string verdict = Verify(sent);
  EXPECT_NE(verdict.find("problems 0"), std::string::npos) << verdict;
}

// A stream that cannot go back, as a pipe: at most `piece` bytes a read.
class StreamInput final : public message::MessageInput {
 public:
  StreamInput(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, piece_, bytes_.size() - position_});
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

// A message from a mail reader: no Date and no Message-ID (the send adds
// them), a Bcc line (left out), threading fields, LF line ends, a line that
// starts with a dot, white space runs and trailing empty lines.
const std::string kFromMailReader =
    "From: Anna Berg <anna@sign.test>\n"
    "To: Bert <bert@b.test>\n"
    "Bcc: hidden@b.test\n"
    "Subject: Re: the   report\n"
    "In-Reply-To: <first@b.test>\n"
    "References: <first@b.test>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Hello Bert,\n"
    ".a line that starts with a dot\n"
    "runs  of   spaces\t\tand tabs   \n"
    "Gr\xC3\xBC\xC3\x9F" "e\n"
    "\n\n\n";

// Someone else's signature stays where it is, below ours; the folded fields
// are signed as they stand.
const std::string kFoldedAndSignedBefore =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=other.test; s=old;\n"
    "\th=from:to:subject; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==\n"
    "Received: from lists.other.test by mx.other.test;\n"
    "\tFri, 25 Dec 2026 10:00:00 +0000\n"
    "From: Anna Berg <anna@sign.test>\n"
    "To: Bert <bert@b.test>,\n"
    "    Carl <carl@b.test>\n"
    "Subject: a subject that is\n"
    "\tfolded over two lines\n"
    "Date: Fri, 25 Dec 2026 10:00:00 +0000\n"
    "Message-ID: <own@sign.test>\n"
    "\n"
    "body\n";

// What a prepared message sends: the data phase and the commands.
struct PreparedSent {
  std::string content;
  std::vector<std::string> commands;
};

TEST_F(SignedMessageTest, APreparedMessageIsSignedAsItGoesAndVerifies) {
  KORVEX_REQUIRE_VERIFIERS();
  const struct {
    const char* name;
    const char* key;
    const std::string* text;
    std::size_t piece;  // 0: from a file, by SendMessageFile; else a stream read so many bytes at a time
    bool chunking;      // pipelined to a relay that lists CHUNKING: the message goes by BDAT
  } cases[] = {
      {"a prepared message from a file", "rsa2048", &kFromMailReader, 0, false},
      {"a prepared message from a stream", "ed25519", &kFromMailReader, 7, false},
      {"a prepared message from a stream, in large reads", "rsa1024", &kFromMailReader, 65536, false},
      {"a prepared message from a stream, sent by BDAT", "rsa2048", &kFromMailReader, 3, true},
      {"a folded header and someone else's signature", "rsa2048", &kFoldedAndSignedBefore, 0, false},
  };
  std::vector<std::tuple<std::string, std::string, std::string>> messages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetDkimDomain("sign.test");
    control.SetDkimSelector(c.key);
    control.SetDkimKeyFile(Keys().files.at(c.key));
    // An EHLO session with SIZE: a kept stream is measured as a file is.
    control.SetDeliveryReceipt(true);
    control.SetPipelining(c.chunking);
    testing::ScriptedSmtpServer server(
        {testing::Reaction::Reply("220 scripted.test ESMTP\r\n"),
         testing::Reaction::Reply(c.chunking ? "250-scripted.test\r\n250-PIPELINING\r\n250-SIZE 1000000\r\n250 CHUNKING\r\n"
                                             : "250-scripted.test\r\n250 SIZE 1000000\r\n")});
    ASSERT_TRUE(server.listening());
    control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(30))});
    if (c.piece == 0) {
      ASSERT_EQ(control.SendMessageFile(sources_.WriteFile("message.eml", *c.text)), 1) << control.ErrorText();
    } else {
      StreamInput input(*c.text, c.piece);
      message::PreparedMessage prepared(input);
      ASSERT_EQ(control.SendPreparedMessage(prepared), 1) << control.ErrorText();
    }
    server.Wait();
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& content = session.contents[0];
    ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1; a=")) << content.substr(0, 200);
    EXPECT_NE(content.find(std::string(" s=") + c.key + ";"), std::string::npos);
    EXPECT_EQ(content.find("Bcc:"), std::string::npos);
    // The message's fields and the added ones are signed; trace fields and
    // the other signature are not.
    const std::size_t h = content.find(" h=");
    const std::string signed_names = content.substr(h, content.find(';', h) - h);
    EXPECT_EQ(signed_names.find("received"), std::string::npos) << signed_names;
    EXPECT_EQ(signed_names.find("dkim-signature"), std::string::npos) << signed_names;
    for (const char* name : {"from:from", "date", "message-id", "subject", "to"}) {
      EXPECT_NE(signed_names.find(name), std::string::npos) << name << " in " << signed_names;
    }
    if (c.text == &kFromMailReader) {
      for (const char* name : {"in-reply-to", "references", "content-transfer-encoding"}) {
        EXPECT_NE(signed_names.find(name), std::string::npos) << name << " in " << signed_names;
      }
      EXPECT_NE(content.find("\r\nDate: " + control.MailTime() + "\r\n"), std::string::npos);
      EXPECT_NE(content.find("\r\nMessage-ID: " + control.LastMessageId() + "\r\n"), std::string::npos);
    } else {
      // Below ours the message stands byte for byte (with CR LF), the other
      // signature first as it was; nothing added.
      std::string as_it_stands;
      for (const char ch : *c.text) as_it_stands += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      const std::size_t below = content.find("\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=other.test");
      ASSERT_NE(below, std::string::npos);
      EXPECT_EQ(content.substr(below + 2), as_it_stands);
      EXPECT_EQ(control.LastMessageId(), "<own@sign.test>");
    }
    // The size declared is the size sent (one doubled dot in the mail
    // reader's message, which SIZE does not count; BDAT doubles none).
    const std::size_t doubled = c.text == &kFromMailReader && !c.chunking ? 1 : 0;
    EXPECT_EQ(session.chunks.empty(), !c.chunking);
    EXPECT_EQ(session.commands.at(1).substr(0, session.commands[1].find(" RET=")),
              "MAIL FROM:<anna@sign.test> SIZE=" + std::to_string(content.size() - doubled));
    messages.emplace_back(c.name, content, "pass");
    if (c.piece == 7) {
      std::string header = content;
      header.replace(header.find("Subject: Re:"), 12, "Subject: Fw:");
      messages.emplace_back(std::string(c.name) + ", Subject changed", header, "fail");
      std::string body = content;
      body[body.find("Hello Bert")] = 'J';
      messages.emplace_back(std::string(c.name) + ", body byte changed", body, "fail");
    }
  }
  // No kept copy of a stream outlives its send.
  EXPECT_EQ(staging_.CountFiles(), 0u);
  const std::string verdict = Verify(messages);
  std::cout << verdict;
  EXPECT_NE(verdict.find("problems 0"), std::string::npos) << verdict;
  for (const auto& [name, content, expect] : messages) EXPECT_NE(verdict.find("ok " + name + "\n"), std::string::npos) << name;
}

// Refused, never sent unsigned: a key that cannot sign, a stream that
// cannot be kept for the second reading.
TEST_F(SignedMessageTest, APreparedMessageThatCannotBeSignedIsRefusedBeforeConnecting) {
  KORVEX_REQUIRE_VERIFIERS();
  const struct {
    const char* name;
    std::string key_file;
    std::string text;
    const char* tmpdir;  // below the staging directory; nullptr: as it is
    const char* error_text;
  } cases[] = {
      {"a missing key", (sources_.path() / "no-such.pem").string(), kFromMailReader, nullptr,
       "refused: it does not exist (nothing was sent; ErrorNo 0)"},
      {"no temporary directory", Keys().files.at("rsa2048"), kFromMailReader, "missing",
       "prepared message refused: it cannot be signed: no temporary file can be made in "},
      {"a line beyond the bound", Keys().files.at("rsa2048"),
       "From: anna@sign.test\nTo: bert@b.test\n\n" + std::string(message::kLongestPreparedLine + 1, 'x') + "\n",
       nullptr, "prepared message refused: it cannot be signed: a line of the message is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedTmpdir> tmpdir;
    if (c.tmpdir != nullptr) tmpdir.emplace(staging_.path() / c.tmpdir);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDkimDomain("sign.test");
    control.SetDkimSelector("rsa2048");
    control.SetDkimKeyFile(c.key_file);
    // Nothing listens there: a connection would fail with 10061.
    control.SetTransportForTesting({nullptr, 1, testing::UniformLimits(std::chrono::seconds(5))});
    StreamInput input(c.text, 65536);
    message::PreparedMessage prepared(input);
    EXPECT_EQ(control.SendPreparedMessage(prepared), 0);
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_NE(control.ErrorText().find(c.error_text), std::string::npos) << control.ErrorText();
    EXPECT_TRUE(control.LastSendOutcome().refused_before_connecting);
  }
  EXPECT_EQ(staging_.CountFiles(), 0u);
}

TEST_F(SignedMessageTest, AKeyThatCannotSignRefusesTheSendBeforeConnecting) {
  KORVEX_REQUIRE_VERIFIERS();
  const std::string missing = (sources_.path() / "no-such.pem").string();
  const std::string not_a_key = sources_.WriteFile("public.pem",
                                                   CommandOutput("openssl pkey -in " + Keys().files.at("rsa2048") + " -pubout"));
  const std::string garbage = sources_.WriteFile("garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const struct {
    std::string file;
    const char* reason;
  } cases[] = {
      {missing, "it does not exist"},
      {not_a_key, "it holds no private key"},
      {garbage, "it holds no private key"},
      {Keys().files.at("rsa512"), "the RSA key has 512 bits; at least 1024 are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CKorvexCtrl control;
    Basic(control);
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDkimDomain("sign.test");
    control.SetDkimSelector("sel");
    control.SetDkimKeyFile(c.file);
    // Nothing listens there: a connection would fail with 10061.
    control.SetTransportForTesting({nullptr, 1, testing::UniformLimits(std::chrono::seconds(5))});
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_NE(control.ErrorText().find(c.file), std::string::npos) << control.ErrorText();
    EXPECT_NE(control.ErrorText().find(c.reason), std::string::npos) << control.ErrorText();
    EXPECT_TRUE(control.LastSendOutcome().refused_before_connecting);
  }
}

}  // namespace
}  // namespace korvex
