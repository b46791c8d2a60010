#pragma once
// How a file error that ends AddAttachment or SendMail reaches the host: as
// the automation error of the control facility for its kind.

#include <korvex/framework/automation/automation_error.h>
#include <korvex/platform/file.h>

namespace korvex {

framework::AutomationError AutomationErrorFromFileError(const platform::FileError& error);

}  // namespace korvex
