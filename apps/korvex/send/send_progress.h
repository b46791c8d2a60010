#pragma once
// What `korvex send` shows while it runs, from the control's events: with
// --verbose the Status lines, the replies and the lines sent; otherwise, on
// a terminal, a progress bar for the larger attachments as they are staged
// and sent. It also follows the Status codes of the send, for its report.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "korvex/console/progress_bar.h"
#include "korvex/host/control_host.h"
#include "korvex/send/send_options.h"
#include "korvex/send/send_report.h"
#include <korvex/transport/status_code.h>

namespace korvex::cli {

class SendProgress {
 public:
  // `options` are read at every event: in a batch, those of the line sent.
  SendProgress(const SendOptions& options, std::ostream& err);

  // Status and Response to this progress; with `commands`, the lines sent
  // too (shown with --verbose).
  void Listen(EventCallbacks& callbacks, bool commands);

  // The sizes of the attachments, in the order given (CheckAttachmentFiles),
  // and the one being staged now (AddAttachments).
  std::vector<std::uintmax_t>& attachment_sizes() { return attachment_sizes_; }
  std::optional<std::size_t>& staging() { return staging_; }

  // Around the control's SendMail: the tracker follows only its events.
  void BeginSend() {
    tracker_ = SendTracker{};
    in_send_ = true;
  }
  void EndSend() { in_send_ = false; }
  const SendTracker& tracker() const { return tracker_; }

  // Erases a bar still drawn.
  void EndBar() {
    if (bar_) bar_->End();
  }

 private:
  void OnStatus(transport::StatusCode code, int progress);
  void OnResponse(const std::string& reply);

  const SendOptions& options_;
  std::ostream& err_;
  std::optional<ProgressBar> bar_;
  std::vector<std::uintmax_t> attachment_sizes_;
  std::optional<std::size_t> staging_;
  SendTracker tracker_;
  bool in_send_ = false;
};

}  // namespace korvex::cli
