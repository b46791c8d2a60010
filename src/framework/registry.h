#pragma once
// The system registry as the module registers itself in it: one tree of
// keys standing for the class root of the system's registry (the keys
// "CLSID", "TypeLib", "Interface" and the ProgIDs sit at its top).
//
// A key has a name, values and subkeys. Names are compared without regard
// to ASCII case and keep the case they were created with. A value has a
// name (the empty name is the key's default value) and a text. A key can be
// locked: a change that would alter a locked key or anything below it is
// refused, as the system's registry refuses writes that its access control
// denies; a call that would change nothing succeeds.
//
// Where it lives: the file that SetRegistryLocation names; without one, the
// file that the environment variable KORVEX_REGISTRY names; without that,
// "$XDG_CONFIG_HOME/korvex/registry", else "$HOME/.config/korvex/registry"
// (the home directory taken from the user database when HOME is unset).
// A missing file is an empty registry; its directory is created when the
// registry is first written.
//
// On-disk form: text, one item per line, each line ended by LF.
//
//   KORVEX-REGISTRY 1
//   [CLSID]
//   [CLSID\{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}]
//   =Korvex Control
//   [CLSID\{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}\InprocServer32]
//   =/opt/korvex/libkorvex32.so
//   [TypeLib] locked
//
// The first line names the form and its version. Every key is one section
// line, "[" its path "]", its subkey names joined by "\", followed by
// " locked" when the key is locked; the root, when it has values or a lock,
// is "[]". Each "name=value" line below a section is a value of that key;
// the default value has the empty name. Sections stand parents first, the
// subkeys of a key in case-insensitive name order, values in the same
// order. In every name and value, "%", every byte below 0x20 and 0x7F are
// written as "%" and two capital hexadecimal digits; names also escape "=",
// "[", "]" and "\". Empty lines are ignored; any other line makes the file
// no registry, and then it is neither read nor overwritten.
//
// Every update is written whole to a temporary file beside the registry,
// flushed to the disk and renamed over the old file, so a reader sees the
// old or the new registry and never a part of one. Two processes updating
// the same registry at the same moment are not serialised: the last one to
// rename wins.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/ascii.h>

namespace korvex::framework {

// Registry keys and value names compare without regard to ASCII case.
using CaseInsensitiveLess = platform::AsciiCaseInsensitiveLess;

class RegistryTree {
 public:
  RegistryTree();
  RegistryTree(const RegistryTree& other);
  RegistryTree& operator=(const RegistryTree& other);
  RegistryTree(RegistryTree&&) noexcept;
  RegistryTree& operator=(RegistryTree&&) noexcept;
  ~RegistryTree();

  // A key path is its names joined by "\"; the empty path is the root. A
  // path with an empty name in it ("A\\B", "A\") names no key.
  bool KeyExists(std::string_view path) const;
  std::optional<std::string> GetValue(std::string_view path, std::string_view name = {}) const;
  std::vector<std::string> SubKeyNames(std::string_view path) const;
  std::vector<std::string> ValueNames(std::string_view path) const;
  bool IsLocked(std::string_view path) const;

  // These create the missing keys of the path and answer false, changing
  // nothing, when the path is no key path or the change is refused.
  bool CreateKey(std::string_view path);
  bool SetValue(std::string_view path, std::string_view name, std::string_view value);
  // Removes the key with everything below it; true when it is gone
  // afterwards, also when it never existed. Refused when the key, a key
  // above it or a key below it is locked.
  bool DeleteTree(std::string_view path);
  bool DeleteValue(std::string_view path, std::string_view name);
  // What an administrator does to the access control; never refused.
  bool SetLocked(std::string_view path, bool locked);

  std::string Serialize() const;
  // Nothing when `text` is not in the on-disk form.
  static std::optional<RegistryTree> Parse(std::string_view text);

  friend bool operator==(const RegistryTree& left, const RegistryTree& right);

  struct Key;  // a node of the tree, known only to the implementation

 private:
  std::unique_ptr<Key> root_;
};

// The file that a host chose; the empty text returns to the default.
void SetRegistryLocation(std::string path);
// The file in use: the host's choice or the default above (empty when no
// default can be found).
std::string RegistryLocation();

// Reads the registry (a missing file reads as an empty tree); nothing when
// the file cannot be read or is not in the on-disk form.
std::optional<RegistryTree> ReadRegistry();
// Reads the registry, lets `change` alter it and writes it back when it
// changed. False, and nothing written, when reading fails or `change`
// answers false; false when writing fails.
bool UpdateRegistry(const std::function<bool(RegistryTree&)>& change);

}  // namespace korvex::framework
