// The macOS code-signing backend: Security and CoreFoundation, loaded at
// run time.
#include "internal/platform/code_signing.h"

#include <cerrno>

namespace quorvel::platform {

base::Result<std::unique_ptr<CodeSigning>> LoadSystemCodeSigning() {
  return base::Error::Msg("code signing backend not built yet", ENOTSUP);
}

}  // namespace quorvel::platform
