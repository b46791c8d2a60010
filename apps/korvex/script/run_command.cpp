/*
 * Runs one host script from the command line. The arguments become a RunOptions, the script is
 * read and parsed whole, and whether the program creates objects itself decides between the
 * straight-line form, with one implicit control, and the Windows host form, where controls come
 * from the create_object callback. ScriptRun is the state both forms share: it wires each
 * control's events to the output streams and holds weak references for interrupt cleanup and the
 * final disconnect. It must outlive the evaluator, since the callbacks point back into it. Each
 * way a script can end is turned into an exit status.
 */
#include "korvex/script/run_command.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "korvex/console/event_lines.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/console/json_text.h"
#include "korvex/console/user_input.h"
#include "korvex/host/control_host.h"
#include "korvex/host/exit_status.h"
#include "korvex/host/usage_error.h"
#include "korvex/script/control_object.h"
#include "korvex/script/evaluator.h"
#include "korvex/script/host_objects.h"
#include "korvex/script/parser.h"
#include <korvex/framework/guid.h>
#include <korvex/framework/registry.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_module.h>
#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

using script::Value;

struct RunOptions {
  std::optional<std::string> script;
  std::vector<std::string> script_arguments;
  bool quiet = false;
  bool events = false;
  bool progress = false;
  bool transcript = false;
  bool fail_on_send = false;
  // In seconds, above 0 and at most 1e7 once parsed; without a value the run has no deadline.
  std::optional<double> timeout;
  bool help = false;
};

// Raises UsageError.
RunOptions ParseRunOptions(std::span<const std::string> arguments) {
  RunOptions options;
  bool options_done = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Tested before options_done, so once a script is named "--" starts its arguments even if an
    // earlier "--" ended the options: "-- -x.vbs -- a b" gives the script "-x.vbs" and the
    // arguments a and b.
    if (options.script && argument == "--") {
      // What follows the script is the script's: WScript.Arguments.
      options.script_arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    // Before a script is named, "--" only ends the options, so that a script whose name starts
    // with "-" can be given.
    if (!options_done && argument == "--") {
      options_done = true;
    } else if (!options_done && (argument == "--quiet" || argument == "-q")) {
      options.quiet = true;
    } else if (!options_done && argument == "--events") {
      options.events = true;
    } else if (!options_done && argument == "--progress") {
      options.progress = true;
    } else if (!options_done && argument == "--transcript") {
      options.transcript = true;
    } else if (!options_done && argument == "--fail-on-send") {
      options.fail_on_send = true;
    } else if (!options_done && (argument == "--timeout" || argument.starts_with("--timeout="))) {
      std::string value;
      // "--timeout" has 9 characters, so a longer argument has its "=" at index 9 and its value
      // from index 10: "--timeout=2.5" gives "2.5". "--timeout=" gives an empty value, which the
      // check below refuses.
      if (argument.size() > 9) {
        value = argument.substr(10);
      } else if (i + 1 < arguments.size()) {
        // Advancing i consumes the number here; otherwise the loop would take it for the script
        // name.
        value = arguments[++i];
      } else {
        throw UsageError("--timeout needs a number of seconds");
      }
      double seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The whole text must be a number: "5s" stops at the "s" and is refused. Writing !(seconds >
      // 0) instead of seconds <= 0 also refuses NaN, which from_chars can read. The upper bound
      // refuses infinity and keeps the later conversion to clock ticks in range: 1e7 seconds are
      // 1e16 nanoseconds, which fit in 64 bits.
      if (value.empty() || error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
          seconds > 1e7) {
        throw UsageError("--timeout needs a number of seconds above 0, not \"" + value + "\"");
      }
      options.timeout = seconds;
    } else if (!options_done && (argument == "--help" || argument == "-h")) {
      // Parsing goes on after this, so a wrong option beside --help is still a usage error.
      options.help = true;
    } else if (!options_done && argument.size() > 1 && argument[0] == '-') {
      // A lone "-" has size 1 and passes this test: it becomes the script name that stands for
      // standard input.
      throw UsageError("unknown option " + argument);
    } else if (options.script) {
      throw UsageError("one script only (\"" + *options.script + "\" and \"" + argument +
                       "\" given; its own arguments follow \"--\")");
    } else {
      options.script = argument;
    }
  }
  // Checked after the loop so that the order of the options makes no difference.
  if (options.quiet && (options.events || options.progress || options.transcript)) {
    throw UsageError("--quiet leaves the events out; --events, --progress and --transcript print them");
  }
  // The status callback prints nothing without events or transcript, so --progress alone has to
  // switch the events on.
  if (options.progress) options.events = true;
  if (!options.help && !options.script) throw UsageError("no script given (\"-\" reads standard input)");
  return options;
}

// The class that a ProgID names, as the Windows host finds it: through the
// registry that `korvex register` writes. korvex carries the module, so the
// control's own ProgIDs resolve before any registration too.
std::optional<framework::Guid> ClassOfProgId(const std::string& progid) {
  if (const std::optional<framework::RegistryTree> registry = framework::ReadRegistry()) {
    std::string id = progid;
    // CurVer is followed one step: if "A.B\CurVer" holds "A.B.2", the class is read from
    // "A.B.2\CLSID". Without it the ProgID's own CLSID is read.
    if (const auto current = registry->GetValue(id + "\\CurVer")) id = *current;
    if (const auto clsid = registry->GetValue(id + "\\CLSID")) {
      if (auto guid = framework::ParseGuid(*clsid)) return guid;
    }
  }
  // Reached when there is no registry, no CLSID entry or one that does not parse. The comparison
  // uses the ProgID as the script gave it, not the one CurVer led to.
  if (platform::EqualsIgnoringAsciiCase(progid, kKorvexCtrlProgId) ||
      platform::EqualsIgnoringAsciiCase(progid, "KORVEX.KorvexCtrl")) {
    return kControlClassGuid;
  }
  return std::nullopt;
}

// Everything a run holds: the controls it created, what it prints, what an
// interrupt must remove.
class ScriptRun {
 public:
  // Keeps references, not copies: the options and both streams must outlive the run.
  ScriptRun(const RunOptions& options, std::ostream& out, std::ostream& err) : options_(options), out_(out), err_(err) {}

  // The callbacks capture this, so a control must not fire events after the ScriptRun is gone. The
  // evaluator passed in must likewise be set by the time a control is made.
  script::ControlObject::Options ControlOptions(bool line_form, script::Evaluator* evaluator, std::string prefix) {
    script::ControlObject::Options control;
    control.script_host_errors = !line_form;
    control.event_prefix = std::move(prefix);
    control.evaluator = evaluator;
    // Events of the straight-line form go to standard output by default. --events, --transcript or
    // --quiet turns that off, so an event is printed in one form or the other, not both. The
    // lambdas copy the flag because it is a local.
    const bool legacy = line_form && !options_.quiet && !options_.events && !options_.transcript;
    control.on_status = [this, legacy](transport::StatusCode code, int progress) {
      // Stands ahead of the printing tests, so the interrupt record is kept under --quiet too.
      if (code == transport::StatusCode::kEncodeEnd) interrupts::RecordStagingInProgress();
      if (legacy) out_ << "Status " << static_cast<int>(code) << ' ' << progress << std::endl;
      // Progress events need --progress as well: with --events or --transcript alone they are
      // dropped and the other codes print.
      if ((options_.events || options_.transcript) && (code != transport::StatusCode::kProgress || options_.progress)) {
        err_ << StatusLine(code, progress) << std::endl;
      }
    };
    control.on_response = [this, legacy](const std::string& reply) {
      if (legacy) out_ << "Response " << JsonString(reply) << std::endl;
      if (options_.events || options_.transcript) {
        // With both --events and --transcript the transcript lines replace the event lines, so a
        // reply appears once. The lines are flushed together after the loop.
        for (const std::string& line : options_.transcript ? ReceivedLines(reply) : ResponseLines(reply)) {
          err_ << line << '\n';
        }
        err_.flush();
      }
    };
    // The lines sent come from the control's trace, as send -v shows them.
    control.trace_commands = options_.transcript;
    control.on_command = [this](const std::string& line) {
      if (options_.transcript) err_ << SentLine(line) << std::endl;
    };
    control.on_call = [this] { calls_ = true; };
    return control;
  }

  std::shared_ptr<script::ControlObject> NewControl(const framework::Guid& clsid,
                                                     script::ControlObject::Options options) {
    auto control = std::make_shared<script::ControlObject>(clsid, std::move(options));
    // Reached only if construction did not throw, so a control that could not be created is never
    // listed.
    controls_.push_back(control);
    return control;
  }

  // What an interrupt removes follows the script, call by call.
  void RecordStagedFiles() {
    // Skips the walk over the controls when none was called since the last record; any control's
    // on_call sets the flag again.
    if (!calls_) return;
    calls_ = false;
    std::vector<std::string> listed;
    for (const auto& weak : controls_) {
      const std::shared_ptr<script::ControlObject> control = weak.lock();
      if (!control) continue;
      try {
        // A control with fDontRemove set adds nothing, so an interrupt leaves its files in place.
        // The try block is inside the loop so that one failing control does not keep the others
        // out of the record.
        if (control->host().dispatch().Get("fDontRemove").AsBool()) continue;
        for (std::string& path : control->host().StagedFiles()) listed.push_back(std::move(path));
      } catch (...) {
        // The record is only kept for an interrupt; the script goes on.
      }
    }
    // The list is rebuilt from the controls still alive and passed on even when empty, so that
    // files of a released control do not linger in it.
    interrupts::RecordListed(std::move(listed), false);
  }

  // Closes every kept session, once, before the script's objects go.
  void DisconnectAll() {
    // Controls the script has already released have expired and are skipped. Each Disconnect has
    // its own try block, so a failure does not keep the next session open.
    for (const auto& weak : controls_) {
      if (const auto control = weak.lock()) {
        try {
          control->Disconnect();
        } catch (...) {
          // The relay may be gone; the script's outcome stands.
        }
      }
    }
  }

 private:
  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  // Weak, so that the list does not keep a control alive after the script has dropped its last
  // reference. Expired entries stay in the list and are skipped by lock().
  std::vector<std::weak_ptr<script::ControlObject>> controls_;
  bool calls_ = false;
};

// --fail-on-send: a SendMail that returned 0 ends the script.
struct SendFailed {
  int error_no = 0;
};

// Stands in front of a control and forwards everything to it; only the result of Get is examined.
// SendFailed is a type of its own, apart from ScriptFailure, and RunScriptCommand has a handler
// for it.
class FailOnSend final : public script::Object {
 public:
  explicit FailOnSend(std::shared_ptr<script::ControlObject> control) : control_(std::move(control)) {}
  std::string TypeName() const override { return control_->TypeName(); }
  Value Get(std::string_view name, std::vector<Value>& arguments) override {
    Value result = control_->Get(name, arguments);
    if (script::NameIs(name, "SendMail") && result.ToInteger() == 0) {
      // ErrorNo is read at once, before another call could change it. Get takes its arguments by
      // non-const reference, so an empty list needs a named variable.
      std::vector<Value> none;
      throw SendFailed{static_cast<int>(control_->Get("ErrorNo", none).ToInteger())};
    }
    return result;
  }
  void Put(std::string_view name, std::vector<Value>& arguments, const Value& value) override {
    control_->Put(name, arguments, value);
  }
  Value Default(std::vector<Value>& arguments) override { return control_->Default(arguments); }

 private:
  std::shared_ptr<script::ControlObject> control_;
};

}  // namespace

// Usage, reading and syntax errors each return their own status before anything of the script
// runs. Only the evaluator's block further down has effects that need the final disconnect.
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

  script::Program program;
  try {
    program = script::ParseProgram(file.contents);
  } catch (const script::SyntaxError& error) {
    err << "korvex: " << name << ":" << error.line() << ": syntax error: " << error.message() << '\n';
    return ToInt(ExitStatus::kScriptSyntax);
  }
  // Decided once from the whole parsed program, because the error style, the event output and the
  // implicit control all depend on it before the first statement runs.
  const bool line_form = !program.creates_objects;

  ScriptRun run(options, out, err);
  // The evaluator needs its options first, while create_object needs the evaluator. The lambda
  // captures this pointer by reference and reads it when called, so it must be set before Run.
  script::Evaluator* evaluator_pointer = nullptr;
  script::Evaluator::Options evaluator_options;
  evaluator_options.line_form = line_form;
  evaluator_options.after_each = [&run] { run.RecordStagedFiles(); };
  evaluator_options.create_object = [&](const std::string& progid, const std::string& prefix) -> Value {
    // The host's own objects are tried first and take no event prefix; only a ProgID that is none
    // of them is looked up as a control class.
    if (script::ObjectRef object = script::CreateHostObject(progid)) return Value::Object(std::move(object));
    const std::optional<framework::Guid> clsid = ClassOfProgId(progid);
    // The dereference of clsid below relies on Raise not returning.
    if (!clsid) script::Raise(script::kCannotCreateObject, progid);
    std::shared_ptr<script::ControlObject> control;
    try {
      control = run.NewControl(*clsid, run.ControlOptions(false, evaluator_pointer, prefix));
    } catch (const ControlCreationError&) {
      script::Raise(script::kCannotCreateObject, progid);
    }
    // The run's list refers to the inner control, not the wrapper, so recording files and
    // disconnecting work the same with --fail-on-send.
    if (options.fail_on_send) return Value::Object(std::make_shared<FailOnSend>(std::move(control)));
    return Value::Object(std::move(control));
  };
  evaluator_options.get_object = [&](const std::string& path, const std::string& progid) -> Value {
    // GetObject("", progid) makes a new object; there is no running one to
    // find, nor a file to open.
    if (path.empty() && !progid.empty()) return evaluator_options.create_object(progid, {});
    // The error names the ProgID if one was given, otherwise the path.
    script::Raise(script::kCannotCreateObject, progid.empty() ? path : progid);
  };
  if (options.timeout) {
    // The clock starts here: reading and parsing the script do not count, creating the implicit
    // control does. A steady clock keeps changes of the system time from moving the deadline.
    evaluator_options.deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*options.timeout));
  }

  int status = ToInt(ExitStatus::kOk);
  {
    // The block ends the evaluator while run and the callbacks still exist, and before the final
    // flush of the output.
    script::Evaluator evaluator(program, out, evaluator_options);
    evaluator_pointer = &evaluator;
    script::ScriptIdentity identity;
    std::error_code error;
    // With "sub/a.vbs" started in /work the full name is "/work/sub/a.vbs" and the name "a.vbs";
    // standard input is "-" for both. The error_code overload reports failure through error, not
    // by an exception.
    identity.full_name = *options.script == "-" ? std::string("-")
                                                : std::filesystem::absolute(*options.script, error).string();
    identity.name = *options.script == "-" ? std::string("-") : std::filesystem::path(*options.script).filename().string();
    identity.arguments = options.script_arguments;
    evaluator.AddGlobalObject("WScript", std::make_shared<script::WScriptObject>(evaluator, identity, out, err));
    if (line_form) {
      try {
        std::shared_ptr<script::ControlObject> control =
            run.NewControl(kControlClassGuid, run.ControlOptions(true, &evaluator, {}));
        if (options.fail_on_send) {
          evaluator.SetImplicitObject(std::make_shared<FailOnSend>(std::move(control)));
        } else {
          evaluator.SetImplicitObject(std::move(control));
        }
      } catch (const ControlCreationError& error) {
        // Without its implicit control a straight-line script cannot start, so this returns before
        // any statement runs.
        err << "korvex: cannot create the control: " << error.what() << '\n';
        return ToInt(ExitStatus::kInternal);
      }
    }
    try {
      evaluator.Run();
    } catch (const script::ScriptFailure& failure) {
      // Flushed first so that what the script printed comes before the message when both streams
      // share a terminal.
      out.flush();
      err << "korvex: " << name << ":" << failure.line << ": error " << script::ErrNumber(failure.code) << ": "
          << failure.description << " (" << failure.source << ")\n";
      status = 1;
    } catch (const script::QuitRequest& quit) {
      // Keeps the low eight bits, the range of a process exit status: Quit 256 gives 0 and Quit -1
      // gives 255.
      status = quit.status & 0xFF;
    } catch (const script::TimeLimitReached& reached) {
      out.flush();
      err << "korvex: " << name << ":" << reached.line << ": the script ran longer than --timeout allows; stopped\n";
      status = 1;
    } catch (const SendFailed& failed) {
      out.flush();
      err << "korvex: " << name << ": SendMail returned 0 (ErrorNo " << failed.error_no
          << "); --fail-on-send ends the script\n";
      status = 1;
    }
    // Reached after a normal end and after each handler above. It must stay inside the block: once
    // the evaluator is gone, the weak references may have expired and their sessions could not be
    // closed from here.
    run.DisconnectAll();
  }
  out.flush();
  return status;
}

// Returns a string literal, so the caller frees nothing. The option list is written by hand and
// has to be kept in step with ParseRunOptions, as do the exit statuses with RunScriptCommand.
const char* RunHelp() {
  return "Usage: korvex run [OPTIONS] SCRIPT [-- ARGUMENT...]\n"
         "Runs a host script (\"-\" reads it from standard input). A script written for\n"
         "the Windows script host runs as it runs there: VBScript with Dim, Set, If,\n"
         "Select Case, For, For Each, Do, While, Sub, Function, On Error Resume Next\n"
         "and Err, WScript (Echo, Arguments, Quit, CreateObject with event procedures,\n"
         "StdOut, StdErr, Sleep), CreateObject(\"KORVEX.KorvexCtrl.1\"),\n"
         "Scripting.FileSystemObject, Scripting.Dictionary and WScript.Shell. The\n"
         "ARGUMENTs after \"--\" are WScript.Arguments (\"/name:value\" among Named).\n"
         "\n"
         "A script that creates no object itself is in the straight-line form: its\n"
         "bare names are the members of one control that korvex creates for it,\n"
         "  SMTPServer = \"relay.example.org\"      Print SendMail   ? ErrorNo\n"
         "its events print as they fire, and a failing statement prints\n"
         "  Error 0x<code> <text>\n"
         "and the script goes on (values and texts are JSON literals).\n"
         "\n"
         "Options:\n"
         "  --quiet, -q          print no events\n"
         "  --events             print every control's events on standard error, named\n"
         "                       (\"Status 2 HeloAccepted 0\", \"Response 250 ...\")\n"
         "  --progress           with them the Progress events too\n"
         "  --transcript         print both sides of every dialogue on standard error,\n"
         "                       as send -v does (\"-> EHLO ...\", \"<- 250 ...\"; the\n"
         "                       controls' TraceCommands is set), with the Status events\n"
         "  --fail-on-send       a SendMail that returns 0 ends the script with status 1\n"
         "  --timeout SECONDS    stop a script that runs longer (status 1)\n"
         "\n"
         "Windows paths: \"C:\\Reports\\x.pdf\" is the file x.pdf in Reports below the\n"
         "directory that KORVEX_DRIVE_C names (and so for every drive letter); without\n"
         "that variable, and for \\\\server\\share paths, the path is refused with error\n"
         "76 \"Path not found\". \"\\\" in a relative path is \"/\".\n"
         "\n"
         "Exit status: the n of WScript.Quit n; 1 when an error that no On Error Resume\n"
         "Next catches stops the script (its line, number and description go to\n"
         "standard error); 2 for a syntax error, before anything runs; otherwise 0.\n"
         "A control that keeps its session is disconnected at the end; attachments\n"
         "still listed are removed unless fDontRemove is True.\n"
         "\n"
         "Example:\n"
         "  Set m = WScript.CreateObject(\"KORVEX.KorvexCtrl.1\", \"Mail_\")\n"
         "  m.SMTPServer = \"relay.example.org\"\n"
         "  m.SourceAddress = \"me@example.org\"\n"
         "  m.DestinationAddress = \"you@example.org\"\n"
         "  m.Subject = \"Report\"\n"
         "  m.MailData = \"Hello,\" & vbCrLf & \"the report is attached.\"\n"
         "  If Not m.AddAttachment(\"report.pdf\", 0) Then WScript.Quit 3\n"
         "  If m.SendMail = 1 Then WScript.Echo \"sent\" Else WScript.Quit 4\n"
         "  Sub Mail_Status(mtype, progress)\n"
         "    If mtype = 4 Then WScript.Echo \"disconnected\"\n"
         "  End Sub\n";
}

}  // namespace korvex::cli
