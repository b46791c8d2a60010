// korvex: the command-line host of the Korvex mail control.

#include <iostream>
#include <string>
#include <vector>

#include "korvex/config/config_command.h"
#include "korvex/demo/demo_command.h"
#include "korvex/host/exit_status.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/register/register_command.h"
#include "korvex/script/run_command.h"
#include "korvex/send/send_command.h"
#include "korvex/send/send_options.h"
#include "korvex/send/sendmail_command.h"
#include "korvex/send/sendmail_options.h"

#include <korvex/platform/signing.h>

namespace {

using namespace korvex::cli;

// Heads the full help and also the complaint about a missing command. The option lists of send,
// sendmail and run are separate texts that only the help branch of main adds.
const char* Overview() {
  // KORVEX_VERSION has to be a macro that expands to a string literal, because it is joined with
  // its neighbours at compile time.
  return "korvex " KORVEX_VERSION
         ": sends e-mail through the Korvex mail control.\n"
         "\n"
         "Usage:\n"
         "  korvex send [OPTIONS]              send one message through a relay on port 25\n"
         "  korvex sendmail [OPTIONS] [RCPT]   send the message on standard input as it\n"
         "                                     stands (also as \"sendmail\", by a link)\n"
         "  korvex run [OPTIONS] SCRIPT        run a host script (\"-\": standard input)\n"
         "  korvex config check [--config FILE] print what each account of the\n"
         "                                     configuration file resolves to\n"
         "  korvex demo                        send a sample message to a capture relay\n"
         "                                     that korvex runs itself on loopback\n"
         "  korvex register [--registry FILE]  register the control, as an installer does\n"
         "  korvex unregister [--registry FILE]\n"
         "  korvex --help, korvex COMMAND --help\n"
         "  korvex --version\n"
         "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Every command ends the process when it is done.
  korvex::platform::LeaveCryptographyToProcessExit();
  const std::vector<std::string> all(argv + 1, argv + argc);
  // Started as "sendmail", korvex is a sendmail program: every argument is its.
  if (argc > 0 && IsSendmailName(argv[0])) {
    // This branch comes before the dispatch by name and outside its try block, so it needs a
    // handler of its own. Its message begins with the name under which the caller started the
    // program.
    try {
      interrupts::Install();
      return RunSendmailCommand(all, std::cout, std::cerr);
    } catch (const std::exception& error) {
      std::cerr << "sendmail: internal error: " << error.what() << '\n';
      return ToInt(ExitStatus::kInternal);
    }
  }
  // front() and the span below need at least one element, so an empty list has to leave here. The
  // text goes to the error stream, as this is a usage error and not a request for help.
  if (all.empty()) {
    std::cerr << Overview() << "Give a command; 'korvex --help' tells more.\n";
    return ToInt(ExitStatus::kUsage);
  }
  const std::string& command = all.front();
  // A view into `all`, not a copy: `all` must stay unchanged while a command runs. For a command
  // without arguments the span is empty.
  const std::span<const std::string> rest(all.data() + 1, all.size() - 1);
  try {
    // Only the first argument is compared: in `korvex send --help` the option reaches
    // RunSendCommand through `rest`.
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << Overview() << SendHelp() << '\n' << SendmailHelp() << '\n' << RunHelp() << '\n'
                << ExitStatusHelp();
      return ToInt(ExitStatus::kOk);
    }
    if (command == "--version" || command == "-V") {
      std::cout << "korvex " KORVEX_VERSION "\n";
      return ToInt(ExitStatus::kOk);
    }
    if (command == "sendmail") {
      interrupts::Install();
      return RunSendmailCommand(rest, std::cout, std::cerr);
    }
    if (command == "send" || command == "run") {
      // Both stage attachments: an interrupt must not leave the copies behind.
      interrupts::Install();
      if (command == "send") return RunSendCommand(rest, std::cout, std::cerr);
      return RunScriptCommand(rest, std::cout, std::cerr);
    }
    if (command == "config") return RunConfigCommand(rest, std::cout, std::cerr);
    if (command == "demo") return RunDemoCommand(rest, std::cout, std::cerr);
    if (command == "register") return RunRegisterCommand(true, rest, std::cout, std::cerr);
    if (command == "unregister") return RunRegisterCommand(false, rest, std::cout, std::cerr);
    std::cerr << "korvex: unknown command \"" << command << "\"; 'korvex --help' lists the commands.\n";
    return ToInt(ExitStatus::kUsage);
  } catch (const std::exception& error) {
    std::cerr << "korvex: internal error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "korvex: internal error\n";
  }
  // Reached only through one of the two handlers, since each path through the try block returns:
  // an exception that a command lets out ends in status 70.
  return ToInt(ExitStatus::kInternal);
}
