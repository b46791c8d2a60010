#pragma once
// `korvex send`, from the options to a control ready to send: the body and
// the attachment files read and checked before the control is made, then
// the profile, the properties, the extra header lines and the staged
// attachments. Each raises Failure with the line and exit status the
// command ends with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <korvex/framework/automation/dispatch.h>
#include "korvex/host/control_host.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

// The control a send runs on; one that cannot be made is an internal failure.
void CreateControl(std::optional<ControlHost>& host);

// --body or --body-file, its line ends made CR LF; nothing when neither.
std::optional<std::string> ReadBody(const SendOptions& options);

// Every --attach names a regular file that can be opened for reading; its
// size, in the order given (0 when it cannot be told).
std::vector<std::uintmax_t> CheckAttachmentFiles(const SendOptions& options);

// The profile first, then every property that an option gives.
void FillControl(ControlHost& host, const SendOptions& options, const std::optional<std::string>& body);

// What only this host asks for; the control refuses the texts that may
// not go into a command when it is told to send, and names the property.
void CheckReadyToSend(framework::Dispatch& control);

void AddHeaders(framework::Dispatch& control, const SendOptions& options);

// Stages every --attach; `staging` names the one being staged meanwhile
// (for the progress bar), and nothing once all are.
void AddAttachments(ControlHost& host, const SendOptions& options, std::optional<std::size_t>& staging);

// What korvex always asks of a send, set just before it, after a profile
// was saved: what korvex always does is no property of the profile.
void SetSendFlags(framework::Dispatch& control, const SendOptions& options);

}  // namespace korvex::cli
