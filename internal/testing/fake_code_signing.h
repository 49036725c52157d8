// A stand-in for the system's code-signing backend, for tests on any
// system: a table of peers, tokens and verdicts that a test sets and
// changes while the server runs.
//
// A peer is told by the name its socket was bound to before it connected
// (ConnectNamed): PeerToken reads the server side's peer address. Its
// current token and check answer for it; a test changes them at any time.
// The engine's checks (CodeOfChild, CheckFile) answer from a queue of
// verdicts and a table of files, passing whatever they do not name.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/notification.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/fd.h"
#include "internal/testing/users.h"

namespace quorvel::testing {

// What a check of code that satisfies every requirement answers.
platform::CodeCheck PassingCheck();

class FakeCodeSigning final : public platform::CodeSigning {
 public:
  struct Peer {
    platform::AuditToken token;
    platform::CodeCheck check = PassingCheck();
    // Every call about this peer fails (a framework call that fails).
    bool fails = false;
    // The first PeerToken of this peer waits for it: lets a test send bytes
    // before the server has read the token.
    std::shared_ptr<base::Notification> holdFirstToken;
  };

  // Sets (or replaces) the peer called name; its token's process ID and
  // version are pid and 1 unless set.
  void SetPeer(const std::string& name, Peer peer);
  // Changes the peer's token to that of another incarnation (the version
  // one more).
  void NewIncarnation(const std::string& name);
  void SetPeerCheck(const std::string& name, const platform::CodeCheck& c);

  // The helper's own signature: its team, and which requirement texts it
  // satisfies (by a part of their text).
  std::string selfTeam;
  std::vector<std::string> selfSatisfies;
  bool selfFails = false;
  // Requirement texts that do not compile (by a part of their text).
  std::vector<std::string> uncompilable;

  // The checks of the next engines, in order; a passing one when empty.
  void QueueEngineCheck(const platform::CodeCheck& c);
  // The check of the file at path; passing when unset.
  void SetFileCheck(const std::string& path, const platform::CodeCheck& c);
  // The process IDs of the engines checked so far.
  std::vector<pid_t> EnginesChecked();

  // What was done to each engine, in order: "mark" (MarkKill), "check"
  // (CheckCode of a child) and "resume" (through Resumer), each with the
  // engine's process ID.
  struct EngineEvent {
    std::string what;
    pid_t pid = 0;
    // For "check": whether the child led a session of its own then.
    bool ownSession = false;
    bool operator==(const EngineEvent&) const = default;
  };
  std::vector<EngineEvent> EngineEvents();
  // A resume of a stopped child that records "resume" and then lets it run
  // (platform::ResumeChild).
  std::function<base::Error(pid_t)> Resumer();
  // MarkKill fails (csops refused).
  bool markFails = false;

  base::Result<Self> CopySelf() override;
  base::Result<platform::CodeObject> CompileRequirement(
      const std::string& text) override;
  base::Result<platform::AuditToken> PeerToken(int fd) override;
  base::Result<platform::CodeObject> CodeOfToken(
      const platform::AuditToken& token) override;
  base::Result<platform::CodeObject> CodeOfChild(pid_t pid) override;
  base::Result<platform::CodeCheck> CheckCode(
      const platform::CodeObject& code,
      const platform::CodeObject& requirement) override;
  base::Result<platform::CodeCheck> CheckFile(
      const std::string& path,
      const platform::CodeObject& requirement) override;
  // Records "mark"; a marked child's check answers killOnInvalid.
  base::Error MarkKill(pid_t pid) override;

 private:
  struct Object;
  std::mutex mu;
  std::map<std::string, Peer> peers;
  std::deque<platform::CodeCheck> engineChecks;
  std::map<std::string, platform::CodeCheck> fileChecks;
  std::vector<pid_t> engines;
  std::vector<EngineEvent> events;
  std::set<pid_t> marked;
};

// A client socket bound to dir/name and connected to socketPath, so that
// FakeCodeSigning knows it as the peer called name; connected by a child
// running as `as` when given (the server then sees that user). Invalid on
// failure.
platform::UniqueFd ConnectNamed(const std::string& socketPath,
                                const std::string& dir, const std::string& name,
                                const OtherUser* as = nullptr);

}  // namespace quorvel::testing
