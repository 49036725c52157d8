/*
 * Feeds a table of status numbers to ReadSignatureStatus and checks the verdict for each; rows
 * that expect kNoAnswer also go through SignatureStatusErrno. The rows cover both ends of the
 * range -67072 to -66990 and the numbers just outside it, since a status from elsewhere must not
 * count as a verdict on the code.
 */
#include "internal/platform/code_signing_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel::platform {
namespace {

// The statuses Security's code-signing calls return (CSCommon.h), read as
// the macOS backend reads them: only a signature that falls short is a
// verdict on the code; a question that could not be asked is no answer.
TEST(CodeSigningStatusTest, ReadsEachStatusAsItsVerdict) {
  using V = SignatureVerdict;
  struct {
    int32_t status;
    V want;
    // Compared only in kNoAnswer rows, where 0 means the status yields no errno. 100000 + EACCES
    // must give back EACCES, while 100256, an offset of 256, must give 0.
    int wantErrno;
    const char* what;
  } cases[] = {
      {0, V::kSatisfies, 0, "errSecSuccess"},
      {-67062, V::kUnsigned, 0, "errSecCSUnsigned"},
      {-67050, V::kFails, 0, "errSecCSReqFailed"},
      {-67061, V::kFails, 0, "errSecCSSignatureFailed"},
      {-67063, V::kFails, 0, "errSecCSGuestInvalid: the process went invalid"},
      {-67054, V::kFails, 0, "errSecCSBadResource"},
      {-67022, V::kFails, 0,
       "errSecCSUnsignedNestedCode: the bundle is signed"},
      {-67003, V::kFails, 0, "errSecCSInvalidSymlink"},
      {-66996, V::kFails, 0, "errSecCSSignatureUntrusted"},
      {-66990, V::kFails, 0, "errSecCSRemoteSignerFailed, the range's end"},
      {-67065, V::kNoAnswer, ESRCH, "errSecCSNoSuchCode: the process is gone"},
      {-67068, V::kNoAnswer, ENOENT, "errSecCSStaticCodeNotFound"},
      {-67070, V::kNoAnswer, 0, "errSecCSInvalidFlags"},
      {-67071, V::kNoAnswer, 0, "errSecCSInvalidObjectRef"},
      {-67072, V::kNoAnswer, 0, "errSecCSUnimplemented, the range's start"},
      {-67060, V::kNoAnswer, 0, "errSecCSSignatureNotVerifiable: unreadable"},
      {-67048, V::kNoAnswer, 0, "errSecCSInternalError"},
      {-67052, V::kNoAnswer, 0, "errSecCSReqInvalid"},
      {-67073, V::kNoAnswer, 0, "below the code-signing range"},
      {-66989, V::kNoAnswer, 0, "above it"},
      {-108, V::kNoAnswer, 0, "errSecAllocate"},
      {-50, V::kNoAnswer, 0, "errSecParam"},
      {100000 + EACCES, V::kNoAnswer, EACCES, "a system error in a status"},
      {100256, V::kNoAnswer, 0, "past the system errors' range"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it; c.what tells which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadSignatureStatus(c.status), c.want) << c.what;
    if (c.want == V::kNoAnswer) {
      EXPECT_EQ(SignatureStatusErrno(c.status), c.wantErrno) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform
