// The engine gate: what every launch of the engine passes, a Start's and
// each restart's alike.
//
// The Manager is given one gate when it is made and asks it twice per
// launch: Approve names the file the launch runs (resolved once, here, and
// never again for that launch), and Spawn starts that file and hands the
// process back running only once it passes what the gate checks of a
// running engine. What the rules are is the gate's business (the helper's
// is internal/access/engines.h); the Manager only keeps to the answers.
//
// An ApprovedEngine can be made only by a gate, so the Manager launches
// nothing that no gate approved. Gates are shared, immutable and
// thread-safe: Approve and Spawn run on a request's thread or on the
// restart timer, without the Manager's lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/spawn.h"

namespace quorvel::process {

class EngineGate;

// A gate's yes for one launch: the path the client named, and the file the
// launch runs.
class ApprovedEngine {
 public:
  const std::string& named() const { return namedPath; }
  const std::string& file() const { return resolvedFile; }

 private:
  friend class EngineGate;
  ApprovedEngine(std::string named, std::string file)
      : namedPath(std::move(named)), resolvedFile(std::move(file)) {}
  std::string namedPath;
  std::string resolvedFile;
};

class EngineGate {
 public:
  virtual ~EngineGate() = default;

  // The file a launch of the engine the client named runs, or why none may
  // run (an error with IsDenied(), whose text the caller passes on).
  virtual base::Result<ApprovedEngine> Approve(
      const std::string& named) const = 0;

  // Starts the process of request (whose program is engine.file()) and
  // returns its PID once it runs; a process that fails the gate's check of
  // what runs is killed and reaped first, and the answer is the refusal
  // (IsDenied()).
  virtual base::Result<pid_t> Spawn(
      const ApprovedEngine& engine,
      const platform::SpawnRequest& request) const = 0;

 protected:
  // The only way to say yes.
  static ApprovedEngine approve(std::string named, std::string file) {
    return ApprovedEngine(std::move(named), std::move(file));
  }
};

// The gate of a build that restricts nothing: the path as named, spawned
// as it is (platform::Spawn). The Manager's default.
std::shared_ptr<const EngineGate> OpenEngineGate();

}  // namespace quorvel::process
