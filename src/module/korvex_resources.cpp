/*
 * Builds the module's resources in memory from constant tables and literals. KorvexResources has
 * MakeTable fill one table on the first call and returns that same object from then on. The
 * pictures are drawn as rows of characters, which BitmapFrom and IconFrom turn into palette
 * indices. The module object's constructor asks for the table while statics are still being
 * initialised, so whatever the builders read must be constant data.
 */
#include <korvex/module/korvex_resources.h>

#include <array>
#include <string_view>

#include <korvex/module/korvex_type_library.h>

namespace korvex {
namespace {

using framework::Bitmap;
using framework::Icon;
using framework::Rgb;

// The sixteen colours of the bitmap and the icons, by index. Constant data:
// the module object reads the table while the program starts.
constexpr std::array<Rgb, 16> kPalette = {{
    {0x00, 0x00, 0x00},
    {0x80, 0x00, 0x00},
    {0x00, 0x80, 0x00},
    {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80},
    {0x80, 0x00, 0x80},
    {0x00, 0x80, 0x80},
    {0x80, 0x80, 0x80},
    {0xC0, 0xC0, 0xC0},
    {0xFF, 0x00, 0x00},
    {0x00, 0xFF, 0x00},
    {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF},
    {0xFF, 0x00, 0xFF},
    {0x00, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF},
}};

// The toolbox bitmap, one hexadecimal palette index per pixel: a sealed
// envelope with a red stamp on the toolbox's grey.
constexpr std::array<std::string_view, 15> kToolboxRows = {
    "8888888888888888", "8888888888888888", "8000000000000008", "800FFFFFFFFFF008", "80F0FFFFFFFF0F08",
    "80FF0FFFFFF0FF08", "80FFF0FFFF0FFF08", "80FFFF0FF0FFFF08", "80FFFFF00FFFFF08", "80FFFFFFFFF99F08",
    "80FFFFFFFFF99F08", "80FFFFFFFFFFFF08", "8000000000000008", "8888888888888888", "8888888888888888",
};

// The small icon; "." is transparent.
constexpr std::array<std::string_view, 16> kIconRows = {
    "................", "................", "................", "000000000000000.",
    "00FFFFFFFFFFF00.", "0F0FFFFFFFFF0F0.", "0FF0FFFFFFF0FF0.", "0FFF0FFFFF0FFF0.",
    "0FFFF0FFF0FFFF0.", "0FFFFF0F0FFFFF0.", "0FFFFFF0FFF99F0.", "0FFFFFFFFFF99F0.",
    "0FFFFFFFFFFFFF0.", "000000000000000.", "................", "................",
};

// Takes '0' to '9' and upper-case 'A' to 'F' only: 'F' gives 70 - 65 + 10 = 15. Nothing checks the
// character, and a lower-case 'a' would give 42, past the end of the palette.
std::uint8_t HexIndex(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); }

template <std::size_t kRows>
Bitmap BitmapFrom(const std::array<std::string_view, kRows>& rows) {
  Bitmap bitmap;
  // The first row alone sets the width, so every row must be as long, or the pixels, stored row
  // after row from the top, would shift. The toolbox rows give 16 x 15, 240 pixels.
  bitmap.width = static_cast<int>(rows[0].size());
  bitmap.height = static_cast<int>(kRows);
  bitmap.bits_per_pixel = 4;
  bitmap.palette.assign(kPalette.begin(), kPalette.end());
  for (const std::string_view row : rows) {
    for (const char c : row) bitmap.pixels.push_back(c == '.' ? 0 : HexIndex(c));
  }
  return bitmap;
}

// Each pixel of the small icon becomes `scale` x `scale` pixels.
Icon IconFrom(const std::array<std::string_view, 16>& rows, int scale) {
  Icon icon;
  const int size = 16 * scale;
  icon.image.width = size;
  icon.image.height = size;
  icon.image.bits_per_pixel = 4;
  icon.image.palette.assign(kPalette.begin(), kPalette.end());
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Integer division finds the source pixel: at scale 2, x = 0 and x = 1 both read column 0,
      // and x = 31 reads column 15.
      const char c = rows[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)];
      icon.image.pixels.push_back(c == '.' ? 0 : HexIndex(c));
      // Grows in step with the pixels. Transparent and black pixels both carry index 0, and only
      // this mask tells them apart.
      icon.transparent.push_back(c == '.');
    }
  }
  return icon;
}

framework::VersionInfo Version() {
  framework::VersionInfo version;
  // The same numbers stand as text in FileVersion and ProductVersion below; change them together.
  version.file_version = {1, 1, 0, 25};
  version.product_version = {1, 1, 0, 25};
  version.file_flags = 0;
  version.file_os = framework::VOS__WINDOWS32;
  version.file_type = framework::VFT_DLL;
  version.language = 0x0409;
  version.code_page = 1200;
  version.strings = {
      {"CompanyName", "Korvex Project"},
      {"FileDescription", "Korvex Mail Control"},
      {"FileVersion", "1, 1, 0, 25"},
      {"InternalName", "KORVEX"},
      {"LegalCopyright", "Copyright (C) 2026 Korvex Project"},
      {"OriginalFilename", "KORVEX32.OCX"},
      {"ProductName", "Korvex"},
      {"ProductVersion", "1, 1, 0, 25"},
  };
  return version;
}

framework::DialogTemplate PropertyPageDialog() {
  framework::DialogTemplate dialog;
  // DS_SETFONT announces that the template carries a font, so it belongs with the font name and
  // point size below.
  dialog.style = framework::WS_CHILD | framework::DS_SETFONT;
  dialog.x = 0;
  dialog.y = 0;
  dialog.cx = 250;
  dialog.cy = 62;
  dialog.font_name = "MS Sans Serif";
  dialog.point_size = 8;
  return dialog;
}

// Each kind of resource has its own map, so an ID need be unique only within its kind: 100 is both
// the dialog and the caption string.
framework::ResourceTable MakeTable() {
  framework::ResourceTable table;
  // Stored as a callable, so that filling the table does not yet build the type library.
  table.type_libraries.emplace(IDR_TYPELIB, [] { return KorvexTypeLibrary(); });
  table.bitmaps.emplace(IDB_KORVEX, BitmapFrom(kToolboxRows));
  // Scale 2 gives the 32 x 32 image, scale 1 the 16 x 16 one.
  table.icon_groups.emplace(IDI_ABOUTDLL, std::vector<Icon>{IconFrom(kIconRows, 2), IconFrom(kIconRows, 1)});
  table.dialogs.emplace(IDD_PROPPAGE_KORVEX, PropertyPageDialog());
  table.strings.emplace(IDS_KORVEX, "Korvex Control");
  table.strings.emplace(IDS_KORVEX_PPG, "Korvex Property Page");
  table.strings.emplace(IDS_KORVEX_PPG_CAPTION, "General");
  table.versions.emplace(VS_VERSION_INFO, Version());
  return table;
}

}  // namespace

const framework::ResourceTable& KorvexResources() {
  // A local static is made on first use, so the table is ready even for a static object of another
  // source file.
  static const framework::ResourceTable table = MakeTable();
  return table;
}

}  // namespace korvex
