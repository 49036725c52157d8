// The macOS code-signing backend: Security and CoreFoundation, loaded at
// run time.
#include <cerrno>

#include "internal/platform/code_signing.h"

namespace quorvel::platform {

base::Result<std::unique_ptr<CodeSigning>> LoadSystemCodeSigning() {
  return base::Error::Msg("code signing backend not built yet", ENOTSUP);
}

}  // namespace quorvel::platform
