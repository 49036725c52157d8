#include "internal/platform/code_signing.h"

#include <cerrno>

namespace quorvel::platform {

#if defined(__APPLE__)
const bool kCodeSignaturesChecked = true;
#else
const bool kCodeSignaturesChecked = false;

// Only macOS checks code signatures; its backend is code_signing_apple.cc.
base::Result<std::unique_ptr<CodeSigning> > LoadSystemCodeSigning() {
  return base::Error::Msg("code signatures are checked only on macOS", ENOTSUP);
}
#endif

}  // namespace quorvel::platform
