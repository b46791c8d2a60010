/*
 * Gives scripts the objects of the Windows script host on top of this system's files, environment
 * and output streams. CreateHostObject picks a class by progid, and the classes answer a member by
 * comparing its name in Get or Put, then fall back to their base class. Paths that lead to the
 * file system go through HostPath first, while the name functions work on the text alone. File and
 * folder objects keep only a path and ask the disk again at each member, whereas a text stream
 * opened for reading holds the whole contents. WScriptObject hands object creation and sleeping to
 * the Evaluator and ends a script by throwing QuitRequest.
 */
#include "korvex/script/host_objects.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>

#include "korvex/script/builtins.h"
#include "korvex/script/evaluator.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

namespace fs = std::filesystem;

// The mode numbers a script passes as the second argument of OpenTextFile; any other number is
// refused there as an invalid call.
constexpr int kForReading = 1;
constexpr int kForWriting = 2;
constexpr int kForAppending = 8;

// An optional argument counts as left out when the list is too short and also when an Empty value
// stands in its place, so a script can set a later argument and keep the default of an earlier
// one.
bool Given(const std::vector<Value>& arguments, std::size_t i) {
  return i < arguments.size() && !arguments[i].is_empty();
}

// Both kinds count on every system, since scripts written for Windows and paths of this system are
// handled by the same functions.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = platform::AsciiLower(c);
  return out;
}

// --- Paths as strings (the FileSystemObject's name functions) ---

std::size_t LastSeparator(std::string_view path) {
  // The index runs one ahead of the character it tests, so the unsigned counter stops at 0 instead
  // of wrapping around.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

// One character is always kept, so "/" stays "/" and "//" becomes "/", while "C:\mail\" becomes
// "C:\mail".
std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// The last part of a path as text, without asking the disk: "C:\mail\a.txt" and "C:\mail\a.txt\"
// both give "a.txt". A root has no name, so "/", "C:" and "C:\" give an empty string.
std::string FileNameOf(const std::string& path) {
  const std::string trimmed = StripTrailingSeparators(path);
  if (trimmed.size() == 1 && IsSeparator(trimmed[0])) return {};
  const std::size_t separator = LastSeparator(trimmed);
  std::string name = separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
  // "C:\" has lost its separator by now and would otherwise return "C:" as a file name.
  if (name.size() == 2 && name[1] == ':') return {};
  return name;
}

// The path without its last part, as text: "/a/b" gives "/a", and a bare name such as "a" gives an
// empty string.
std::string ParentOf(const std::string& path) {
  const std::string trimmed = StripTrailingSeparators(path);
  const std::size_t separator = LastSeparator(trimmed);
  if (separator == std::string::npos) return {};
  // For "/a" the separator is itself the parent; cutting before it would leave nothing.
  if (separator == 0) return trimmed.substr(0, 1);
  std::string parent = trimmed.substr(0, separator);
  // The parent of "C:\a" is the root "C:\", so the separator is put back, in the form the path
  // used. "C:" alone would mean the current folder of that drive.
  if (parent.size() == 2 && parent[1] == ':') parent += trimmed[separator];
  return parent;
}

// What follows the last dot of the file name, without the dot: "a.tar.gz" gives "gz". Working on
// the name keeps a dot in a folder, as in "v1.2/readme", from counting.
std::string ExtensionOf(const std::string& path) {
  const std::string name = FileNameOf(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The counterpart of ExtensionOf, cut at the same dot: "a.tar.gz" gives "a.tar", and ".profile"
// gives an empty base with "profile" as its extension.
std::string BaseNameOf(const std::string& path) {
  const std::string name = FileNameOf(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Joins with exactly one new separator where one is needed: "C:\x" and "\y" give "C:\x\y", "x" and
// "y" give "x/y".
std::string BuildPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A backslash is used only when the folder has backslashes and no forward slash; a mixed path or
  // one without separators gets "/".
  const bool windows = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
  const char separator = windows ? '\\' : '/';
  std::string joined = folder;
  // A bare drive gets no separator: "C:" and "a" give "C:a", which on Windows is a path relative
  // to the drive's current folder and not one from its root.
  if (!IsSeparator(joined.back()) && !(joined.size() == 2 && joined[1] == ':')) joined += separator;
  std::size_t skip = 0;
  while (skip < name.size() && IsSeparator(name[skip])) ++skip;
  return joined + name.substr(skip);
}

// Puts the path and the reason into the description, so that whoever runs the script can tell what
// to change; the bare code would not say it.
[[noreturn]] void RaiseWindowsPath(const std::string& path, const std::string& why) {
  throw framework::AutomationError(kPathNotFound, "Path not found: '" + path + "' (" + why + ")");
}

// --- Files ---

[[noreturn]] void RaiseFileError(const std::error_code& error, std::uint32_t otherwise = kPermissionDenied) {
  // Turns a system error into the language's own. Anything not listed ends in `otherwise`, and so
  // does an error code that holds no error, which happens when a call reports failure only through
  // its result.
  if (error == std::errc::no_such_file_or_directory) Raise(kFileNotFound);
  if (error == std::errc::file_exists) Raise(kFileExists);
  if (error == std::errc::not_a_directory) Raise(kPathNotFound);
  Raise(otherwise);
}

// The time of last change, in local time, as the number that Value::Date takes. A file that cannot
// be queried gives 0 and raises nothing.
double FileTimeDays(const fs::path& path) {
#if defined(_WIN32)
  (void)path;
  return 0;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  const std::time_t seconds = info.st_mtime;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  DateParts parts;
  // The C library counts years from 1900 and months from 0, so 124 and 0 stand for January 2024.
  parts.year = local.tm_year + 1900;
  parts.month = local.tm_mon + 1;
  parts.day = local.tm_mday;
  parts.hour = local.tm_hour;
  parts.minute = local.tm_min;
  parts.second = local.tm_sec;
  return JoinDate(parts);
#endif
}

// One class serves three uses, told apart by its fields. A reader has reading_ and contents_; a
// file writer owns file_, and target_ points into it; a console stream has only target_, borrowed
// from the host. Code that writes goes through target_ and asks file_ only whether the target is a
// file.
class TextStreamObject final : public Object {
 public:
  // Reading: the file's bytes; writing: a stream to write to.
  static ObjectRef ForReading(std::string contents) {
    auto stream = std::make_shared<TextStreamObject>();
    stream->contents_ = std::move(contents);
    stream->reading_ = true;
    return stream;
  }
  static ObjectRef ForWriting(std::unique_ptr<std::ofstream> file) {
    auto stream = std::make_shared<TextStreamObject>();
    stream->file_ = std::move(file);
    stream->target_ = stream->file_.get();
    return stream;
  }
  // The stream is not owned, so it must outlive the object and every script variable that still
  // refers to it.
  static ObjectRef ForStream(std::ostream& target) {
    auto stream = std::make_shared<TextStreamObject>();
    stream->target_ = &target;
    return stream;
  }

  std::string TypeName() const override { return "TextStream"; }

  Value Get(std::string_view name, std::vector<Value>& arguments) override {
    if (NameIs(name, "AtEndOfStream")) {
      RequireReading();
      return Value::Bool(position_ >= contents_.size());
    }
    if (NameIs(name, "AtEndOfLine")) {
      RequireReading();
      // The end of the contents counts as the end of a line too, so a loop that reads up to the
      // line end also stops after a last line without a line break.
      return Value::Bool(position_ >= contents_.size() || contents_[position_] == '\r' || contents_[position_] == '\n');
    }
    if (NameIs(name, "Line")) return Value::Long(line_);
    if (NameIs(name, "ReadAll")) {
      RequireReading();
      // Nothing left to read is an error and not an empty string, so ReadAll on an empty file
      // raises as well.
      if (position_ >= contents_.size()) Raise(kPastEndOfFile);
      std::string rest = contents_.substr(position_);
      position_ = contents_.size();
      return Value::String(std::move(rest));
    }
    // SkipLine does all the work of ReadLine and only drops the text, so both move the position
    // and the line number alike.
    if (NameIs(name, "ReadLine") || NameIs(name, "SkipLine")) {
      RequireReading();
      if (position_ >= contents_.size()) Raise(kPastEndOfFile);
      // A line ends at "\r", "\n" or "\r\n". In "ab\r\ncd" the end is found at 2, the position
      // becomes 3 and then 4, and the next call returns "cd". A last line without a line break
      // runs to the end of the contents.
      const std::size_t end = contents_.find_first_of("\r\n", position_);
      std::string line = contents_.substr(position_, end == std::string::npos ? std::string::npos : end - position_);
      position_ = end == std::string::npos ? contents_.size() : end + 1;
      // A "\r\n" pair is one line end; without this step the "\n" would come back as an empty line
      // of its own.
      if (end != std::string::npos && contents_[end] == '\r' && position_ < contents_.size() &&
          contents_[position_] == '\n') {
        ++position_;
      }
      ++line_;
      return NameIs(name, "ReadLine") ? Value::String(std::move(line)) : Value();
    }
    if (NameIs(name, "Read")) {
      RequireReading();
      CheckArguments(arguments, 1, 1);
      const std::int64_t count = arguments[0].ToInteger();
      if (count < 0) Raise(kInvalidProcedureCall);
      // The end is checked before the count is used, so even Read(0) raises when nothing is left.
      if (position_ >= contents_.size()) Raise(kPastEndOfFile);
      // substr cuts the count down to what is left, so the position must advance by the length of
      // the part and not by the count asked for.
      std::string part = contents_.substr(position_, static_cast<std::size_t>(count));
      position_ += part.size();
      return Value::String(std::move(part));
    }
    if (NameIs(name, "Write") || NameIs(name, "WriteLine") || NameIs(name, "WriteBlankLines")) {
      // There is no target in a reader and none after Close, so writing raises the same error in
      // both cases.
      if (target_ == nullptr) Raise(kBadFileMode);
      if (NameIs(name, "WriteBlankLines")) {
        CheckArguments(arguments, 1, 1);
        // A count of zero or less writes nothing and raises nothing.
        for (std::int64_t i = arguments[0].ToInteger(); i > 0; --i) *target_ << NewLine();
      } else {
        // WriteLine may stand alone to end a line, while Write needs a text.
        CheckArguments(arguments, NameIs(name, "Write") ? 1 : 0, 1);
        if (!arguments.empty()) *target_ << arguments[0].ToText();
        if (NameIs(name, "WriteLine")) *target_ << NewLine();
      }
      // Console output is flushed after each write, so that a prompt without a line end shows up
      // at once. A file is left to its buffer until it is closed.
      if (file_ == nullptr) target_->flush();
      if (!*target_) Raise(kPermissionDenied);
      return {};
    }
    if (NameIs(name, "Close")) {
      // A file is closed for good; a console stream is only let go, since others still write to
      // it. Writes after this raise kBadFileMode, and a reader, whose contents are gone, is at its
      // end.
      if (file_) {
        file_->close();
        file_.reset();
      }
      target_ = nullptr;
      contents_.clear();
      return {};
    }
    return Object::Get(name, arguments);
  }

 private:
  void RequireReading() const {
    if (!reading_) Raise(kBadFileMode);
  }
  // Files that a script writes get the line ends of the system the script
  // came from, so that a mail it attaches reads the same; the console gets
  // the system's own.
  const char* NewLine() const { return file_ != nullptr ? "\r\n" : "\n"; }

  std::string contents_;
  std::size_t position_ = 0;
  bool reading_ = false;
  std::int32_t line_ = 1;
  std::unique_ptr<std::ofstream> file_;
  std::ostream* target_ = nullptr;
};

// A file by its path. Nothing about the file is cached, so Size and the date follow changes made
// after the object was handed out.
class FileObject final : public Object {
 public:
  explicit FileObject(fs::path path) : path_(std::move(path)) {}
  std::string TypeName() const override { return "File"; }
  // Defined after FolderObject, because ParentFolder creates one, while FolderObject in turn
  // creates files for its Files list.
  Value Get(std::string_view name, std::vector<Value>& arguments) override;
  // The object used where a value is wanted gives its full path, so a script can pass it on as a
  // file name.
  Value Default(std::vector<Value>& arguments) override {
    CheckArguments(arguments, 0, 0);
    return Value::String(path_.string());
  }

 private:
  fs::path path_;
};

// A folder by its path. Files and SubFolders read the directory at each use and return a list that
// no longer changes when the folder does.
class FolderObject final : public Object {
 public:
  explicit FolderObject(fs::path path) : path_(std::move(path)) {}
  std::string TypeName() const override { return "Folder"; }
  Value Get(std::string_view name, std::vector<Value>& arguments) override {
    CheckArguments(arguments, 0, 0);
    if (NameIs(name, "Name")) return Value::String(FileNameOf(path_.string()));
    if (NameIs(name, "Path")) return Value::String(path_.string());
    if (NameIs(name, "ParentFolder")) return Value::Object(std::make_shared<FolderObject>(path_.parent_path()));
    if (NameIs(name, "DateLastModified")) return Value::Date(FileTimeDays(path_));
    if (NameIs(name, "Files") || NameIs(name, "SubFolders")) {
      const bool files = NameIs(name, "Files");
      std::vector<fs::path> entries;
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(path_, error)) {
        // Kept apart from the error of opening the folder: an entry whose kind cannot be read is
        // left out of the list and does not fail the whole of it.
        std::error_code kind;
        if (files ? entry.is_regular_file(kind) : entry.is_directory(kind)) entry.path().filename().empty() ? void() : entries.push_back(entry.path());
      }
      // A folder that could not be opened yields no entries, so the loop has done nothing when the
      // error is raised here.
      if (error) RaiseFileError(error, kPathNotFound);
      // The order in which a directory yields its entries is unspecified; sorting makes a script
      // see the same order on each run.
      std::sort(entries.begin(), entries.end());
      std::vector<Value> items;
      for (const fs::path& entry : entries) {
        items.push_back(files ? Value::Object(std::make_shared<FileObject>(entry))
                              : Value::Object(std::make_shared<FolderObject>(entry)));
      }
      return Value::Object(std::make_shared<NamedList>(files ? "Files" : "Folders", std::move(items)));
    }
    if (NameIs(name, "Size")) {
      // Adds up the regular files at every depth below the folder. The total is returned as a
      // Double, since it can pass the range of a 32-bit Long.
      std::uintmax_t total = 0;
      std::error_code error;
      for (const auto& entry : fs::recursive_directory_iterator(path_, error)) {
        std::error_code kind;
        if (entry.is_regular_file(kind)) total += entry.file_size(kind);
      }
      return Value::Double(static_cast<double>(total));
    }
    return Object::Get(name, arguments);
  }
  Value Default(std::vector<Value>& arguments) override {
    CheckArguments(arguments, 0, 0);
    return Value::String(path_.string());
  }

  // Files and SubFolders: items by their number in For Each and by name in Item.
  class NamedList final : public ListObject {
   public:
    using ListObject::ListObject;
    // Looks an item up by its name, letter case included, and raises kFileNotFound when there is
    // none, in a list of folders too.
    Value Default(std::vector<Value>& arguments) override {
      CheckArguments(arguments, 1, 1);
      const std::string wanted = arguments[0].ToText();
      for (const Value& item : items_) {
        // Get takes its arguments by a reference it may change, so an empty list has to exist as a
        // variable.
        std::vector<Value> none;
        if (item.AsObject()->Get("Name", none).ToText() == wanted) return item;
      }
      Raise(kFileNotFound);
    }
  };

 private:
  fs::path path_;
};

Value FileObject::Get(std::string_view name, std::vector<Value>& arguments) {
  CheckArguments(arguments, 0, 0);
  std::error_code error;
  if (NameIs(name, "Name")) return Value::String(path_.filename().string());
  if (NameIs(name, "Path")) return Value::String(path_.string());
  if (NameIs(name, "Size")) {
    const std::uintmax_t size = fs::file_size(path_, error);
    // The file may have been deleted since the object was made; that surfaces here as
    // kFileNotFound.
    if (error) RaiseFileError(error);
    return Value::Integer(static_cast<std::int64_t>(size));
  }
  if (NameIs(name, "DateLastModified")) return Value::Date(FileTimeDays(path_));
  if (NameIs(name, "ParentFolder")) return Value::Object(std::make_shared<FolderObject>(path_.parent_path()));
  if (NameIs(name, "Type")) {
    const std::string extension = ExtensionOf(path_.string());
    return Value::String(extension.empty() ? "File" : platform::AsciiLower(extension[0]) == 0 ? "File" : Lowered(extension) + " File");
  }
  return Object::Get(name, arguments);
}

// The whole file as text, for a reading stream. The checks run from the most specific error to the
// least: a missing file, then a folder, then a file that does not open.
std::string ReadWhole(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) Raise(kFileNotFound);
  // Asked outright, because opening a directory as a stream can succeed on some systems and fail
  // only at the first read.
  if (fs::is_directory(path, error)) Raise(kPermissionDenied);
  // Binary mode keeps the line ends as they are in the file; TextStreamObject sorts them out
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) Raise(kPermissionDenied);
  // The length is checked before the contents are read into memory, not after.
  const std::uintmax_t size = fs::file_size(path, error);
  if (!error) CheckTextLength(size);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Raise(kPermissionDenied);
  // A text file written with a byte-order mark: UTF-16 as Windows writes
  // it is read into text; UTF-8's mark is dropped.
  if (contents.starts_with("\xEF\xBB\xBF")) contents.erase(0, 3);
  if (contents.size() >= 2 && static_cast<unsigned char>(contents[0]) == 0xFF &&
      static_cast<unsigned char>(contents[1]) == 0xFE) {
    std::string text;
    // Starts behind the two bytes of the mark and takes two bytes at a time; an odd byte at the
    // end is dropped.
    for (std::size_t i = 2; i + 1 < contents.size(); i += 2) {
      // The low byte comes first: the bytes 0x41 0x00 give 0x0041, the letter "A".
      std::uint32_t unit = static_cast<unsigned char>(contents[i]) | (static_cast<unsigned char>(contents[i + 1]) << 8);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < contents.size()) {
        const std::uint32_t low =
            static_cast<unsigned char>(contents[i + 2]) | (static_cast<unsigned char>(contents[i + 3]) << 8);
        // Characters beyond 0xFFFF come as two units of ten payload bits each. 0xD83D and 0xDE00
        // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        // Passes the second unit of the pair; the loop's own step passes the first.
        i += 2;
      }
      text += FromCodePoint(unit);
    }
    contents = std::move(text);
  }
  return contents;
}

// Opens a file for OpenTextFile and CreateTextFile, creating it when it is missing. `append` keeps
// what the file holds, otherwise it is emptied; `must_be_new` refuses a path that already exists.
ObjectRef OpenForWriting(const fs::path& path, bool append, bool must_be_new) {
  std::error_code error;
  if (must_be_new && fs::exists(path, error)) Raise(kFileExists);
  // Checked before opening, so that a missing folder raises kPathNotFound and not the
  // kPermissionDenied of a failed open. A bare file name has an empty parent, for which the
  // current folder stands in.
  if (!fs::exists(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error)) Raise(kPathNotFound);
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!*file) Raise(kPermissionDenied);
  return TextStreamObject::ForWriting(std::move(file));
}

// The members that touch the disk map their path with HostPath; the name functions take the
// script's text as it is, so they work on Windows paths that do not exist on this system.
class FileSystemObject final : public Object {
 public:
  std::string TypeName() const override { return "FileSystemObject"; }

  Value Get(std::string_view name, std::vector<Value>& a) override {
    std::error_code error;
    // Raises for a Windows path that has no place here, so even FileExists can fail this way. Call
    // it after CheckArguments, which reports a missing argument as a script error before at()
    // could throw.
    const auto path = [&](std::size_t i) { return fs::path(HostPath(a.at(i).ToText())); };
    if (NameIs(name, "FileExists") || NameIs(name, "FolderExists")) {
      CheckArguments(a, 1, 1);
      const fs::path target = path(0);
      return Value::Bool(NameIs(name, "FileExists") ? fs::is_regular_file(target, error)
                                                     : fs::is_directory(target, error));
    }
    if (NameIs(name, "GetFile")) {
      CheckArguments(a, 1, 1);
      const fs::path target = path(0);
      if (!fs::is_regular_file(target, error)) Raise(kFileNotFound);
      // Made absolute so that the object goes on naming the same file if the current directory
      // changes.
      return Value::Object(std::make_shared<FileObject>(fs::absolute(target, error)));
    }
    if (NameIs(name, "GetFolder")) {
      CheckArguments(a, 1, 1);
      const fs::path target = path(0);
      if (!fs::is_directory(target, error)) Raise(kPathNotFound);
      return Value::Object(std::make_shared<FolderObject>(fs::absolute(target, error)));
    }
    if (NameIs(name, "GetSpecialFolder")) {
      CheckArguments(a, 1, 1);
      // 2 is the temporary folder; Windows' own folders have no counterpart.
      if (a[0].ToLong() != 2) Raise(kInvalidProcedureCall);
      return Value::Object(std::make_shared<FolderObject>(fs::temp_directory_path(error)));
    }
    if (NameIs(name, "OpenTextFile")) {
      CheckArguments(a, 1, 4);
      const int mode = Given(a, 1) ? a[1].ToLong() : kForReading;
      const bool create = Given(a, 2) && a[2].ToBool();
      const fs::path target = path(0);
      if (mode == kForReading) return Value::Object(TextStreamObject::ForReading(ReadWhole(target)));
      if (mode != kForWriting && mode != kForAppending) Raise(kInvalidProcedureCall);
      // OpenForWriting would create the file, so the refusal has to come first: a missing file is
      // created only when the third argument is True.
      if (!create && !fs::exists(target, error)) Raise(kFileNotFound);
      return Value::Object(OpenForWriting(target, mode == kForAppending, false));
    }
    if (NameIs(name, "CreateTextFile")) {
      CheckArguments(a, 1, 3);
      // Overwriting is the default; only an explicit False makes an existing file an error.
      const bool overwrite = !Given(a, 1) || a[1].ToBool();
      return Value::Object(OpenForWriting(path(0), false, !overwrite));
    }
    if (NameIs(name, "DeleteFile")) {
      CheckArguments(a, 1, 2);
      const fs::path target = path(0);
      if (!fs::is_regular_file(target, error)) Raise(kFileNotFound);
      // remove returns false without an error when the file was already gone, for instance deleted
      // since the check above, so both results are tested.
      if (!fs::remove(target, error) || error) RaiseFileError(error);
      return {};
    }
    if (NameIs(name, "CopyFile") || NameIs(name, "MoveFile")) {
      const bool copy = NameIs(name, "CopyFile");
      // Only CopyFile has a third argument, the overwrite flag.
      CheckArguments(a, 2, copy ? 3 : 2);
      const fs::path from = path(0);
      fs::path to = path(1);
      if (!fs::is_regular_file(from, error)) Raise(kFileNotFound);
      const std::string written = a[1].ToText();
      // A target that is a folder, or is written with a separator at its end, takes the file's own
      // name: "a.txt" to "out/" becomes "out/a.txt". The script's text is examined for this, as it
      // was before mapping.
      if (fs::is_directory(to, error) || (!written.empty() && IsSeparator(written.back()))) to /= from.filename();
      const bool overwrite = !copy ? false : (!Given(a, 2) || a[2].ToBool());
      // A move never replaces a file, a copy does unless told False. The test is needed because
      // rename replaces an existing file without a word on POSIX systems.
      if (fs::exists(to, error) && !overwrite) Raise(kFileExists);
      if (copy) {
        // An overwrite that the script did not allow has already been raised above, so the option
        // can be fixed here.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      } else {
        fs::rename(from, to, error);
      }
      if (error) RaiseFileError(error);
      return {};
    }
    if (NameIs(name, "CreateFolder")) {
      CheckArguments(a, 1, 1);
      const fs::path target = path(0);
      // Any entry of that name counts, a file as well as a folder.
      if (fs::exists(target, error)) Raise(kFileExists);
      if (!fs::create_directory(target, error)) RaiseFileError(error, kPathNotFound);
      return Value::Object(std::make_shared<FolderObject>(fs::absolute(target, error)));
    }
    if (NameIs(name, "BuildPath")) {
      CheckArguments(a, 2, 2);
      return Value::String(BuildPath(a[0].ToText(), a[1].ToText()));
    }
    if (NameIs(name, "GetFileName")) {
      CheckArguments(a, 1, 1);
      return Value::String(FileNameOf(a[0].ToText()));
    }
    if (NameIs(name, "GetBaseName")) {
      CheckArguments(a, 1, 1);
      return Value::String(BaseNameOf(a[0].ToText()));
    }
    if (NameIs(name, "GetExtensionName")) {
      CheckArguments(a, 1, 1);
      return Value::String(ExtensionOf(a[0].ToText()));
    }
    if (NameIs(name, "GetParentFolderName")) {
      CheckArguments(a, 1, 1);
      return Value::String(ParentOf(a[0].ToText()));
    }
    if (NameIs(name, "GetAbsolutePathName")) {
      CheckArguments(a, 1, 1);
      // "." and ".." are resolved in the text alone, so the path need not exist and symbolic links
      // are not followed.
      return Value::String(fs::absolute(path(0), error).lexically_normal().string());
    }
    if (NameIs(name, "GetTempName")) {
      CheckArguments(a, 0, 0);
      // Seeded once per process, so repeated calls draw on from one sequence.
      static std::mt19937 generator(static_cast<std::uint32_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()));
      char buffer[16];
      // Twenty random bits as five hexadecimal digits, for example "rad0A3F2.tmp", which fits the
      // buffer with room to spare. It is only a name; no file is created.
      std::snprintf(buffer, sizeof buffer, "rad%05X.tmp", static_cast<unsigned>(generator() & 0xFFFFF));
      return Value::String(buffer);
    }
    return Object::Get(name, a);
  }
};

// Scripting.Dictionary: keys are compared as the language compares them
// (binary, or text with CompareMode 1).
class DictionaryObject final : public Object {
 public:
  std::string TypeName() const override { return "Dictionary"; }

  Value Get(std::string_view name, std::vector<Value>& a) override {
    if (NameIs(name, "Add")) {
      CheckArguments(a, 2, 2);
      // Find returns the number of entries for a key that is not there, and the other members test
      // for the same value.
      if (Find(a[0]) != entries_.size()) throw framework::AutomationError(0x800A01C9, "This key is already associated with an element of this collection");
      // New entries go to the end, so Keys, Items and For Each show them in the order they were
      // added.
      entries_.emplace_back(a[0], a[1]);
      return {};
    }
    if (NameIs(name, "Exists")) {
      CheckArguments(a, 1, 1);
      return Value::Bool(Find(a[0]) != entries_.size());
    }
    // Reading Item is the same as d(key), so it too adds a key that is missing; a script that only
    // wants to ask uses Exists.
    if (NameIs(name, "Item")) return Default(a);
    if (NameIs(name, "Count")) return Value::Long(static_cast<std::int32_t>(entries_.size()));
    if (NameIs(name, "Keys") || NameIs(name, "Items")) {
      auto array = std::make_shared<Array>();
      // The array stores its highest index, not its length: three entries give 2, and an empty
      // dictionary gives -1.
      array->upper.push_back(static_cast<std::int32_t>(entries_.size()) - 1);
      for (const auto& [key, item] : entries_) array->elements.push_back(NameIs(name, "Keys") ? key : item);
      return Value::MakeArray(std::move(array));
    }
    if (NameIs(name, "Remove")) {
      CheckArguments(a, 1, 1);
      const std::size_t at = Find(a[0]);
      if (at == entries_.size()) throw framework::AutomationError(0x800A8003, "Element not found");
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
      return {};
    }
    if (NameIs(name, "RemoveAll")) {
      entries_.clear();
      return {};
    }
    if (NameIs(name, "CompareMode")) return Value::Long(text_ ? 1 : 0);
    return Object::Get(name, a);
  }

  void Put(std::string_view name, std::vector<Value>& a, const Value& value) override {
    if (NameIs(name, "CompareMode")) {
      text_ = value.ToLong() == 1;
      return;
    }
    // An empty name is the assignment d(key) = value, which sets the same thing as Item.
    if (NameIs(name, "Item") || name.empty()) {
      CheckArguments(a, 1, 1);
      const std::size_t at = Find(a[0]);
      if (at == entries_.size()) {
        entries_.emplace_back(a[0], value);
      } else {
        // Replacing the item leaves the entry at its place in the order.
        entries_[at].second = value;
      }
      return;
    }
    if (NameIs(name, "Key")) {
      CheckArguments(a, 1, 1);
      const std::size_t at = Find(a[0]);
      if (at == entries_.size()) throw framework::AutomationError(0x800A8003, "Element not found");
      // Only the key changes; the item and its place in the order stay.
      entries_[at].first = value;
      return;
    }
    Object::Put(name, a, value);
  }

  // d(key): the item, added empty when the key is new, as the class does.
  Value Default(std::vector<Value>& a) override {
    CheckArguments(a, 1, 1);
    const std::size_t at = Find(a[0]);
    if (at == entries_.size()) {
      entries_.emplace_back(a[0], Value());
      return {};
    }
    return entries_[at].second;
  }

  // For Each over a dictionary runs through its keys, not its items.
  std::vector<Value> Elements() override {
    std::vector<Value> keys;
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
  }

 private:
  // Searches from the front, one entry after another, so the cost of a lookup grows with the
  // number of entries. The kinds of key are told apart before any conversion, in the order
  // objects, types, strings, Null, numbers.
  std::size_t Find(const Value& key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Value& have = entries_[i].first;
      // Objects are the same key only when they are the same object; an object and a plain value
      // never match, and neither is converted to find out.
      if (have.is_object() || key.is_object()) {
        if (have.is_object() && key.is_object() && have.AsObject() == key.AsObject()) return i;
        continue;
      }
      // Types must agree, except that all numbers are compared by value: 1 and 1.0 are one key, 1
      // and "1" are two.
      if (have.type() != key.type() && !(have.is_number() && key.is_number())) continue;
      if (have.is_string()) {
        if (text_ ? Lowered(have.ToText()) == Lowered(key.ToText()) : have.ToText() == key.ToText()) return i;
      } else if (have.is_null() || key.is_null()) {
        if (have.is_null() && key.is_null()) return i;
      } else if (have.ToDouble() == key.ToDouble()) {
        return i;
      }
    }
    return entries_.size();
  }

  std::vector<std::pair<Value, Value>> entries_;
  bool text_ = false;
};

// WshShell.Environment(...): the process's environment by name.
class EnvironmentObject final : public Object {
 public:
  std::string TypeName() const override { return "IWshEnvironment_Class"; }
  Value Get(std::string_view name, std::vector<Value>& a) override {
    if (NameIs(name, "Item")) return Default(a);
    return Object::Get(name, a);
  }
  Value Default(std::vector<Value>& a) override {
    CheckArguments(a, 1, 1);
    const char* value = std::getenv(a[0].ToText().c_str());
    // A variable that is not set reads as an empty string and raises nothing.
    return Value::String(value != nullptr ? value : "");
  }
};

class ShellObject final : public Object {
 public:
  std::string TypeName() const override { return "IWshShell3"; }
  Value Get(std::string_view name, std::vector<Value>& a) override {
    if (NameIs(name, "ExpandEnvironmentStrings")) {
      CheckArguments(a, 1, 1);
      return Value::String(Expand(a[0].ToText()));
    }
    if (NameIs(name, "Environment")) {
      CheckArguments(a, 0, 1);
      // One environment on this system: the process's, whichever is named.
      if (Given(a, 0)) {
        const std::string kind = Lowered(a[0].ToText());
        if (kind != "process" && kind != "system" && kind != "user" && kind != "volatile") Raise(kInvalidProcedureCall);
      }
      return Value::Object(std::make_shared<EnvironmentObject>());
    }
    if (NameIs(name, "CurrentDirectory")) {
      std::error_code error;
      // When the current directory cannot be determined the result is an empty string.
      return Value::String(fs::current_path(error).string());
    }
    return Object::Get(name, a);
  }

 private:
  // Replaces each %NAME% by the variable's value in one pass; a value put in is not searched for
  // further names. With HOME set to /root, "%HOME%/x" gives "/root/x".
  static std::string Expand(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
      const std::size_t open = text.find('%', at);
      if (open == std::string::npos) break;
      const std::size_t close = text.find('%', open + 1);
      if (close == std::string::npos) break;
      const std::string name = text.substr(open + 1, close - open - 1);
      // "%%" encloses an empty name, which is treated like an unset one.
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      out.append(text, at, open - at);
      if (value != nullptr) {
        out += value;
        at = close + 1;
      } else {
        // An unset name stays as written, "%" marks and all.
        out.append(text, open, close - open);
        // The closing mark stays unread, because it may open the next name: with NO unset and HOME
        // set to /root, "%NO%HOME%" gives "%NO/root".
        at = close;
      }
    }
    // The rest of the text, including a last "%" that has no partner.
    out.append(text, at, std::string::npos);
    return out;
  }
};

// The arguments of the form "/name:value", in the order of the command line. The list is fixed at
// construction, which keeps the pointers that Find returns valid.
class NamedArguments final : public Object {
 public:
  explicit NamedArguments(std::vector<std::pair<std::string, std::string>> named) : named_(std::move(named)) {}
  std::string TypeName() const override { return "IWshNamed_Class"; }
  Value Get(std::string_view name, std::vector<Value>& a) override {
    if (NameIs(name, "Count") || NameIs(name, "Length")) return Value::Long(static_cast<std::int32_t>(named_.size()));
    if (NameIs(name, "Exists")) {
      CheckArguments(a, 1, 1);
      return Value::Bool(Find(a[0].ToText()) != nullptr);
    }
    if (NameIs(name, "Item")) return Default(a);
    return Object::Get(name, a);
  }
  Value Default(std::vector<Value>& a) override {
    CheckArguments(a, 1, 1);
    const std::string* value = Find(a[0].ToText());
    // A name that was not given yields Empty, so a script can test for it without an error; Exists
    // tells it apart from a name given without a value, which is an empty string.
    return value != nullptr ? Value::String(*value) : Value();
  }
  // For Each gives the names; the script gets each value through Item.
  std::vector<Value> Elements() override {
    std::vector<Value> names;
    for (const auto& entry : named_) names.push_back(Value::String(entry.first));
    return names;
  }

 private:
  // Ignores the letter case of names. When a name was given twice, the first one counts.
  const std::string* Find(const std::string& name) const {
    for (const auto& entry : named_) {
      if (platform::EqualsIgnoringAsciiCase(entry.first, name)) return &entry.second;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> named_;
};

// The list itself holds every argument as it was written, while Named and Unnamed split the same
// arguments between them.
class ArgumentsObject final : public ListObject {
 public:
  explicit ArgumentsObject(const std::vector<std::string>& arguments)
      : ListObject("IArguments2", ToValues(arguments)) {
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<Value> unnamed;
    for (const std::string& argument : arguments) {
      // "/name:value" and "/name" are named, as the Windows host reads them.
      if (argument.size() > 1 && argument[0] == '/') {
        // The first colon divides, so a value may contain more of them: "/to:a:b" is "to" with
        // "a:b", and "/v" is "v" with an empty value. A lone "/" is unnamed.
        const std::size_t colon = argument.find(':');
        named.emplace_back(argument.substr(1, colon == std::string::npos ? std::string::npos : colon - 1),
                           colon == std::string::npos ? std::string() : argument.substr(colon + 1));
      } else {
        unnamed.push_back(Value::String(argument));
      }
    }
    named_ = std::make_shared<NamedArguments>(std::move(named));
    unnamed_ = std::make_shared<ListObject>("IWshUnnamed_Class", std::move(unnamed));
  }
  Value Get(std::string_view name, std::vector<Value>& a) override {
    // Named("to") is short for Named.Item("to"); without an argument the script gets the list.
    if (NameIs(name, "Named")) return a.empty() ? Value::Object(named_) : named_->Default(a);
    if (NameIs(name, "Unnamed")) return a.empty() ? Value::Object(unnamed_) : unnamed_->Default(a);
    return ListObject::Get(name, a);
  }

 private:
  static std::vector<Value> ToValues(const std::vector<std::string>& arguments) {
    std::vector<Value> values;
    for (const std::string& argument : arguments) values.push_back(Value::String(argument));
    return values;
  }
  ObjectRef named_;
  ObjectRef unnamed_;
};

}  // namespace

// Turns a path of a script into one this system can open. With KORVEX_DRIVE_C set to /srv/,
// "C:\mail\a.txt" becomes "/srv/mail/a.txt"; "a\b" becomes "a/b"; a path with neither a drive nor
// a backslash is returned as it is.
std::string HostPath(const std::string& path) {
  // The first character must be a backslash, so "\\server\share" is refused while "//x", an
  // ordinary path here, goes through.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[0] == '\\') {
    RaiseWindowsPath(path, "a Windows share, which this system cannot reach");
  }
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') {
    // Upper case, so that "c:" and "C:" look up the same variable.
    const char drive = static_cast<char>(path[0] >= 'a' ? path[0] - 'a' + 'A' : path[0]);
    const std::string variable = std::string("KORVEX_DRIVE_") + drive;
    const char* root = std::getenv(variable.c_str());
    // A variable that is set but empty counts as not set.
    if (root == nullptr || *root == '\0') {
      RaiseWindowsPath(path, std::string("a Windows drive path; set ") + variable +
                                 " to the directory that stands for drive " + drive + ":");
    }
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // This system has no current folder per drive, so "C:a" is taken from the drive's directory,
    // just like "C:\a".
    if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
    return base + rest;
  }
  if (path.find('\\') == std::string::npos) return path;
  std::string mapped = path;
  std::replace(mapped.begin(), mapped.end(), '\\', '/');
  return mapped;
}

// arguments_ is built from identity_, which must therefore be declared before it, since members
// are initialised in the order of declaration. The two stream objects borrow `out` and `err`, so
// both must outlive this object.
WScriptObject::WScriptObject(Evaluator& evaluator, ScriptIdentity identity, std::ostream& out, std::ostream& err)
    : evaluator_(evaluator),
      identity_(std::move(identity)),
      out_(out),
      err_(err),
      arguments_(std::make_shared<ArgumentsObject>(identity_.arguments)),
      stdout_(TextStreamObject::ForStream(out)),
      stderr_(TextStreamObject::ForStream(err)) {}

Value WScriptObject::Get(std::string_view name, std::vector<Value>& a) {
  if (NameIs(name, "Echo")) {
    std::string line;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) line += ' ';
      // The host prints a Boolean as its number and Null as "null".
      if (a[i].is_null()) {
        line += "null";
      } else if (a[i].is_bool()) {
        line += a[i].ToBool() ? "-1" : "0";
      } else {
        line += a[i].ToText();
      }
    }
    // Ends the line and flushes, so that the output appears at once and keeps its order relative
    // to what goes to StdErr.
    out_ << line << std::endl;
    return {};
  }
  if (NameIs(name, "Quit")) {
    CheckArguments(a, 0, 1);
    // Thrown so that it leaves loops and procedures at any depth. QuitRequest is not an
    // AutomationError, so handlers for script errors do not match it. Without an argument the
    // status is 0.
    throw QuitRequest{Given(a, 0) ? static_cast<int>(a[0].ToLong()) : 0};
  }
  if (NameIs(name, "Arguments")) {
    // WScript.Arguments gives the list, WScript.Arguments(0) directly one of its items.
    if (a.empty()) return Value::Object(arguments_);
    return arguments_->Default(a);
  }
  if (NameIs(name, "ScriptName")) return Value::String(identity_.name);
  if (NameIs(name, "ScriptFullName")) return Value::String(identity_.full_name);
  if (NameIs(name, "Name")) return Value::String("Windows Script Host");
  if (NameIs(name, "Version")) return Value::String("5.8");
  if (NameIs(name, "BuildVersion")) return Value::Long(0);
  if (NameIs(name, "Interactive")) return Value::Bool(false);
  if (NameIs(name, "FullName") || NameIs(name, "Path")) {
    std::error_code error;
    // The link to the running program exists on Linux; where it cannot be read, both members give
    // an empty string.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return Value::String(NameIs(name, "Path") ? self.parent_path().string() : self.string());
  }
  if (NameIs(name, "StdOut")) return Value::Object(stdout_);
  if (NameIs(name, "StdErr")) return Value::Object(stderr_);
  if (NameIs(name, "Sleep")) {
    CheckArguments(a, 1, 1);
    evaluator_.Sleep(a[0].ToInteger());
    return {};
  }
  if (NameIs(name, "CreateObject")) {
    CheckArguments(a, 1, 2);
    return evaluator_.CreateObject(a[0].ToText(), Given(a, 1) ? a[1].ToText() : std::string());
  }
  if (NameIs(name, "GetObject")) {
    CheckArguments(a, 1, 3);
    return evaluator_.GetObject(a[0].ToText(), Given(a, 1) ? a[1].ToText() : std::string());
  }
  if (NameIs(name, "DisconnectObject")) return {};
  return Object::Get(name, a);
}

void WScriptObject::Put(std::string_view name, std::vector<Value>& arguments, const Value& value) {
  // Accepted and ignored, so that scripts which set them go on; Interactive keeps reading as
  // False.
  if (NameIs(name, "Interactive") || NameIs(name, "Timeout")) return;
  Object::Put(name, arguments, value);
}

Value WScriptObject::Default(std::vector<Value>& arguments) {
  CheckArguments(arguments, 0, 0);
  return Value::String("Windows Script Host");
}

// Creates a new object at each call, so two dictionaries share nothing. The progid is matched
// without regard to letter case, and one not listed here gives a null reference, which the caller
// has to check for.
ObjectRef CreateHostObject(const std::string& progid) {
  const std::string id = Lowered(progid);
  if (id == "scripting.filesystemobject") return std::make_shared<FileSystemObject>();
  if (id == "scripting.dictionary") return std::make_shared<DictionaryObject>();
  if (id == "wscript.shell") return std::make_shared<ShellObject>();
  return nullptr;
}

}  // namespace korvex::cli::script
