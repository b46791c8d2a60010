#pragma once
// What the reliability tests share: a control set up for a send to loopback,
// a private temporary directory for its staged files, source files, wait
// limits, and the measures that must end where they started (descriptors,
// staged files, resident memory).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/smtp/wait_limits.h>
#include "support/event_recorder.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace korvex::testing {

// Deterministic bytes: every value 0 to 255 appears, the rest pseudo-random.
std::string MixedBytes(std::size_t size, std::uint32_t seed);
// 7-bit text lines joined by CR LF.
std::string TextLines(std::size_t lines, std::uint32_t seed);

// Resident set size of this process in kB (VmRSS of /proc/self/status).
long ResidentKilobytes();

// Staged files of the control in `directory` (names beginning with "_kv").
std::size_t StagedFileCount(const std::filesystem::path& directory);

// The control's attachment list agrees with the staged files: ACount files
// exist, each listed path is one of them, none is left unlisted. Returns a
// description of the first disagreement, or the empty text.
std::string AttachmentListMismatch(const CKorvexCtrl& control, const std::filesystem::path& staging);

// A control with the sender, two recipients (To and Cc), subject and body
// set, sending to 127.0.0.1 at `port` with `limits`.
void ConfigureForLoopback(CKorvexCtrl& control, std::uint16_t port, const smtp::WaitLimits& limits);

// The Status codes (without Progress) of a send that succeeds with
// `attachments` attachments, To and Cc one recipient each.
std::vector<int> SuccessfulStepCodes(int attachments);

// True when `prefix` is where `whole` begins.
bool IsPrefix(const std::vector<int>& prefix, const std::vector<int>& whole);

// Run under valgrind, whose own memory counts in the resident size (its
// leak check does the counting there).
bool RunningUnderValgrind();

// Built with AddressSanitizer: freed memory is held in quarantine, so the
// resident size says nothing about leaks there (the sanitizer checks those).
constexpr bool kBuiltWithAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace korvex::testing
