#pragma once
// The percentage that a staging's Progress events carry: the position divided
// by the length, then times 100, in double precision and in that order,
// truncated (hosts compare these values with what they expect), and 32767 at
// most, which only a source that grows while it is read gets to.
//
// A staging asks for it once per 45-byte group, and it changes at most about
// a hundred times, so StagingPercent divides only where the value changes.

#include <cstdint>

namespace korvex::message {

// The value by the formula itself, one division per call.
std::int16_t PercentByDivision(std::uint64_t position, std::uint64_t length);

class StagingPercent {
 public:
  explicit StagingPercent(std::uint64_t length) : length_(length) {}

  // Always PercentByDivision(position, length), for positions in any order;
  // positions that only grow cost a comparison between changes.
  std::int16_t At(std::uint64_t position) {
    if (position >= value_from_ && position < next_change_) return value_;
    return Recompute(position);
  }

 private:
  std::int16_t Recompute(std::uint64_t position);

  std::uint64_t length_;
  std::int16_t value_ = 0;
  std::uint64_t value_from_ = 1;   // [value_from_, next_change_) holds value_;
  std::uint64_t next_change_ = 0;  // empty at first
};

}  // namespace korvex::message
