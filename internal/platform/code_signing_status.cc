#include "internal/platform/code_signing_status.h"

#include <cerrno>

namespace quorvel::platform {
namespace {

// Code-signing statuses, from Security's
// OSX/libsecurity_codesigning/lib/CSCommon.h (the errSecCS enumeration):
// the range it assigns, and the members read here.
constexpr int32_t kFirstCodeSigningStatus = -67072;  // errSecCSUnimplemented
constexpr int32_t kLastCodeSigningStatus =
    -66990;  // errSecCSRemoteSignerFailed
constexpr int32_t kUnimplemented = -67072;
constexpr int32_t kInvalidObjectRef = -67071;
constexpr int32_t kInvalidFlags = -67070;
constexpr int32_t kObjectRequired = -67069;
constexpr int32_t kStaticCodeNotFound = -67068;
constexpr int32_t kUnsupportedGuestAttributes = -67067;
constexpr int32_t kInvalidAttributeValues = -67066;
constexpr int32_t kNoSuchCode = -67065;
constexpr int32_t kMultipleGuests = -67064;
constexpr int32_t kUnsigned = -67062;
constexpr int32_t kSignatureNotVerifiable = -67060;
constexpr int32_t kReqInvalid = -67052;
constexpr int32_t kReqUnsupported = -67051;
constexpr int32_t kInternalError = -67048;
constexpr int32_t kNotSupported = -67037;
constexpr int32_t kDBDenied = -67033;
constexpr int32_t kDBAccess = -67032;
constexpr int32_t kBadCallbackValue = -67020;
constexpr int32_t kHelperFailed = -67019;
constexpr int32_t kCancelled = -67006;

// A system error carried as a status: errno plus this base, up to the
// limit (Security's OSX/libsecurity_utilities/lib/errors.cpp,
// errSecErrnoBase and errSecErrnoLimit, read by MacOSError::unixError).
constexpr int32_t kErrnoBase = 100000;
constexpr int32_t kErrnoLimit = 100255;

}  // namespace

SignatureVerdict ReadSignatureStatus(int32_t status) {
  if (status == 0) return SignatureVerdict::kSatisfies;
  if (status == kUnsigned) return SignatureVerdict::kUnsigned;
  // Outside the code-signing range: memory, parameters, system errors.
  if (status < kFirstCodeSigningStatus || status > kLastCodeSigningStatus) {
    return SignatureVerdict::kNoAnswer;
  }
  switch (status) {
    case kUnimplemented:
    case kInvalidObjectRef:
    case kInvalidFlags:
    case kObjectRequired:
    case kStaticCodeNotFound:
    case kUnsupportedGuestAttributes:
    case kInvalidAttributeValues:
    case kNoSuchCode:
    case kMultipleGuests:
    case kSignatureNotVerifiable:
    case kReqInvalid:
    case kReqUnsupported:
    case kInternalError:
    case kNotSupported:
    case kDBDenied:
    case kDBAccess:
    case kBadCallbackValue:
    case kHelperFailed:
    case kCancelled:
      return SignatureVerdict::kNoAnswer;
    default:
      return SignatureVerdict::kFails;
  }
}

int SignatureStatusErrno(int32_t status) {
  if (status == kNoSuchCode) return ESRCH;
  if (status == kStaticCodeNotFound) return ENOENT;
  if (status >= kErrnoBase && status <= kErrnoLimit) {
    return status - kErrnoBase;
  }
  return 0;
}

}  // namespace quorvel::platform
