#include <korvex/platform/secret_text.h>

#include <string.h>

namespace korvex::platform {

void WipeMemory(void* bytes, std::size_t size) {
  if (size != 0) explicit_bzero(bytes, size);
}

void WipeText(Text& text) {
  text.resize(text.capacity());
  WipeMemory(text.data(), text.size());
  text.clear();
}

}  // namespace korvex::platform
