/*
 * Turns the control's events into what the user sees on the error stream. Listen stores lambdas
 * that capture this object, so it must outlive their use. OnStatus feeds the tracker between
 * BeginSend and EndSend, then either prints Status lines or drives the bar. The setup code fills
 * the attachment sizes and the staging index through references, and OnStatus reads them to decide
 * whether a file is large enough for a bar.
 */
#include "korvex/send/send_progress.h"

#include <filesystem>
#include <ostream>

#include "korvex/console/event_lines.h"
#include "korvex/console/interrupt_cleanup.h"
#include "korvex/console/terminal.h"

namespace korvex::cli {
namespace {

using transport::StatusCode;

// Attachments smaller than this are staged and sent too fast for a bar.
constexpr std::uintmax_t kProgressBarMinimumBytes = 64 * 1024;

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

SendProgress::SendProgress(const SendOptions& options, std::ostream& err) : options_(options), err_(err) {
  if (!options_.verbose && cli::IsTerminal(cli::StandardStream::kError)) bar_.emplace(err_);
}

void SendProgress::Listen(EventCallbacks& callbacks, bool commands) {
  callbacks.on_status = [this](StatusCode code, int progress) { OnStatus(code, progress); };
  callbacks.on_response = [this](const std::string& reply) { OnResponse(reply); };
  if (commands) {
    callbacks.on_command = [this](const std::string& line) {
      if (options_.verbose) err_ << SentLine(line) << '\n';
    };
  }
}

void SendProgress::OnStatus(StatusCode code, int progress) {
  // Done ahead of the verbose return, so the interrupt code is told with either display.
  if (code == StatusCode::kEncodeEnd) interrupts::RecordStagingInProgress();
  if (in_send_) tracker_.OnStatus(code);
  if (options_.verbose) {
    if (code != StatusCode::kProgress || options_.verbosity > 1) err_ << StatusLine(code, progress) << '\n';
    return;
  }
  if (!bar_) return;
  switch (code) {
    case StatusCode::kEncodeBegin:
      // Without a staging index there is no file to name, so no bar begins.
      if (staging_ && attachment_sizes_[*staging_] >= kProgressBarMinimumBytes) {
        bar_->Begin("Staging " + FileName(options_.attachments[*staging_].path));
      }
      break;
    case StatusCode::kAttachmentBegin: {
      // Here progress numbers the attachments from 1, so 3 gives index 2. Zero or less falls back
      // to index 0, and an index beyond the known sizes draws no bar.
      const std::size_t index = progress > 0 ? static_cast<std::size_t>(progress - 1) : 0;
      if (index < attachment_sizes_.size() && attachment_sizes_[index] >= kProgressBarMinimumBytes) {
        bar_->Begin("Sending " + FileName(options_.attachments[index].path));
      }
      break;
    }
    case StatusCode::kEncodeEnd:
    case StatusCode::kAttachmentEnd: bar_->End(); break;
    case StatusCode::kProgress: bar_->Update(progress); break;
    default: break;
  }
}

void SendProgress::OnResponse(const std::string& reply) {
  if (!options_.verbose) return;
  for (const std::string& line : ReceivedLines(reply)) err_ << line << '\n';
}

}  // namespace korvex::cli
