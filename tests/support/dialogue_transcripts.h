/*
 * Builds the transcript rows from shared pieces: Basic and WithLists make the envelope, Accepting
 * the replies of a willing relay, and the four string constants the bytes and events that open and
 * close a session. A row that succeeds joins these around its own RCPT TO part. A refused row ends
 * its client bytes and its events at the step that failed and names that step in its phase.
 * Changing a shared piece therefore changes the expectation of many rows at once.
 */
#pragma once
// The dialogue's transcript table: for each case, what the relay says, every
// byte the client sends, the result, ErrorNo, the events and the phase, and
// the ErrorText that the control makes of the outcome. The smtp suite checks
// the dialogue against it and the control suite ErrorText, so the words stay
// tied to the cases they describe. Header-only: the support library itself
// stands on platform alone; only the suites of smtp and above include this.

#include <string>
#include <vector>

#include <korvex/smtp/dialogue.h>

namespace korvex::testing {

using smtp::Envelope;
using smtp::Phase;

// The rows fill this by position, so a new field belongs at the end, with a default as error_text
// has, or every row must change.
struct Transcript {
  std::string name;
  Envelope envelope;
  // Where the pieces are cut matters: "220-first part" and "220 second part" as two entries make
  // the second one the answer to HELO, while a multi-line reply in one entry counts once.
  std::vector<std::string> server;  // one receive each; "<close>" closes
  std::string client;               // every byte the client sends
  // 1 after a send that went through to QUIT, otherwise 0. Success can't be read from error_no,
  // which is also 0 when the relay closes or replies without a number.
  int result;
  // The code of the reply that ended the send, cut to 16 bits: 65786 becomes 65786 - 65536 = 250.
  // It can be a code that means success elsewhere, such as 220 in answer to HELO.
  int error_no;
  // A plain number is a status code; R stands for a response, followed by at most the first three
  // characters of the reply. So "65786 odd" gives R657, "hello" gives Rhel and a closed connection
  // a bare R.
  std::string events;  // Status codes and Responses, Progress left out
  Phase phase;
  // ErrorText as the control words this outcome (empty after a success).
  std::string error_text = {};
};

inline Envelope Basic() {
  Envelope envelope;
  envelope.smtp_server = "relay.test";
  envelope.domain = "client.test";
  envelope.source_address = "anna@a.test";
  envelope.destination_address = "bert@b.test";
  return envelope;
}

// The lists are passed on as written, with no splitting or trimming here, because how the dialogue
// treats commas and spaces is what several rows check.
inline Envelope WithLists(std::string to, std::string cc = "", std::string bcc = "") {
  Envelope envelope = Basic();
  envelope.destination_address = std::move(to);
  envelope.cc_destination_address = std::move(cc);
  envelope.bcc_destination_address = std::move(bcc);
  return envelope;
}

// Fits only rows that keep Basic's domain and source address. It also serves the row whose MAIL
// FROM is refused, since the client has sent that line by then.
inline const std::string kOpen = "HELO client.test\r\nMAIL FROM:<anna@a.test>\r\n";
// QUIT goes out only after the end of data was accepted, so the row with the 552 reply spells out
// its bytes without it.
inline const std::string kFinish = "DATA\r\nbody\r\n.\r\nQUIT\r\n";
// Covers the replies to the connection, HELO and MAIL FROM. The final 6 follows only an accepted
// MAIL FROM; a refused one ends at "5 R550". There is no space at the end, so the rows add one
// when they join.
inline const std::string kStart = "R220 1 R250 2 5 R250 6";
// The 13 comes before the reply to DATA, so it is present even in the row where DATA is refused.
inline const std::string kEnd = "13 R354 14 5 R250 6 3 R221 4";

// The count is of RCPT TO commands, not of usable addresses: "b1,,b2" needs 3, because the empty
// element is sent as well. The result holds recipients + 6 replies, so Accepting(2) gives eight.
inline std::vector<std::string> Accepting(int recipients) {
  std::vector<std::string> replies = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n"};
  for (int i = 0; i < recipients; ++i) replies.push_back("250 ok\r\n");
  for (const char* reply : {"354 go\r\n", "250 queued\r\n", "221 bye\r\n"}) replies.push_back(reply);
  return replies;
}

// In the events, 7 and 8 enclose the To recipients, 9 and 10 those of Cc, 11 and 12 those of Bcc.
// A pair fires even when its list is empty, but a refused recipient ends the events inside its
// pair, as in "11 R550".
inline std::vector<Transcript> Transcripts() {
  return {
      {"one recipient", Basic(), Accepting(1), kOpen + "RCPT TO:<bert@b.test>\r\n" + kFinish, 1, 0,
       kStart + " 7 R250 8 9 10 11 12 " + kEnd, Phase::kDone},
      {"two recipients in list order", WithLists("b1,b2"), Accepting(2),
       kOpen + "RCPT TO:<b1>\r\nRCPT TO:<b2>\r\n" + kFinish, 1, 0, kStart + " 7 R250 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"a space after a comma belongs to the next address", WithLists("b1, b2"), Accepting(2),
       kOpen + "RCPT TO:<b1>\r\nRCPT TO:< b2>\r\n" + kFinish, 1, 0, kStart + " 7 R250 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"two commas in a row send an empty element", WithLists("b1,,b2"), Accepting(3),
       kOpen + "RCPT TO:<b1>\r\nRCPT TO:<>\r\nRCPT TO:<b2>\r\n" + kFinish, 1, 0,
       kStart + " 7 R250 R250 R250 8 9 10 11 12 " + kEnd, Phase::kDone},
      {"a trailing comma ends the last address", WithLists("b1,"), Accepting(2),
       kOpen + "RCPT TO:<b1>\r\nRCPT TO:<>\r\n" + kFinish, 1, 0, kStart + " 7 R250 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"a leading comma comes first", WithLists(",b1"), Accepting(2),
       kOpen + "RCPT TO:<>\r\nRCPT TO:<b1>\r\n" + kFinish, 1, 0, kStart + " 7 R250 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"a comma alone is two empty elements", WithLists(","), Accepting(2),
       kOpen + "RCPT TO:<>\r\nRCPT TO:<>\r\n" + kFinish, 1, 0, kStart + " 7 R250 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"To, Cc and Bcc in that order", WithLists("t", "c1,c2", "b"), Accepting(4),
       kOpen + "RCPT TO:<t>\r\nRCPT TO:<c1>\r\nRCPT TO:<c2>\r\nRCPT TO:<b>\r\n" + kFinish, 1, 0,
       kStart + " 7 R250 8 9 R250 R250 10 11 R250 12 " + kEnd, Phase::kDone},
      {"no recipients at all still fires every pair",
       WithLists(""),
       {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "554 no valid recipients\r\n"},
       kOpen + "DATA\r\n",
       0,
       554,
       kStart + " 7 8 9 10 11 12 13 R554",
       Phase::kData,
       "DATA refused: 554 no valid recipients (ErrorNo 554)"},
      {"empty SourceAddress goes out as it is; empty Domain greets with the local address",
       [] {
         Envelope e = Basic();
         e.domain = "";
         e.source_address = "";
         return e;
       }(),
       Accepting(1), "HELO [192.0.2.7]\r\nMAIL FROM:<>\r\nRCPT TO:<bert@b.test>\r\n" + kFinish, 1, 0,
       kStart + " 7 R250 8 9 10 11 12 " + kEnd, Phase::kDone},
      {"greeting refused",
       Basic(),
       {"554 go away\r\n"},
       "",
       0,
       554,
       "R554",
       Phase::kGreeting,
       "greeting of relay.test refused: 554 go away (ErrorNo 554)"},
      {"greeting in two pieces: the second answers HELO",
       Basic(),
       {"220-first part\r\n", "220 second part\r\n"},
       "HELO client.test\r\n",
       0,
       220,
       "R220 1 R220",
       Phase::kHelo,
       "HELO client.test refused: 220 second part (ErrorNo 220)"},
      {"HELO refused",
       Basic(),
       {"220 ready\r\n", "501 bad domain\r\n"},
       "HELO client.test\r\n",
       0,
       501,
       "R220 1 R501",
       Phase::kHelo,
       "HELO client.test refused: 501 bad domain (ErrorNo 501)"},
      {"MAIL FROM refused",
       Basic(),
       {"220 ready\r\n", "250 hello\r\n", "550 no such sender\r\n"},
       kOpen,
       0,
       550,
       "R220 1 R250 2 5 R550",
       Phase::kMailFrom,
       "MAIL FROM <anna@a.test> refused: 550 no such sender (ErrorNo 550)"},
      {"251 is no 250: the send ends at that recipient",
       WithLists("b1,b2", "c"),
       {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "251 will forward\r\n"},
       kOpen + "RCPT TO:<b1>\r\n",
       0,
       251,
       kStart + " 7 R251",
       Phase::kRcptTo,
       "RCPT TO <b1> refused: 251 will forward (ErrorNo 251)"},
      {"a Bcc recipient refused",
       WithLists("t", "", "b"),
       {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "550 unknown\r\n"},
       kOpen + "RCPT TO:<t>\r\nRCPT TO:<b>\r\n",
       0,
       550,
       kStart + " 7 R250 8 9 10 11 R550",
       Phase::kRcptTo,
       "RCPT TO <b> refused: 550 unknown (ErrorNo 550)"},
      {"a multi-line reply in one receive counts as its first code",
       Basic(),
       {"220 ready\r\n", "250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "221 bye\r\n"},
       kOpen + "RCPT TO:<bert@b.test>\r\n" + kFinish,
       1,
       0,
       kStart + " 7 R250 8 9 10 11 12 " + kEnd,
       Phase::kDone},
      {"a closed connection reads as code 0",
       Basic(),
       {"220 ready\r\n", "<close>"},
       "HELO client.test\r\n",
       0,
       0,
       "R220 1 R",
       Phase::kHelo,
       "HELO client.test failed: the relay closed the connection without a reply (ErrorNo 0)"},
      {"end of data refused",
       Basic(),
       {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "552 too big\r\n"},
       kOpen + "RCPT TO:<bert@b.test>\r\nDATA\r\nbody\r\n.\r\n",
       0,
       552,
       kStart + " 7 R250 8 9 10 11 12 13 R354 14 5 R552",
       Phase::kEndOfData,
       "end of data refused: 552 too big (ErrorNo 552)"},
      {"QUIT answered 500 fails a send that was accepted",
       Basic(),
       {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "500 what\r\n"},
       kOpen + "RCPT TO:<bert@b.test>\r\n" + kFinish,
       0,
       500,
       kStart + " 7 R250 8 9 10 11 12 13 R354 14 5 R250 6 3 R500",
       Phase::kQuit,
       "QUIT refused: 500 what (ErrorNo 500)"},
      {"a reply code outside 16 bits keeps its low 16 bits",
       Basic(),
       {"65786 odd\r\n"},
       "",
       0,
       250,
       "R657",
       Phase::kGreeting,
       "greeting of relay.test refused: 65786 odd (ErrorNo 250)"},
      {"a reply that does not begin with a number reads 0",
       Basic(),
       {"hello\r\n"},
       "",
       0,
       0,
       "Rhel",
       Phase::kGreeting,
       "greeting of relay.test refused: hello, which begins with no reply code (ErrorNo 0)"},
  };
}

}  // namespace korvex::testing
