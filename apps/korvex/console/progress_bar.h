#pragma once
// A one-line progress bar on a terminal, driven by the control's Progress
// events. A large attachment fires one event for every 45 bytes, so the bar
// redraws at most a few times a second and only when the value changed; it
// erases itself when its transfer ends.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

namespace korvex::cli {

class ProgressBar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRedrawInterval{200};
  static constexpr std::size_t kBarWidth = 30;

  explicit ProgressBar(std::ostream& out, Clock clock = &std::chrono::steady_clock::now);

  // Starts a transfer and draws it at 0%.
  void Begin(std::string label);
  // Progress of the running transfer, 0 to 100; ignored when none runs.
  void Update(int percent);
  // Erases the bar.
  void End();

  bool active() const { return active_; }
  int draws() const { return draws_; }

 private:
  void Draw();

  std::ostream& out_;
  Clock clock_;
  std::string label_;
  bool active_ = false;
  int percent_ = 0;
  int drawn_percent_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t drawn_width_ = 0;
  int draws_ = 0;
};

}  // namespace korvex::cli
