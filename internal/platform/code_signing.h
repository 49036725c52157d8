// Code signatures: who signed the helper, the process at the other end of a
// connection, and an engine about to run.
//
// The questions go to a CodeSigning backend. On macOS the system's
// (LoadSystemCodeSigning) answers them from the Security framework, loaded
// with CoreFoundation when it is made; elsewhere no system backend exists,
// and the tests use a stand-in with the same interface
// (internal/testing/fake_code_signing.h). What to conclude from the answers
// (which requirement, who is admitted, which engine may run) is decided
// outside this layer, by plain functions the tests here run.
//
// Every failure of the backend (a framework that cannot be loaded, a call
// that fails) comes back as an Error, and callers treat it as a refusal.
// Once made, a backend is safe to use from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace quorvel::platform {

// A process's audit token: the kernel's eight 32-bit words naming a process
// incarnation and its credentials.
struct AuditToken {
  std::array<uint32_t, 8> val{};
};
// The words that name the incarnation: the process ID (val[5]) and its
// version, which every exec of the process changes (val[7]).
inline int64_t TokenPid(const AuditToken& t) { return t.val[5]; }
inline int64_t TokenPidVersion(const AuditToken& t) { return t.val[7]; }
inline bool SameIncarnation(const AuditToken& a, const AuditToken& b) {
  return TokenPid(a) == TokenPid(b) && TokenPidVersion(a) == TokenPidVersion(b);
}

// An object of the backend's (a code or a compiled requirement), released
// with its last holder; opaque to everyone else.
using CodeObject = std::shared_ptr<const void>;

// What a check of code against a requirement found. The dynamic members
// describe a running process and stay false for a file.
struct CodeCheck {
  // The code carries a signature at all (unsigned code has none).
  bool signedCode = false;
  // The signature is valid and satisfies the requirement.
  bool satisfies = false;
  // The running process's state: its signature still valid, the kernel set
  // to kill it should its pages ever be found invalid, debugged now or
  // before (and so let run with pages that may not match its signature),
  // and signed with the hardened runtime.
  bool valid = false;
  bool killOnInvalid = false;
  bool debugged = false;
  bool hardenedRuntime = false;
  // Entitlements that let other code into the process: library validation
  // turned off, DYLD_ environment variables honoured.
  bool disablesLibraryValidation = false;
  bool allowsDyldEnvironment = false;
  // The signature carries entitlements that could not be read: the two
  // above are then unknown, and callers refuse.
  bool entitlementsUnknown = false;
  // Who signed it: the team identifier its certificate names (empty when
  // none), and whether it is signed ad hoc (no certificate at all).
  std::string teamId = {};
  bool adHoc = false;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;

  // The helper's own code, and the team identifier it is signed with (empty
  // when it has none: unsigned or ad hoc).
  struct Self {
    std::string teamId;
    CodeObject code;
  };
  virtual base::Result<Self> CopySelf() = 0;

  // A requirement compiled from its text; an error when it does not
  // compile.
  virtual base::Result<CodeObject> CompileRequirement(
      const std::string& text) = 0;

  // The audit token of the process that last used the peer's end of the
  // connected socket fd, as the kernel answers now.
  virtual base::Result<AuditToken> PeerToken(int fd) = 0;

  // The code of the process a token names (by the token, never by its
  // process ID, which another process may have taken since).
  virtual base::Result<CodeObject> CodeOfToken(const AuditToken& token) = 0;

  // The code of our own child pid, not yet reaped (so its process ID
  // cannot have been taken by another process).
  virtual base::Result<CodeObject> CodeOfChild(pid_t pid) = 0;

  // Checks running code against requirement, without network access, and
  // reads its dynamic state. A code that fails the requirement is an answer
  // (satisfies false), not an error.
  virtual base::Result<CodeCheck> CheckCode(const CodeObject& code,
                                            const CodeObject& requirement) = 0;

  // Sets the kernel's kill flag on our own child pid, stopped and not yet
  // reaped: from then on the kernel kills it should any of its pages ever
  // be found invalid. Needs root (for any process but our own).
  virtual base::Error MarkKill(pid_t pid) = 0;

  // Checks the file at path (an executable, or a bundle with everything
  // nested in it) against requirement: strictly, every architecture, no
  // symbolic link leading out of a bundle, without network access.
  virtual base::Result<CodeCheck> CheckFile(const std::string& path,
                                            const CodeObject& requirement) = 0;
};

// Whether this system checks code signatures at all (macOS).
extern const bool kCodeSignaturesChecked;

// The system's backend. On macOS: Security and CoreFoundation loaded now.
// Call it on the main thread before any other thread exists and before any
// fork (CoreFoundation takes the thread that loads it for its main thread).
// Elsewhere, or when a framework or one of its functions cannot be loaded:
// an error that names what is missing.
base::Result<std::unique_ptr<CodeSigning>> LoadSystemCodeSigning();

}  // namespace quorvel::platform
