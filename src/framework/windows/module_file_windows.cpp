// The module state's header comes first: its resource constants share
// their names with macros of <windows.h>.
#include <korvex/framework/module_state.h>

#include <windows.h>

#include <string>

#include <korvex/platform/windows/wide_text.h>

namespace korvex::framework {

std::string ModuleFileOf(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr ||
      !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  // Long paths: grow the buffer until the name fits.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return platform::windows::Utf8FromWide(name);
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace korvex::framework
