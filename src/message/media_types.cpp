/*
 * Finds a media type by a file name's extension, lower-cased first because the tables are searched
 * by exact comparison. MediaTypeOf asks the system table when that has entries and the built-in
 * array otherwise. The two are not combined: an extension missing from a non-empty system table
 * gives the default type, even if the built-in array lists it. ForEachEntry parses both the
 * system's file and the text given to MediaTypeInTable. The parsed system table is a
 * function-local static, filled on first use and only read afterwards.
 */
#include <korvex/message/media_types.h>

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <korvex/platform/file.h>

namespace korvex::message {
namespace {

// ASCII letters only, whatever the locale; other bytes stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

// Calls on_entry(type, extension) for every extension of every line of a
// mime.types text, in order.
template <typename OnEntry>
void ForEachEntry(std::string_view table, OnEntry on_entry) {
  // When on_entry returns false the whole walk ends, not just the line. The type it gets is a view
  // into `table`, the extension a new string that it may move from.
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    // After a last line without a line feed this is one past the size, which also ends the loop.
    start = end + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    std::size_t at = 0;
    for (;;) {
      // The carriage return counts as white space, so a text with CR LF line ends does not leave
      // one on the last extension.
      const auto begin = line.find_first_not_of(" \t\r", at);
      if (begin == std::string_view::npos) break;
      auto word_end = line.find_first_of(" \t\r", begin);
      if (word_end == std::string_view::npos) word_end = line.size();
      const std::string_view word = line.substr(begin, word_end - begin);
      // The first word of a line is the type and gives no call itself: "image/jpeg jpeg JPG #
      // photo" calls on_entry for "jpeg" and "jpg", and a type alone on its line for nothing.
      if (type.empty()) {
        type = word;
      } else if (!on_entry(type, LowerCase(word))) {
        return;
      }
      at = word_end;
    }
  }
}

// What a mail reader meets most, for systems without a mime.types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kBuiltIn = {{
    {"7z", "application/x-7z-compressed"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
    {"css", "text/css"},
}};

#ifndef _WIN32
constexpr const char* kSystemTablePath = "/etc/mime.types";
#endif

// The system's table, extension to type, read once; empty where there is none.
const std::unordered_map<std::string, std::string>& SystemTable() {
  // The language runs this initialiser once even when several threads arrive together, and the
  // const map can then be read without a lock.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> types;
#ifndef _WIN32
    platform::File file;
    if (!file.Open(kSystemTablePath, platform::File::Mode::kRead)) return types;
    std::string text;
    try {
      char block[8192];
      constexpr std::size_t kLargestTable = 4u << 20;
      // The size is tested before each append, so the text can pass 4 MiB by less than one block;
      // what follows in a longer file is ignored.
      for (std::size_t count; (count = file.Read(block, sizeof block)) > 0 && text.size() < kLargestTable;) {
        text.append(block, count);
      }
    } catch (const platform::FileError&) {
      // The map is still empty here: a read that fails midway drops the partial text, and lookups
      // use the built-in array.
      return types;
    }
    ForEachEntry(text, [&types](std::string_view type, std::string extension) {
      // emplace keeps an entry that is already there, so the first line naming an extension wins,
      // as in MediaTypeInTable. The type is copied because it points into `text`, which ends with
      // this function.
      types.emplace(std::move(extension), std::string(type));
      return true;
    });
#endif
    return types;
  }();
  return table;
}

std::string_view ExtensionOf(std::string_view file_name) {
  // The directory goes first, so that a dot in it is not taken for the name's:
  // "/etc/conf.d/readme" has no extension. "a.tar.gz" gives "gz", ".pdf" gives "pdf", and "name."
  // gives nothing.
  const auto separator = file_name.find_last_of("/\\:");
  if (separator != std::string_view::npos) file_name = file_name.substr(separator + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return {};
  return file_name.substr(dot + 1);
}

}  // namespace

platform::Text MediaTypeInTable(std::string_view table, std::string_view extension) {
  platform::Text found;
  ForEachEntry(table, [&](std::string_view type, const std::string& listed) {
    if (listed != extension) return true;
    found = platform::Text(type);
    return false;
  });
  return found;
}

platform::Text BuiltInMediaType(std::string_view extension) {
  // A scan from the start, so the entries need no sorted order.
  for (const auto& [known, type] : kBuiltIn) {
    if (known == extension) return platform::Text(type);
  }
  return {};
}

platform::Text MediaTypeOf(std::string_view file_name) {
  const std::string extension = LowerCase(ExtensionOf(file_name));
  // Returns before SystemTable is called, so a name without an extension does not cause the file
  // to be read.
  if (extension.empty()) return platform::Text(kDefaultMediaType);
  const auto& system = SystemTable();
  if (!system.empty()) {
    const auto found = system.find(extension);
    return found != system.end() ? platform::Text(found->second) : platform::Text(kDefaultMediaType);
  }
  platform::Text type = BuiltInMediaType(extension);
  return type.empty() ? platform::Text(kDefaultMediaType) : type;
}

}  // namespace korvex::message
