#include <korvex/platform/secret_text.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <korvex/platform/secret_pages.h>

namespace korvex::platform {

void WipeMemory(void* bytes, std::size_t size) {
  if (size != 0) explicit_bzero(bytes, size);
}

void WipeText(Text& text) {
  text.resize(text.capacity());
  WipeMemory(text.data(), text.size());
  text.clear();
}

std::size_t SecretPageSize() {
  static const std::size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

void* MapSecretPages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  // Left out of a core dump. A system that cannot do that still gives the
  // pages: the secret is wiped all the same.
#if defined(MADV_DONTDUMP)
  ::madvise(pages, size, MADV_DONTDUMP);
#elif defined(MADV_NOCORE)
  ::madvise(pages, size, MADV_NOCORE);
#endif
  return pages;
}

void UnmapSecretPages(void* pages, std::size_t size) { ::munmap(pages, size); }

}  // namespace korvex::platform
