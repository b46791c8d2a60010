#pragma once
// The state of a loaded module as the framework keeps it: its name and
// file, its resources, its class factories and the count of its live
// objects and server locks, which tells whether it may be unloaded.
//
// Every entry point of a module makes its state current for the length of
// the call (ModuleStateScope); resources are looked up in the current
// module first and then in every loaded module, in the order they loaded.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/framework/guid.h>
#include <korvex/framework/resources.h>

namespace korvex::framework {

class ObjectFactory;

class ModuleState {
 public:
  // `address` is any code or data of the module, to find its file by.
  ModuleState(std::string name, const ResourceTable* resources, const void* address);
  ~ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  const std::string& name() const { return name_; }
  // The full path of the file that holds the module (the shared library, or
  // the program that the module is linked into).
  const std::string& path() const { return path_; }
  const ResourceTable* resources() const { return resources_; }

  const std::vector<ObjectFactory*>& factories() const { return factories_; }
  ObjectFactory* FindFactory(const Guid& clsid) const;

  void AddObject() { ++objects_; }
  void ReleaseObject() { --objects_; }
  void Lock() { ++locks_; }
  // False, changing nothing, when no lock is held.
  bool Unlock();
  long objects() const { return objects_; }
  long locks() const { return locks_; }
  bool CanUnloadNow() const { return objects_ == 0 && locks_ == 0; }

 private:
  friend class ObjectFactory;

  std::string name_;
  std::string path_;
  const ResourceTable* resources_;
  std::vector<ObjectFactory*> factories_;
  std::atomic<long> objects_ = 0;
  std::atomic<long> locks_ = 0;
};

// The module whose state the calling thread runs in; nullptr outside every
// module's entry point.
ModuleState* CurrentModuleState();

class ModuleStateScope {
 public:
  explicit ModuleStateScope(ModuleState& state);
  ~ModuleStateScope();
  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  ModuleState* previous_;
};

// The loaded modules whose file is `path` (several when they are linked into
// one program), in the order they loaded.
std::vector<ModuleState*> LoadedModulesOf(std::string_view path);
// The resource table that holds the resource: the current module's first,
// then the loaded modules' in the order they loaded; nullptr when none does.
const ResourceTable* FindResourceHandle(ResourceType type, int id);

// The full path of the file that holds `address`; empty when unknown.
std::string ModuleFileOf(const void* address);

}  // namespace korvex::framework
