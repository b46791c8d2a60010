#include "korvex/console/progress_bar.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvex::cli {
namespace {

using std::chrono::milliseconds;

class ProgressBarTest : public ::testing::Test {
 protected:
  ProgressBar MakeBar() {
    return ProgressBar(out_, [this] { return std::chrono::steady_clock::time_point(now_); });
  }
  std::ostringstream out_;
  milliseconds now_{1000};
};

// A large file fires one Progress event per 45 bytes: the bar must redraw
// only when the interval has passed and the value changed.
TEST_F(ProgressBarTest, RedrawsAtMostOncePerInterval) {
  ProgressBar bar = MakeBar();
  bar.Begin("Sending big.bin");
  EXPECT_EQ(bar.draws(), 1);
  for (int percent = 0; percent < 100; ++percent) {
    for (int event = 0; event < 50; ++event) bar.Update(percent);
    now_ += milliseconds(20);
  }
  // 100 steps of 20 ms after the first draw: a redraw every 200 ms.
  EXPECT_EQ(bar.draws(), 1 + 9);

  now_ += ProgressBar::kRedrawInterval;
  bar.Update(100);
  EXPECT_EQ(bar.draws(), 11);
  now_ += ProgressBar::kRedrawInterval;
  bar.Update(100);
  EXPECT_EQ(bar.draws(), 11) << "an unchanged value was drawn again";
}

TEST_F(ProgressBarTest, DrawsOneLineAndErasesIt) {
  ProgressBar bar = MakeBar();
  bar.Update(50);
  EXPECT_EQ(out_.str(), "") << "no transfer runs";
  bar.Begin("Staging report.pdf");
  now_ += ProgressBar::kRedrawInterval;
  bar.Update(50);
  bar.End();
  // The label in a column of 32, a bar of 30, the percentage right-aligned.
  const std::string label = "Staging report.pdf" + std::string(32 - 18, ' ') + " [";
  const std::string half = label + std::string(15, '#') + std::string(15, '-') + "]  50%";
  EXPECT_EQ(out_.str(),
            "\r" + label + std::string(30, '-') + "]   0%\r" + half + "\r" + std::string(half.size(), ' ') + "\r");
  EXPECT_FALSE(bar.active());
}

TEST_F(ProgressBarTest, LongLabelsKeepTheirEnd) {
  ProgressBar bar = MakeBar();
  bar.Begin("Sending a-very-long-attachment-name-indeed.tar.gz");
  EXPECT_NE(out_.str().find("\r...attachment-name-indeed.tar.gz ["), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace korvex::cli
