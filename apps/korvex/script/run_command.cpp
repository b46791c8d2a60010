#include "korvex/script/run_command.h"

#include <optional>
#include <ostream>

#include "korvex/host/control_host.h"
#include "korvex/host/exit_status.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/console/json_text.h"
#include "korvex/script/evaluator.h"
#include "korvex/script/parser.h"
#include "korvex/host/usage_error.h"
#include "korvex/console/user_input.h"

namespace korvex::cli {
namespace {

struct RunOptions {
  std::optional<std::string> script;
  bool quiet = false;
  bool help = false;
};

// Raises UsageError.
RunOptions ParseRunOptions(std::span<const std::string> arguments) {
  RunOptions options;
  bool options_done = false;
  for (const std::string& argument : arguments) {
    if (!options_done && argument == "--") {
      options_done = true;
    } else if (!options_done && (argument == "--quiet" || argument == "-q")) {
      options.quiet = true;
    } else if (!options_done && (argument == "--help" || argument == "-h")) {
      options.help = true;
    } else if (!options_done && argument.size() > 1 && argument[0] == '-') {
      throw UsageError("unknown option " + argument);
    } else if (options.script) {
      throw UsageError("one script only (\"" + *options.script + "\" and \"" + argument + "\" given)");
    } else {
      options.script = argument;
    }
  }
  if (!options.help && !options.script) throw UsageError("no script given (\"-\" reads standard input)");
  return options;
}

}  // namespace

int RunScriptCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  RunOptions options;
  try {
    options = ParseRunOptions(arguments);
  } catch (const UsageError& error) {
    err << "korvex run: " << error.what() << "\nTry 'korvex run --help'.\n";
    return ToInt(ExitStatus::kUsage);
  }
  if (options.help) {
    out << RunHelp();
    return ToInt(ExitStatus::kOk);
  }

  const InputFile file = ReadInputFile(*options.script);
  const std::string name = DisplayName(*options.script);
  if (file.status != InputFile::Status::kOk) {
    err << "korvex: cannot read the script " << name << ": " << file.reason << '\n';
    return ToInt(file.status == InputFile::Status::kReadError ? ExitStatus::kIoError : ExitStatus::kNoInput);
  }

  std::vector<script::Statement> statements;
  try {
    statements = script::Parse(file.contents);
  } catch (const script::SyntaxError& error) {
    err << "korvex: " << name << ":" << error.line() << ": syntax error: " << error.message() << '\n';
    return ToInt(ExitStatus::kScriptSyntax);
  }

  std::optional<ControlHost> host;
  try {
    host.emplace();
  } catch (const ControlCreationError& error) {
    err << "korvex: cannot create the control: " << error.what() << '\n';
    return ToInt(ExitStatus::kInternal);
  }
  EventCallbacks events;
  events.on_status = [&out, quiet = options.quiet](transport::StatusCode code, int progress) {
    if (code == transport::StatusCode::kEncodeEnd) interrupts::RecordStagingInProgress();
    if (!quiet) out << "Status " << static_cast<int>(code) << ' ' << progress << std::endl;
  };
  if (!options.quiet) {
    events.on_response = [&out](const std::string& reply) { out << "Response " << JsonString(reply) << std::endl; };
  }
  host->Advise(&events);
  const AttachmentCleanup cleanup(*host);

  // What an interrupt removes follows the script, statement by statement.
  const auto record_staged_files = [&host] {
    try {
      interrupts::RecordListed(host->StagedFiles(), host->dispatch().Get("fDontRemove").AsBool());
    } catch (...) {
      // The record is only kept for an interrupt; the script goes on.
    }
  };
  script::Evaluator(host->dispatch(), out).Run(statements, record_staged_files);
  out.flush();
  return ToInt(ExitStatus::kOk);
}

const char* RunHelp() {
  return "Usage: korvex run [--quiet] SCRIPT\n"
         "Runs a host script (\"-\" reads it from standard input) against one control.\n"
         "\n"
         "Statements, one per line (\"_\" at the end of a line continues it, \"'\"\n"
         "starts a comment):\n"
         "  Name = expr              put a property\n"
         "  Name(index) = expr       put an indexed property (HeaderData)\n"
         "  Name arg, arg            call a method\n"
         "  Call Name(arg, arg)      call a method\n"
         "  Print expr   or   ? expr print a value\n"
         "  On Error Resume Next     accepted; failing statements never stop a script\n"
         "Expressions: \"text\" (\"\" for a quote), integers (-5 too), True, False,\n"
         "vbCr, vbLf, vbCrLf, vbTab, Chr(n), String(n, \"c\"), member gets and method\n"
         "calls with arguments, joined with &. Names are case-insensitive.\n"
         "\n"
         "Output, one line each, in order (values and texts are JSON literals):\n"
         "  = <value>                  what Print printed\n"
         "  Status <mtype> <progress>  a Status event\n"
         "  Response <text>            a Response event\n"
         "  Error 0x<code> <text>      a statement raised an automation error\n"
         "  --quiet, -q                leave out the event lines\n"
         "\n"
         "A syntax error names the line, runs nothing and exits with status 2;\n"
         "otherwise the exit status is 0. Attachments still listed at the end are\n"
         "removed unless fDontRemove is True.\n"
         "\n"
         "Example:\n"
         "  SMTPServer = \"relay.example.org\"\n"
         "  SourceAddress = \"me@example.org\"\n"
         "  DestinationAddress = \"you@example.org\"\n"
         "  Subject = \"Report\"\n"
         "  MailData = \"Hello,\" & vbCrLf & \"the report is attached.\"\n"
         "  HeaderData(0) = \"X-Report: weekly\"\n"
         "  AddAttachment \"report.pdf\", 0\n"
         "  Print SendMail\n"
         "  Print ErrorNo\n";
}

}  // namespace korvex::cli
