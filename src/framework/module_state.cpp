/*
 * Keeps one shared list of live module states and, for each thread, a pointer to the current one.
 * A ModuleState enters the list in its constructor and leaves it in its destructor, both under one
 * mutex, so the list's order is the order of construction. Lookups that walk the list take the
 * same mutex and return matches in that order.
 */
#include <korvex/framework/module_state.h>

#include <algorithm>
#include <mutex>

#include <korvex/framework/guid.h>
#include <korvex/framework/object_factory.h>

namespace korvex::framework {
namespace {

struct LoadedModules {
  std::mutex mutex;
  std::vector<ModuleState*> modules;
};

LoadedModules& Loaded() {
  static LoadedModules loaded;
  return loaded;
}

thread_local ModuleState* current_state = nullptr;

}  // namespace

ModuleState::ModuleState(std::string name, const ResourceTable* resources, const void* address)
    : name_(std::move(name)), path_(ModuleFileOf(address)), resources_(resources) {
  LoadedModules& loaded = Loaded();
  const std::lock_guard lock(loaded.mutex);
  loaded.modules.push_back(this);
}

ModuleState::~ModuleState() {
  LoadedModules& loaded = Loaded();
  const std::lock_guard lock(loaded.mutex);
  std::erase(loaded.modules, this);
}

ObjectFactory* ModuleState::FindFactory(const Guid& clsid) const {
  const auto found = std::find_if(factories_.begin(), factories_.end(),
                                  [&clsid](const ObjectFactory* factory) { return factory->clsid() == clsid; });
  return found == factories_.end() ? nullptr : *found;
}

// The compare-exchange takes a lock only if the count is still the one read; on failure it reloads
// held and the loop tests it again. With one lock held and two threads here, one gets true and the
// other sees 0 and returns false.
bool ModuleState::Unlock() {
  long held = locks_.load();
  while (held > 0) {
    if (locks_.compare_exchange_weak(held, held - 1)) return true;
  }
  return false;
}

ModuleState* CurrentModuleState() { return current_state; }

// Saves the state that was current, so nested scopes on one thread must end in reverse order.
ModuleStateScope::ModuleStateScope(ModuleState& state) : previous_(current_state) { current_state = &state; }
ModuleStateScope::~ModuleStateScope() { current_state = previous_; }

std::vector<ModuleState*> LoadedModulesOf(std::string_view path) {
  std::vector<ModuleState*> modules;
  if (path.empty()) return modules;
  LoadedModules& loaded = Loaded();
  const std::lock_guard lock(loaded.mutex);
  for (ModuleState* state : loaded.modules) {
    if (state->path() == path) modules.push_back(state);
  }
  return modules;
}

const ResourceTable* FindResourceHandle(ResourceType type, int id) {
  const ModuleState* current = CurrentModuleState();
  if (current != nullptr && current->resources() != nullptr && HasResource(*current->resources(), type, id)) {
    return current->resources();
  }
  LoadedModules& loaded = Loaded();
  const std::lock_guard lock(loaded.mutex);
  for (const ModuleState* state : loaded.modules) {
    if (state->resources() != nullptr && HasResource(*state->resources(), type, id)) return state->resources();
  }
  return nullptr;
}

}  // namespace korvex::framework
