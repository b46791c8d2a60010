#include <korvex/platform/secret_text.h>

#include <windows.h>

#include <korvex/platform/secret_pages.h>

namespace korvex::platform {
namespace {

// Windows Error Reporting leaves a registered block out of the dumps it
// collects. The calls came with Windows 10 2004; where kernel32 lacks them
// (an older system, Wine) the pages are ordinary private pages, and the
// secret is wiped all the same.
using RegisterExcludedBlock = HRESULT(WINAPI*)(const void*, DWORD);
using UnregisterExcludedBlock = HRESULT(WINAPI*)(const void*);

struct ReportExclusion {
  RegisterExcludedBlock add = nullptr;
  UnregisterExcludedBlock remove = nullptr;
};

const ReportExclusion& Exclusion() {
  static const ReportExclusion calls = [] {
    ReportExclusion found;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      found.add = reinterpret_cast<RegisterExcludedBlock>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock")));
      found.remove = reinterpret_cast<UnregisterExcludedBlock>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "WerUnregisterExcludedMemoryBlock")));
    }
    if (found.add == nullptr || found.remove == nullptr) found = ReportExclusion{};
    return found;
  }();
  return calls;
}

}  // namespace

void WipeMemory(void* bytes, std::size_t size) {
  if (size != 0) SecureZeroMemory(bytes, size);
}

void WipeText(Text& text) {
  text.resize(text.capacity());
  WipeMemory(text.data(), text.size());
  text.clear();
}

std::size_t SecretPageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
  }();
  return size;
}

void* MapSecretPages(std::size_t size) {
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages != nullptr && Exclusion().add != nullptr) Exclusion().add(pages, static_cast<DWORD>(size));
  return pages;
}

void UnmapSecretPages(void* pages, std::size_t) {
  if (Exclusion().remove != nullptr) Exclusion().remove(pages);
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace korvex::platform
