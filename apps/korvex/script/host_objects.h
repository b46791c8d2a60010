#pragma once
// The objects that the script host gives a script beside the control:
// WScript with its Arguments and standard streams, and the subsets of
// Scripting.FileSystemObject, Scripting.Dictionary and WScript.Shell that
// mail scripts use to find their attachments, keep their logs and read a
// password from the environment or a file.
//
// Windows paths. A path that a script hands these objects or the control's
// AddAttachment is used as it stands unless it is a Windows path:
//   - "C:\Reports\x.pdf" (a drive letter): the drive is the directory that
//     the environment variable KORVEX_DRIVE_C names (KORVEX_DRIVE_D for D:,
//     and so on), and the rest is taken below it with "\" read as "/";
//     without that variable the path is refused with error 76, "Path not
//     found", naming the variable to set;
//   - "\\server\share\...": refused the same way, there is no share to
//     reach;
//   - "reports\x.pdf": relative, "\" read as "/".

#include <iosfwd>
#include <string>
#include <vector>

#include "korvex/script/object.h"

namespace korvex::cli::script {

class Evaluator;

// The POSIX path for a script's path, by the rule above. Raises
// kPathNotFound for a drive path without its variable and for a share.
std::string HostPath(const std::string& path);

struct ScriptIdentity {
  std::string name;       // ScriptName: the file's name
  std::string full_name;  // ScriptFullName: its absolute path
  std::vector<std::string> arguments;
};

class WScriptObject final : public Object {
 public:
  WScriptObject(Evaluator& evaluator, ScriptIdentity identity, std::ostream& out, std::ostream& err);
  std::string TypeName() const override { return "IHost_Class"; }
  Value Get(std::string_view name, std::vector<Value>& arguments) override;
  void Put(std::string_view name, std::vector<Value>& arguments, const Value& value) override;
  // WScript where a value is wanted: its Name.
  Value Default(std::vector<Value>& arguments) override;

 private:
  Evaluator& evaluator_;
  ScriptIdentity identity_;
  std::ostream& out_;
  std::ostream& err_;
  ObjectRef arguments_;
  ObjectRef stdout_;
  ObjectRef stderr_;
};

// The host's own classes by ProgID, or null for one it does not have.
ObjectRef CreateHostObject(const std::string& progid);

}  // namespace korvex::cli::script
