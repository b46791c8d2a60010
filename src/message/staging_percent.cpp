#include <korvex/message/staging_percent.h>

#include <limits>

namespace korvex::message {

std::int16_t PercentByDivision(std::uint64_t position, std::uint64_t length) {
  if (length == 0) return 0;
  const double percent = static_cast<double>(position) / static_cast<double>(length) * 100.0;
  if (percent >= 32767.0) return 32767;
  return static_cast<std::int16_t>(percent);
}

// The value never falls as the position grows: converting to double, dividing
// by the same positive length and multiplying by 100 each round to nearest,
// which keeps the order, and so do the limit and the truncation. The next
// change is therefore the first position past this one with a greater value,
// and a doubling search, then a halving one, finds it exactly with the formula
// itself: about 130 divisions for each of the hundred or so changes.
std::int16_t StagingPercent::Recompute(std::uint64_t position) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  value_ = PercentByDivision(position, length_);
  value_from_ = position;
  // Known: the value at `below` is value_; the first greater one is past it
  // and at most at `above`, if anywhere.
  std::uint64_t below = position;
  std::uint64_t above = position;
  std::uint64_t step = 1;
  for (;;) {
    if (above == kLast) {
      if (PercentByDivision(kLast, length_) == value_) {
        next_change_ = kLast;  // kLast itself is then recomputed when asked
        return value_;
      }
      break;
    }
    above = kLast - above < step ? kLast : above + step;
    if (PercentByDivision(above, length_) != value_) break;
    below = above;
    step *= 2;
  }
  while (above - below > 1) {
    const std::uint64_t middle = below + (above - below) / 2;
    if (PercentByDivision(middle, length_) == value_) {
      below = middle;
    } else {
      above = middle;
    }
  }
  next_change_ = above;
  return value_;
}

}  // namespace korvex::message
