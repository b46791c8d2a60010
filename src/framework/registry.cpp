/*
 * Holds a tree of named keys with string values and moves it to and from one text file. The tree's
 * methods split a backslash path into names and walk down with FindKey or MakeKey, which also
 * gather the locks met on the way. UpdateRegistry reads the file, applies a change to a copy and
 * writes the whole file back if the copy differs. Serialize and Parse must stay mirror images, and
 * share NeedsEscape for that.
 */
#include <korvex/framework/registry.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <korvex/platform/percent_escape.h>
#include <korvex/framework/registry_file.h>

namespace korvex::framework {

namespace {

constexpr std::string_view kSignature = "KORVEX-REGISTRY 1";
constexpr std::string_view kLockedMark = " locked";

}  // namespace

// A key owns its subkeys, and std::map keeps its nodes in place, so a Key pointer stays valid
// while siblings are added and until that key or one above it is erased.
struct RegistryTree::Key {
  // The map key keeps the name's case as first created.
  std::map<std::string, std::string, CaseInsensitiveLess> values;
  std::map<std::string, std::unique_ptr<Key>, CaseInsensitiveLess> subkeys;
  bool locked = false;

  std::unique_ptr<Key> Clone() const {
    auto copy = std::make_unique<Key>();
    copy->values = values;
    copy->locked = locked;
    for (const auto& [name, subkey] : subkeys) copy->subkeys.emplace(name, subkey->Clone());
    return copy;
  }

  // Looks at every depth below this key but not at the key itself, so callers test its own lock
  // separately.
  bool AnyLockedBelow() const {
    for (const auto& entry : subkeys) {
      if (entry.second->locked || entry.second->AnyLockedBelow()) return true;
    }
    return false;
  }

  // Both maps are sorted the same way and hold equally many subkeys, so one walk in step compares
  // them. Names are compared by exact case, so a name that differs only in case makes the trees
  // unequal.
  bool Equals(const Key& other) const {
    if (locked != other.locked || values != other.values || subkeys.size() != other.subkeys.size()) {
      return false;
    }
    auto theirs = other.subkeys.begin();
    for (const auto& [name, subkey] : subkeys) {
      if (name != theirs->first || !subkey->Equals(*theirs->second)) return false;
      ++theirs;
    }
    return true;
  }
};

namespace {

using Key = RegistryTree::Key;

std::optional<std::vector<std::string_view>> SplitPath(std::string_view path) {
  std::vector<std::string_view> names;
  if (path.empty()) return names;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = path.find('\\', begin);
    const std::string_view name = path.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (name.empty()) return std::nullopt;
    names.push_back(name);
    if (end == std::string_view::npos) return names;
    begin = end + 1;
  }
}

// The key at `path` and whether it or a key above it is locked.
struct Found {
  Key* key = nullptr;
  bool locked = false;
};

// A malformed path and a missing key both come back as a null key. The lock is carried down: for
// A\B with A locked, B is reported locked even if its own flag is clear.
Found FindKey(Key& root, std::string_view path) {
  const auto names = SplitPath(path);
  if (!names) return {};
  Found found{&root, root.locked};
  for (const std::string_view name : *names) {
    const auto entry = found.key->subkeys.find(name);
    if (entry == found.key->subkeys.end()) return {};
    found.key = entry->second.get();
    found.locked = found.locked || found.key->locked;
  }
  return found;
}

// Walks to `path`, creating the missing keys unless a lock refuses them.
Found MakeKey(Key& root, std::string_view path, bool allow_under_lock) {
  const auto names = SplitPath(path);
  if (!names) return {};
  Found found{&root, root.locked};
  for (const std::string_view name : *names) {
    auto entry = found.key->subkeys.find(name);
    if (entry == found.key->subkeys.end()) {
      // New keys start unlocked, so a refusal can come only at the first missing key, before
      // anything was created.
      if (found.locked && !allow_under_lock) return {};
      entry = found.key->subkeys.emplace(std::string(name), std::make_unique<Key>()).first;
    }
    found.key = entry->second.get();
    found.locked = found.locked || found.key->locked;
  }
  return found;
}

// Control bytes such as a newline would break the line format, and % starts an escape. Names also
// escape the characters that delimit them, so a value may hold a plain = or [ but a name may not.
bool NeedsEscape(unsigned char byte, bool is_name) {
  if (byte < 0x20 || byte == 0x7F || byte == '%') return true;
  return is_name && (byte == '=' || byte == '[' || byte == ']' || byte == '\\');
}

void AppendEscaped(std::string& out, std::string_view text, bool is_name) {
  platform::AppendPercentEscaped(out, text, [is_name](unsigned char byte) { return NeedsEscape(byte, is_name); });
}

// Undoes AppendEscaped; nothing for a broken escape or a byte that should
// have been escaped.
std::optional<std::string> Unescape(std::string_view text, bool is_name) {
  return platform::PercentUnescaped(text, [is_name](unsigned char byte) { return NeedsEscape(byte, is_name); });
}

void SerializeKey(const Key& key, const std::string& path, bool is_root, std::string& out) {
  // The root gets a section, written as [], only if it has a lock or values to record. Other keys
  // get one even when empty, as an empty key would otherwise be lost on reading back.
  if (!is_root || key.locked || !key.values.empty()) {
    out += '[';
    out += path;
    out += ']';
    if (key.locked) out += kLockedMark;
    out += '\n';
    for (const auto& [name, value] : key.values) {
      AppendEscaped(out, name, true);
      out += '=';
      AppendEscaped(out, value, false);
      out += '\n';
    }
  }
  for (const auto& [name, subkey] : key.subkeys) {
    std::string subpath = path;
    if (!is_root) subpath += '\\';
    // Only the new name is escaped; path is already escaped, and a second pass would escape its %
    // signs again.
    AppendEscaped(subpath, name, true);
    SerializeKey(*subkey, subpath, false, out);
  }
}

}  // namespace

RegistryTree::RegistryTree() : root_(std::make_unique<Key>()) {}
RegistryTree::RegistryTree(const RegistryTree& other) : root_(other.root_->Clone()) {}
RegistryTree& RegistryTree::operator=(const RegistryTree& other) {
  if (this != &other) root_ = other.root_->Clone();
  return *this;
}
// Moving leaves the source without a root, which the other methods dereference, so a moved-from
// tree may only be assigned to or destroyed.
RegistryTree::RegistryTree(RegistryTree&&) noexcept = default;
RegistryTree& RegistryTree::operator=(RegistryTree&&) noexcept = default;
RegistryTree::~RegistryTree() = default;

bool RegistryTree::KeyExists(std::string_view path) const { return FindKey(*root_, path).key != nullptr; }

std::optional<std::string> RegistryTree::GetValue(std::string_view path, std::string_view name) const {
  const Found found = FindKey(*root_, path);
  if (found.key == nullptr) return std::nullopt;
  const auto value = found.key->values.find(name);
  if (value == found.key->values.end()) return std::nullopt;
  return value->second;
}

std::vector<std::string> RegistryTree::SubKeyNames(std::string_view path) const {
  std::vector<std::string> names;
  const Found found = FindKey(*root_, path);
  if (found.key != nullptr) {
    for (const auto& entry : found.key->subkeys) names.push_back(entry.first);
  }
  return names;
}

std::vector<std::string> RegistryTree::ValueNames(std::string_view path) const {
  std::vector<std::string> names;
  const Found found = FindKey(*root_, path);
  if (found.key != nullptr) {
    for (const auto& entry : found.key->values) names.push_back(entry.first);
  }
  return names;
}

// Reports the key's own flag only; a key under a locked parent refuses changes even while this
// returns false.
bool RegistryTree::IsLocked(std::string_view path) const {
  const Found found = FindKey(*root_, path);
  return found.key != nullptr && found.key->locked;
}

bool RegistryTree::CreateKey(std::string_view path) { return MakeKey(*root_, path, false).key != nullptr; }

bool RegistryTree::SetValue(std::string_view path, std::string_view name, std::string_view value) {
  // Check first, so that a refused value leaves no new keys behind.
  const Found existing = FindKey(*root_, path);
  if (existing.key != nullptr) {
    const auto current = existing.key->values.find(name);
    // Writing the value that is already there succeeds even under a lock, since nothing changes.
    if (current != existing.key->values.end() && current->second == value) return true;
    if (existing.locked) return false;
    existing.key->values.insert_or_assign(std::string(name), std::string(value));
    return true;
  }
  const Found made = MakeKey(*root_, path, false);
  if (made.key == nullptr) return false;
  made.key->values.emplace(std::string(name), std::string(value));
  return true;
}

bool RegistryTree::DeleteTree(std::string_view path) {
  const auto names = SplitPath(path);
  if (!names) return false;
  if (names->empty()) {
    if (root_->locked || root_->AnyLockedBelow()) return root_->subkeys.empty() && root_->values.empty();
    root_ = std::make_unique<Key>();
    return true;
  }
  // Erasing needs the parent's map: A\B\C is looked up as parent A\B and name C, and a path
  // without a separator has the root as its parent.
  const std::size_t separator = path.rfind('\\');
  const Found parent =
      FindKey(*root_, separator == std::string_view::npos ? std::string_view() : path.substr(0, separator));
  if (parent.key == nullptr) return true;
  const auto entry = parent.key->subkeys.find(names->back());
  if (entry == parent.key->subkeys.end()) return true;
  if (parent.locked || entry->second->locked || entry->second->AnyLockedBelow()) return false;
  parent.key->subkeys.erase(entry);
  return true;
}

bool RegistryTree::DeleteValue(std::string_view path, std::string_view name) {
  const Found found = FindKey(*root_, path);
  // A missing key has no value to delete, which is success; only a malformed path fails here.
  if (found.key == nullptr) return SplitPath(path).has_value();
  const auto value = found.key->values.find(name);
  if (value == found.key->values.end()) return true;
  if (found.locked) return false;
  found.key->values.erase(value);
  return true;
}

bool RegistryTree::SetLocked(std::string_view path, bool locked) {
  // Passing true lets a lock be set or cleared under a locked parent. A missing key is created
  // either way, even when locked is false.
  const Found found = MakeKey(*root_, path, true);
  if (found.key == nullptr) return false;
  found.key->locked = locked;
  return true;
}

std::string RegistryTree::Serialize() const {
  std::string out(kSignature);
  out += '\n';
  SerializeKey(*root_, "", true, out);
  return out;
}

std::optional<RegistryTree> RegistryTree::Parse(std::string_view text) {
  RegistryTree tree;
  bool signed_form = false;
  Key* section = nullptr;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    if (!signed_form) {
      if (line != kSignature) return std::nullopt;
      signed_form = true;
      continue;
    }
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view mark = line.substr(close + 1);
      if (!mark.empty() && mark != kLockedMark) return std::nullopt;
      // Each name is unescaped on its own, so an escaped "\" stays in its name.
      Key* key = tree.root_.get();
      const std::string_view path = line.substr(1, close - 1);
      const auto names = SplitPath(path);
      if (!names) return std::nullopt;
      for (const std::string_view escaped : *names) {
        const auto name = Unescape(escaped, true);
        // A name with a backslash in it could never be reached by a path, since SplitPath would
        // cut it there.
        if (!name || name->empty() || name->find('\\') != std::string::npos) return std::nullopt;
        auto entry = key->subkeys.find(*name);
        if (entry == key->subkeys.end()) entry = key->subkeys.emplace(*name, std::make_unique<Key>()).first;
        key = entry->second.get();
      }
      key->locked = key->locked || !mark.empty();
      section = key;
      continue;
    }
    // The first = ends the name, since names escape theirs: x=c=d is name x with value c=d.
    const std::size_t equals = line.find('=');
    if (section == nullptr || equals == std::string_view::npos) return std::nullopt;
    const auto name = Unescape(line.substr(0, equals), true);
    const auto value = Unescape(line.substr(equals + 1), false);
    if (!name || !value) return std::nullopt;
    section->values.insert_or_assign(*name, *value);
  }
  // Text with no signature, an empty file included, is refused rather than read as an empty tree.
  if (!signed_form) return std::nullopt;
  return tree;
}

bool operator==(const RegistryTree& left, const RegistryTree& right) { return left.root_->Equals(*right.root_); }

namespace {

std::mutex& LocationMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ChosenLocation() {
  static std::string location;
  return location;
}

}  // namespace

void SetRegistryLocation(std::string path) {
  const std::lock_guard lock(LocationMutex());
  ChosenLocation() = std::move(path);
}

std::string RegistryLocation() {
  {
    const std::lock_guard lock(LocationMutex());
    if (!ChosenLocation().empty()) return ChosenLocation();
  }
  return registry_file::DefaultLocation();
}

namespace {

std::optional<RegistryTree> ReadAt(const std::string& location) {
  if (location.empty()) return std::nullopt;
  const registry_file::ReadResult file = registry_file::Read(location);
  // A failed read must differ from an absent file: the first gives nothing, the second an empty
  // tree that can be filled and written.
  if (!file.ok) return std::nullopt;
  if (!file.exists) return RegistryTree();
  return RegistryTree::Parse(file.contents);
}

}  // namespace

std::optional<RegistryTree> ReadRegistry() { return ReadAt(RegistryLocation()); }

bool UpdateRegistry(const std::function<bool(RegistryTree&)>& change) {
  // Taken once, so that the file written is the file read even if the location is changed
  // meanwhile.
  const std::string location = RegistryLocation();
  std::optional<RegistryTree> tree = ReadAt(location);
  if (!tree) return false;
  // The change works on a copy, so it may fail half-way with nothing written, and the original is
  // left to compare against.
  RegistryTree changed = *tree;
  if (!change(changed)) return false;
  if (changed == *tree) return true;
  return registry_file::WriteReplacing(location, changed.Serialize());
}

}  // namespace korvex::framework
