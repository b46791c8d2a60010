#pragma once
// What the data phase sends through: content lines and raw blocks.

#include <cstdint>

#include <korvex/platform/text.h>

namespace korvex::transport {

class LineSender {
 public:
  virtual ~LineSender() = default;
  // Sends `text` followed by CR LF, with the doubling of a leading "." and the
  // Progress events of a content line. 1 sent, 0 failed (ErrorNo then holds
  // the socket error number).
  virtual std::int16_t SendLine(platform::Text text) = 0;
  // Sends `count` bytes unchanged with one send. 1 sent, 0 failed.
  virtual std::int16_t SendRaw(const char* bytes, std::int16_t count) = 0;
};

}  // namespace korvex::transport
