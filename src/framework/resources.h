#pragma once
// The resources that a module carries, by type and number: what the
// system's resource compiler would put into a Windows module, here as data
// that the module builds in code.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvex/platform/text.h>

namespace korvex::framework {

struct TypeLibrary;

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A palette bitmap, uncompressed: one palette index per pixel, the rows
// from the top.
struct Bitmap {
  int width = 0;
  int height = 0;
  int bits_per_pixel = 4;
  std::vector<Rgb> palette;
  std::vector<std::uint8_t> pixels;

  Rgb At(int x, int y) const { return palette[pixels[static_cast<std::size_t>(y * width + x)]]; }
};

// One image of an icon: a palette bitmap and its mask (true where the
// icon is transparent).
struct Icon {
  Bitmap image;
  std::vector<bool> transparent;
  int colour_count() const { return 1 << image.bits_per_pixel; }
};

inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t DS_SETFONT = 0x00000040;

struct DialogControl {
  std::string window_class;
  std::string text;
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::uint32_t style = 0;
};

// A dialog template; positions and sizes in dialog units.
struct DialogTemplate {
  std::uint32_t style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string caption;
  std::string font_name;
  int point_size = 0;
  std::vector<DialogControl> controls;
};

inline constexpr std::uint32_t VOS__WINDOWS32 = 0x00000004;
inline constexpr std::uint32_t VFT_DLL = 0x00000002;

// A version block: the fixed part and one string table with its
// translation entry.
struct VersionInfo {
  std::array<std::uint16_t, 4> file_version{};
  std::array<std::uint16_t, 4> product_version{};
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0;
  std::uint32_t file_type = 0;
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  std::vector<std::pair<std::string, std::string>> strings;  // in their order

  const std::string* Find(std::string_view key) const;
};

struct ResourceTable {
  // A type library is made when it is loaded.
  std::map<int, std::function<std::shared_ptr<const TypeLibrary>()>> type_libraries;
  std::map<int, Bitmap> bitmaps;
  std::map<int, std::vector<Icon>> icon_groups;
  std::map<int, DialogTemplate> dialogs;
  std::map<int, platform::Text> strings;
  std::map<int, VersionInfo> versions;
};

enum class ResourceType { kTypeLibrary, kBitmap, kIconGroup, kDialog, kString, kVersion };

bool HasResource(const ResourceTable& table, ResourceType type, int id);

// A copy of the bitmap that the caller owns, as the system hands out a
// bitmap of its own; nothing when the table has no such bitmap.
std::optional<Bitmap> LoadBitmap(const ResourceTable& table, int id);
std::optional<platform::Text> LoadString(const ResourceTable& table, int id);

}  // namespace korvex::framework
