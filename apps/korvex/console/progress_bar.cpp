/*
 * Draws a labelled bar on one line by returning to the line start and writing over the previous
 * drawing. Begin draws at once, Update draws only a changed value once the interval has passed,
 * and End blanks the width that Draw recorded.
 */
#include "korvex/console/progress_bar.h"

#include <algorithm>
#include <ostream>

namespace korvex::cli {
namespace {

constexpr std::size_t kLabelWidth = 32;

}  // namespace

ProgressBar::ProgressBar(std::ostream& out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void ProgressBar::Begin(std::string label) {
  if (active_) End();
  // Keeps the end of a long label: "..." and its last 29 characters make 32.
  if (label.size() > kLabelWidth) label = "..." + label.substr(label.size() - (kLabelWidth - 3));
  label_ = std::move(label);
  active_ = true;
  percent_ = 0;
  drawn_percent_ = -1;
  Draw();
}

void ProgressBar::Update(int percent) {
  if (!active_) return;
  percent_ = std::clamp(percent, 0, 100);
  if (percent_ == drawn_percent_) return;
  if (clock_() - last_draw_ < kRedrawInterval) return;
  Draw();
}

void ProgressBar::End() {
  if (!active_) return;
  active_ = false;
  out_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
}

void ProgressBar::Draw() {
  // Integer division rounds down, so 99% fills 29 of 30 cells and only 100% fills the bar.
  const std::size_t filled = kBarWidth * static_cast<std::size_t>(percent_) / 100;
  std::string line = label_;
  line.resize(kLabelWidth, ' ');
  line += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
  const std::string number = std::to_string(percent_);
  line += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
  out_ << '\r' << line << std::flush;
  drawn_width_ = line.size();
  drawn_percent_ = percent_;
  last_draw_ = clock_();
  ++draws_;
}

}  // namespace korvex::cli
