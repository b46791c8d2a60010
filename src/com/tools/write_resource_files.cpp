// Writes the module's resources as the files of a resource script: each
// bitmap as a .bmp, each icon group as a .ico, and the script itself with
// the dialogs, the string table and the version block written out.
// Nothing here calls the system, so <windows.h>, whose macros share names
// with the resource constants, stays out.

#include <korvex/com/tools/resource_writers.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <korvex/framework/resources.h>
#include <korvex/platform/ascii.h>

namespace korvex::com::tools {
namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low 16 bits, low byte first, and drops whatever lies above them: 0x1234 becomes 34
// 12.
void Put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

// The low half goes first, so the four bytes are little-endian as the bitmap and icon formats want
// them: 0x00010002 becomes 02 00 01 00.
void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Rounds a row up to whole 32-bit units, because bitmap rows start on four-byte boundaries. 33
// pixels at 1 bit give (33 + 31) / 32 = 2 units, so 8 bytes; 16 pixels at 4 bits give 95 / 32 = 2
// units, also 8 bytes.
std::size_t RowBytes(int width, int bits_per_pixel) {
  return static_cast<std::size_t>((width * bits_per_pixel + 31) / 32 * 4);
}

// The device-independent bitmap: header (with `header_height`), palette and
// the rows from the bottom, as both files and icon images hold it.
void PutDib(Bytes& out, const framework::Bitmap& bitmap, int header_height, std::uint32_t image_size) {
  // The palette is written at the full size for the depth, however many colours the bitmap brings.
  // BitmapFile computes its pixel offset from the same count, so the two must change together.
  const std::size_t colours = std::size_t{1} << bitmap.bits_per_pixel;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(bitmap.width));
  Put32(out, static_cast<std::uint32_t>(header_height));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(bitmap.bits_per_pixel));
  Put32(out, 0);  // uncompressed
  Put32(out, image_size);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(colours));
  Put32(out, 0);
  for (std::size_t i = 0; i < colours; ++i) {
    // A palette shorter than the depth allows is filled up with default colours, so that the pixel
    // rows still begin where the header says. Entries are stored blue, green, red and a zero byte.
    const framework::Rgb colour = i < bitmap.palette.size() ? bitmap.palette[i] : framework::Rgb{};
    out.push_back(colour.blue);
    out.push_back(colour.green);
    out.push_back(colour.red);
    out.push_back(0);
  }
  const std::size_t row_bytes = RowBytes(bitmap.width, bitmap.bits_per_pixel);
  // The packing needs a depth that divides 8, so that no pixel straddles two bytes: 4 bits give 2
  // pixels a byte, 1 bit gives 8.
  const int per_byte = 8 / bitmap.bits_per_pixel;
  for (int y = bitmap.height - 1; y >= 0; --y) {
    // Starting from zeros lets the pixels be merged in with OR and leaves the padding at the end
    // of the row zero.
    Bytes row(row_bytes, 0);
    for (int x = 0; x < bitmap.width; ++x) {
      const auto index = bitmap.pixels[static_cast<std::size_t>(y * bitmap.width + x)];
      // The leftmost pixel takes the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by 0; at
      // 1 bit, x = 0 shifts by 7 and x = 7 by 0.
      const int shift = 8 - bitmap.bits_per_pixel * (x % per_byte + 1);
      row[static_cast<std::size_t>(x / per_byte)] |= static_cast<unsigned char>(index << shift);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
}

// Puts the 14-byte file header before the bitmap that PutDib writes. The pixel offset counts that
// header, the 40-byte information header and 4 bytes a palette entry: for 16 colours 14 + 40 + 64
// = 118.
Bytes BitmapFile(const framework::Bitmap& bitmap) {
  const std::size_t colours = std::size_t{1} << bitmap.bits_per_pixel;
  const auto image_size = static_cast<std::uint32_t>(RowBytes(bitmap.width, bitmap.bits_per_pixel) *
                                                     static_cast<std::size_t>(bitmap.height));
  const auto offset = static_cast<std::uint32_t>(14 + 40 + 4 * colours);
  Bytes out{'B', 'M'};
  Put32(out, offset + image_size);
  Put32(out, 0);
  Put32(out, offset);
  PutDib(out, bitmap, bitmap.height, image_size);
  return out;
}

// An icon image: the colour bitmap, then the mask (1 where transparent).
Bytes IconImage(const framework::Icon& icon) {
  const framework::Bitmap& image = icon.image;
  const std::size_t mask_row = RowBytes(image.width, 1);
  const std::size_t colour_size = RowBytes(image.width, image.bits_per_pixel) * static_cast<std::size_t>(image.height);
  const std::size_t mask_size = mask_row * static_cast<std::size_t>(image.height);
  Bytes out;
  // The format wants the height of colour rows and mask rows together, though both describe the
  // same picture. A 32 by 32 icon at 4 bits has 512 bytes of colour and 128 of mask, so the header
  // says height 64 and size 640.
  PutDib(out, image, 2 * image.height, static_cast<std::uint32_t>(colour_size + mask_size));
  for (int y = image.height - 1; y >= 0; --y) {
    Bytes row(mask_row, 0);
    for (int x = 0; x < image.width; ++x) {
      if (icon.transparent[static_cast<std::size_t>(y * image.width + x)]) {
        // Mask bits run from the high end of each byte: x = 10 sets 0x20 in byte 1. The rows go
        // from the bottom, like the colour rows, while `transparent` is indexed from the top.
        row[static_cast<std::size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Lays out the directory first and the images after it. The images are built before anything is
// written, because each directory entry holds the size and the position of its image.
Bytes IconFile(const std::vector<framework::Icon>& icons) {
  std::vector<Bytes> images;
  for (const framework::Icon& icon : icons) images.push_back(IconImage(icon));
  Bytes out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(icons.size()));
  // The first image follows the 6-byte header and 16 bytes for each entry, so with two icons it
  // starts at 38.
  auto offset = static_cast<std::uint32_t>(6 + 16 * icons.size());
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const framework::Bitmap& image = icons[i].image;
    // Width and height have one byte each, and 0 stands for 256, which would not fit.
    out.push_back(static_cast<unsigned char>(image.width >= 256 ? 0 : image.width));
    out.push_back(static_cast<unsigned char>(image.height >= 256 ? 0 : image.height));
    // At 8 bits a pixel the count of 256 does not fit the byte either, so 0 is written from that
    // depth on.
    out.push_back(static_cast<unsigned char>(image.bits_per_pixel >= 8 ? 0 : icons[i].colour_count()));
    out.push_back(0);
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(image.bits_per_pixel));
    Put32(out, static_cast<std::uint32_t>(images[i].size()));
    Put32(out, offset);
    // The offsets hold only while the images are appended below in the order of the entries and
    // with nothing between them.
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// A string of the resource script: quotes doubled, reverse solidus escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The script's FILEVERSION and PRODUCTVERSION take four numbers with commas, so {1, 1, 0, 5}
// becomes 1,1,0,5.
std::string VersionNumbers(const std::array<std::uint16_t, 4>& version) {
  return std::to_string(version[0]) + "," + std::to_string(version[1]) + "," + std::to_string(version[2]) + "," +
         std::to_string(version[3]);
}

bool WriteFile(const std::string& name, const Bytes& bytes, std::string& error) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is tested only after close, so that a failure while the last buffered bytes are
  // flushed counts as well. A file that could not be opened ends here too, since the stream stays
  // failed.
  if (!out) error = "cannot write " + name;
  return static_cast<bool>(out);
}

// Both separators count, whichever comes last, and a path without one is returned whole:
// "out/korvex.rc" gives "korvex.rc".
std::string BaseNameOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

// Gathers the script in memory while the images are written one by one, and writes the script
// itself last. The first image that fails ends the work: files written before it stay, and no new
// script is made.
bool WriteResourceFiles(const framework::ResourceTable& resources, const std::string& stem, std::string& error) {
  const std::string name = BaseNameOf(stem);
  std::string script =
      "// The resources of the module, written by korvex_make_resources from the\n"
      "// module's resources as data: change the data, never this file.\n\n";

  for (const auto& entry : resources.type_libraries) {
    // Only the identifier is taken from the entry; the library itself is the separate .tlb file.
    // The script names its files without a directory, because they lie beside it.
    script += std::to_string(entry.first) + " TYPELIB " + Quoted(name + ".tlb") + "\n";
  }
  for (const auto& [id, bitmap] : resources.bitmaps) {
    const std::string file = stem + "-bitmap-" + std::to_string(id) + ".bmp";
    if (!WriteFile(file, BitmapFile(bitmap), error)) return false;
    script += std::to_string(id) + " BITMAP " + Quoted(BaseNameOf(file)) + "\n";
  }
  for (const auto& [id, icons] : resources.icon_groups) {
    const std::string file = stem + "-icon-" + std::to_string(id) + ".ico";
    if (!WriteFile(file, IconFile(icons), error)) return false;
    script += std::to_string(id) + " ICON " + Quoted(BaseNameOf(file)) + "\n";
  }
  for (const auto& [id, dialog] : resources.dialogs) {
    script += "\n" + std::to_string(id) + " DIALOG " + std::to_string(dialog.x) + ", " + std::to_string(dialog.y) +
              ", " + std::to_string(dialog.cx) + ", " + std::to_string(dialog.cy) + "\n";
    script += "STYLE 0x" + platform::UpperHex(dialog.style, 8) + "\n";
    // Caption and font are optional statements and are left out when the dialog has none.
    if (!dialog.caption.empty()) script += "CAPTION " + Quoted(dialog.caption) + "\n";
    if (!dialog.font_name.empty()) {
      script += "FONT " + std::to_string(dialog.point_size) + ", " + Quoted(dialog.font_name) + "\n";
    }
    script += "BEGIN\n";
    for (const framework::DialogControl& control : dialog.controls) {
      script += "  CONTROL " + Quoted(control.text) + ", " + std::to_string(control.id) + ", " +
                Quoted(control.window_class) + ", 0x" + platform::UpperHex(control.style, 8) + ", " +
                std::to_string(control.x) + ", " + std::to_string(control.y) + ", " + std::to_string(control.cx) +
                ", " + std::to_string(control.cy) + "\n";
    }
    script += "END\n";
  }
  if (!resources.strings.empty()) {
    script += "\nSTRINGTABLE\nBEGIN\n";
    for (const auto& [id, text] : resources.strings) script += "  " + std::to_string(id) + " " + Quoted(text) + "\n";
    script += "END\n";
  }
  for (const auto& [id, version] : resources.versions) {
    script += "\n" + std::to_string(id) + " VERSIONINFO\n";
    script += "FILEVERSION " + VersionNumbers(version.file_version) + "\n";
    script += "PRODUCTVERSION " + VersionNumbers(version.product_version) + "\n";
    script += "FILEFLAGSMASK 0x3F\n";
    script += "FILEFLAGS 0x" + platform::UpperHex(version.file_flags, 1) + "\n";
    script += "FILEOS 0x" + platform::UpperHex(version.file_os, 1) + "\n";
    script += "FILETYPE 0x" + platform::UpperHex(version.file_type, 1) + "\n";
    script += "FILESUBTYPE 0x0\nBEGIN\n";
    script += "  BLOCK \"StringFileInfo\"\n  BEGIN\n";
    // The block is named by language and code page as eight hexadecimal digits: language 0x0409
    // with code page 1252 (0x04E4) gives "040904E4".
    script += "    BLOCK \"" + platform::UpperHex(version.language, 4) + platform::UpperHex(version.code_page, 4) +
              "\"\n    BEGIN\n";
    for (const auto& [key, value] : version.strings) {
      script += "      VALUE " + Quoted(key) + ", " + Quoted(value) + "\n";
    }
    script += "    END\n  END\n";
    script += "  BLOCK \"VarFileInfo\"\n  BEGIN\n";
    // This pair must match the name of the string block above, since readers build that name from
    // it to find the strings. Here the code page is written in decimal.
    script += "    VALUE \"Translation\", 0x" + platform::UpperHex(version.language, 4) + ", " +
              std::to_string(version.code_page) + "\n  END\nEND\n";
  }
  return WriteFile(stem + ".rc", Bytes(script.begin(), script.end()), error);
}

}  // namespace korvex::com::tools
