/*
 * Turns the kind of a file error into the automation error code and text for it; two kinds share
 * one answer.
 */
#include <korvex/control/file_errors.h>

namespace korvex {

framework::AutomationError AutomationErrorFromFileError(const platform::FileError& error) {
  switch (error.kind()) {
    case platform::FileErrorKind::kNotFound: return {framework::CTL_E_FILENOTFOUND, "File not found"};
    case platform::FileErrorKind::kAccessDenied:
    case platform::FileErrorKind::kSharingViolation: return {framework::CTL_E_PERMISSIONDENIED, "Permission denied"};
    case platform::FileErrorKind::kDiskFull: return {framework::CTL_E_DISKFULL, "Disk full"};
    // Leaves the switch for the general device error below, which also answers a value no case
    // names.
    case platform::FileErrorKind::kIo: break;
  }
  return {framework::CTL_E_DEVICEIOERROR, "Device I/O error"};
}

}  // namespace korvex
