// ConnectionLimits: how many client connections the server holds at once,
// in all and per user.
//
// Any local user may connect to the helper, and every connection costs the
// root daemon a thread, a descriptor and memory, so their number is bounded:
// `maxClients` in all, and `maxClientsPerUser` for each uid other than root.
// Root's connections count toward the total only. A peer whose uid could not
// be read counts as the user -1, one share like any other user's.
//
// The server asks for a place with Acquire on its accept thread, before it
// makes anything for the connection, and the connection holds the returned
// Slot for as long as it is open. Destroying (or releasing) the slot gives
// the place back at once, on whatever thread lets go of it.
//
// A refusal is logged with the uid, through the limiter of the lines clients
// cause (`log`, log_limiter.h), which writes a few and counts the rest.
//
// Thread-safe. `mu` guards every count; nothing is logged while it is held.
// A ConnectionLimits must outlive its Slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/build_info.h"
#include "internal/base/peer_log.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/system.h"

namespace quorvel::server {

// The build's limits (build_info.h).
inline constexpr size_t kMaxClients = build::kMaxClients;
inline constexpr size_t kMaxClientsPerUser = build::kMaxClientsPerUser;
// Descriptors left free beside the connections under the open-file limit:
// standard streams, the listener, the wake pipes, the engine's pipes (an
// ended launch keeps its own until the next one), a launch's spawn, the
// state file, and a connection being accepted only to be refused.
inline constexpr uint64_t kReservedDescriptors = 32;
// The most entries poll() takes on macOS, whatever the open-file limit:
// XNU's poll fails with EINVAL past OPEN_MAX (10240), and the open-file
// limit the helper raises itself to (kern.maxfilesperproc) lies above that
// on most Macs. The outbox's writer polls one entry per connection it holds
// plus its wake pipe, so on macOS the connections stay below this. Linux's
// poll has no ceiling beside the open-file limit.
inline constexpr uint64_t kMacPollEntries = 10240;

// The most connections a process with `openFiles` descriptors may hold on
// `system`: `wanted`, but never more than openFiles - kReservedDescriptors,
// on macOS never more than poll() takes beside the writer's wake pipe
// (kMacPollEntries - 1), and at least 1 so that the helper still serves
// someone.
size_t CapByOpenFiles(size_t wanted, uint64_t openFiles,
                      platform::System system);
// The same against this process's soft RLIMIT_NOFILE as it is now, on this
// system; no open-file cap when there is no limit or it cannot be read.
size_t CapByOpenFileLimit(size_t wanted);

class ConnectionLimits {
 public:
  struct Settings {
    size_t maxClients = kMaxClients;
    size_t maxClientsPerUser = kMaxClientsPerUser;
    // Where refusals are logged; null writes each.
    std::shared_ptr<base::PeerLog> log = nullptr;
  };

  // One connection's place. Move-only; an empty Slot (default-made or moved
  // from) holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    // Gives the place back now; later calls do nothing.
    void Release();

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* limits, int64_t user) : owner(limits), uid(user) {}

    ConnectionLimits* owner = nullptr;  // nullptr: holds nothing
    int64_t uid = 0;
  };

  explicit ConnectionLimits(Settings settings);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A place for a connection from uid, or nothing (and a line through
  // `log`) when the total, or uid's own share, is taken.
  std::optional<Slot> Acquire(int64_t uid) EXCLUDES(mu);

  size_t maxClients() const { return settings.maxClients; }
  size_t maxClientsPerUser() const { return settings.maxClientsPerUser; }
  // Places held now, in all and by uid.
  size_t total() const EXCLUDES(mu);
  size_t countOf(int64_t uid) const EXCLUDES(mu);

 private:
  void release(int64_t uid) EXCLUDES(mu);

  const Settings settings;

  mutable base::Mutex mu;
  size_t totalHeld GUARDED_BY(mu) = 0;
  // Places held by each uid (root included); a uid without places has no
  // entry.
  std::unordered_map<int64_t, size_t> held GUARDED_BY(mu);
};

}  // namespace quorvel::server
