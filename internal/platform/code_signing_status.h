// What a status from macOS's code-signing calls (an OSStatus) says about
// the code that was checked: the reading the macOS backend applies,
// portable so that the tests here run it with the values the system gives.
#pragma once

#include <cstdint>

namespace quorvel::platform {

// A check's answer. kFails covers every way signed code can fall short: a
// broken or untrusted signature, a modified resource or nested code, an
// invalidated running process, an unmet requirement. kNoAnswer means the
// question could not be asked or answered (no such process or file, a bad
// argument, an internal or system failure), which callers treat as an
// error.
enum class SignatureVerdict { kSatisfies, kUnsigned, kFails, kNoAnswer };

SignatureVerdict ReadSignatureStatus(int32_t status);

// The errno that an unanswered status stands for, so that callers can tell
// a process or file that is gone apart: ESRCH for a process that no longer
// exists as named, ENOENT for a path with no code, the system error a
// status carries, and 0 for the rest.
int SignatureStatusErrno(int32_t status);

}  // namespace quorvel::platform
