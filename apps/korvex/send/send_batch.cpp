/*
 * Turns each line of a batch into the options of one message, and each outcome into one line of
 * JSON. A line's members are rewritten as command-line arguments for ParseSendOptions, so the
 * parser that judges the command line judges them too. MergeBatchLine then lays the result over
 * the command line's options. No state is kept between lines: bad input leaves as a UsageError,
 * which the sending job makes the failure of that line or, from CheckBatchOptions, the end of the
 * run.
 */
#include "korvex/send/send_batch.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/console/json_text.h"
#include "korvex/host/usage_error.h"

namespace korvex::cli {
namespace {

using Json = nlohmann::json;

// What every message of a batch shares: one session is opened with them.
// Keeping the attachments would carry them into every later message.
constexpr std::array<std::string_view, 22> kCommandLineOnly = {
    "server",  "server-ip", "port",    "starttls",     "tls",   "user",    "password-file", "password-env",
    "password-command", "auth", "ca-file", "ipv4",    "ipv6",  "domain",  "profile",       "save-profile",
    "account", "config",    "batch",   "verbose",      "help",  "keep-attachments",
};

// The single-valued texts of a message, which a line's value replaces.
constexpr std::array kMessageTexts = {
    &SendOptions::from,    &SendOptions::from_name,   &SendOptions::to,            &SendOptions::cc,
    &SendOptions::bcc,     &SendOptions::reply_to,    &SendOptions::mailer,        &SendOptions::subject,
    &SendOptions::dkim_domain, &SendOptions::dkim_selector, &SendOptions::dkim_key,
};

constexpr std::array kMessageFlags = {
    &SendOptions::smtputf8, &SendOptions::html, &SendOptions::return_receipt, &SendOptions::delivery_receipt,
    &SendOptions::no_message_id,
};

bool IsCommandLineOnly(std::string_view name) {
  for (const std::string_view only : kCommandLineOnly) {
    if (only == name) return true;
  }
  return false;
}

// One value of a member as the text of its option.
std::string ValueText(const std::string& name, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // An integer such as 25 becomes "25", while 25.0 is held as a floating-point number and refused.
  // Booleans, nulls and nested lists inside a list are refused here as well.
  if (value.is_number_integer()) return value.dump();
  throw UsageError(JsonString(name) + ": give a string" + (value.is_number() ? " (not a fraction)" : "") +
                   " or a list of strings");
}

void AppendMember(const std::string& name, const Json& value, std::vector<std::string>& arguments) {
  // Comes before the null test, so a session option is refused even when its value is null.
  if (IsCommandLineOnly(name)) {
    throw UsageError(JsonString(name) +
                     " belongs on the command line: every message of a batch goes over the same session");
  }
  const std::optional<bool> takes_value = SendOptionTakesValue(name);
  if (!takes_value) throw UsageError(JsonString(name) + " is no option of korvex send");
  const std::string option = "--" + name;
  // Both name checks have passed by now: a misspelt name is reported even with null.
  if (value.is_null()) return;
  if (!*takes_value) {
    if (!value.is_boolean()) throw UsageError(JsonString(name) + ": give true or false");
    if (value.get<bool>()) arguments.push_back(option);
    return;
  }
  if (value.is_array()) {
    // Each element becomes one argument, name and value joined by "=": ["a","b"] adds two, an
    // empty list none.
    for (const Json& element : value) arguments.push_back(option + "=" + ValueText(name, element));
    return;
  }
  arguments.push_back(option + "=" + ValueText(name, value));
}

}  // namespace

SendOptions ParseBatchLine(std::string_view line) {
  Json object;
  try {
    object = Json::parse(line);
  } catch (const Json::parse_error& error) {
    throw UsageError(std::string("no JSON: ") + error.what());
  }
  if (!object.is_object()) throw UsageError("give one JSON object a line");
  std::vector<std::string> arguments;
  // Members come sorted by name, not in the order of the line, and of a repeated name the parser
  // keeps the last value.
  for (const auto& [name, value] : object.items()) AppendMember(name, value, arguments);
  SendOptions options = ParseSendOptions(arguments);
  if (options.body_file && *options.body_file == "-") {
    throw UsageError("\"body-file\": standard input is no body of a line; give a file, or \"body\"");
  }
  return options;
}

void CheckBatchOptions(const SendOptions& options) {
  const auto reads_standard_input = [](const std::optional<std::string>& file) { return file && *file == "-"; };
  if (options.keep_attachments) {
    throw UsageError("--keep-attachments cannot go with --batch: every later message would carry the attachments");
  }
  if (options.save_profile) throw UsageError("--save-profile cannot go with --batch; save the profile first");
  // Two readers of one stream would take each other's text.
  if (reads_standard_input(options.batch) &&
      (reads_standard_input(options.body_file) || reads_standard_input(options.password_file))) {
    throw UsageError("--batch - reads standard input; give the body or the password a file");
  }
}

SendOptions MergeBatchLine(const SendOptions& command_line, const SendOptions& line) {
  // Works on a copy, so nothing a line sets can reach the next one.
  SendOptions merged = command_line;
  for (const auto member : kMessageTexts) {
    // Asks whether the option is set, not whether it has text: a set but empty value still
    // replaces the default.
    if (line.*member) merged.*member = line.*member;
  }
  // The two sources of a body are replaced together; otherwise a line's text could end up beside
  // the command line's file.
  if (line.body || line.body_file) {
    merged.body = line.body;
    merged.body_file = line.body_file;
  }
  // A line can switch a flag on but not off: its false adds no argument, so the command line's
  // true stays.
  for (const auto flag : kMessageFlags) merged.*flag = merged.*flag || line.*flag;
  merged.headers.insert(merged.headers.end(), line.headers.begin(), line.headers.end());
  merged.attachments.insert(merged.attachments.end(), line.attachments.begin(), line.attachments.end());
  // Loaded once, before the first line: a profile's values are defaults.
  merged.profile.reset();
  return merged;
}

std::string BatchResultLine(const BatchResult& result) {
  std::string text = "{\"line\":" + std::to_string(result.line) + ",\"sent\":" + (result.sent ? "true" : "false");
  // A line refused before its send has error_no 0, and so shows an exit status and an error but no
  // error_no.
  if (!result.sent) {
    text += ",\"exit\":" + std::to_string(ToInt(result.status));
    if (result.error_no != 0) text += ",\"error_no\":" + std::to_string(result.error_no);
    text += ",\"error\":" + JsonString(result.error);
  }
  if (!result.warning.empty()) text += ",\"warning\":" + JsonString(result.warning);
  if (!result.message_id.empty()) text += ",\"message_id\":" + JsonString(result.message_id);
  return text + "}";
}

}  // namespace korvex::cli
