#pragma once
// A module file loaded by its path, as a host loads an in-process server:
// its exports are looked up by name, and it is unloaded with the object.

#include <memory>
#include <string>

namespace korvex::framework {

class LoadedModule {
 public:
  // Null when the file cannot be loaded; `error` then says why.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string& error);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The address of the export `name`, or null when the module has none.
  void* Export(const char* name) const;

 private:
  explicit LoadedModule(void* handle) : handle_(handle) {}
  void* handle_;
};

// Sets a variable of this process's environment, which a loaded module
// reads as its own (an empty value removes it).
void SetEnvironmentVariable(const char* name, const std::string& value);

}  // namespace korvex::framework
