#pragma once
// `korvex send --batch FILE`: many messages over one kept, pipelined
// session. FILE holds one JSON object a line (JSON Lines); its members are
// the options of `korvex send` that make a message, named without the
// leading "--" ("to", "subject", "attach", ...). The options of the session
// (the relay, its port and security, the login, the HELO name) come from
// the command line alone, since every message goes over the same session;
// the message options of the command line are the defaults of every line.
// Each message is reported in one line of JSON on standard output.

#include <cstddef>
#include <string>
#include <string_view>

#include "korvex/host/exit_status.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

// The options of one line: a string is the option's value, true gives a
// flag (false and null leave it out), a number stands for its decimal text
// and an array repeats the option for each element. Raises UsageError for a
// line that is no JSON object, an option of the session, an option that
// does not exist, or a value that the option does not take.
SendOptions ParseBatchLine(std::string_view line);

// The options that the command line gives every line of a batch, checked
// once before anything is sent; raises UsageError.
void CheckBatchOptions(const SendOptions& options);

// The options of one message: the command line's, with the line's message
// options in place of them (its headers and attachments after them).
SendOptions MergeBatchLine(const SendOptions& command_line, const SendOptions& line);

struct BatchResult {
  std::size_t line = 0;  // in the file, from 1
  bool sent = false;
  ExitStatus status = ExitStatus::kOk;  // what `korvex send` would exit with for this message alone
  int error_no = 0;
  std::string error;       // the one-line report of a failure, or why it was not sent
  std::string warning;     // the relay took the message, and something after it failed
  std::string message_id;  // of a sent message, when it carries one
};

// {"line":3,"sent":true,"message_id":"<...>"} or
// {"line":4,"sent":false,"exit":69,"error_no":550,"error":"..."}
std::string BatchResultLine(const BatchResult& result);

}  // namespace korvex::cli
