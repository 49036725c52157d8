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
// A refusal is logged with the uid, at most once per `logInterval` for each
// uid, with the number refused in between. Refusals are tracked for at most
// `maxLoggedUids` uids at a time; refusals of further uids share one more
// report per interval, so neither the log nor the table grows under a flood.
//
// Thread-safe. `mu` guards every count and the refusal table; nothing is
// logged while it is held. A ConnectionLimits must outlive its Slots.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/build_info.h"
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
// A uid's refusals are logged at most this often.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};
// Uids whose refusals are counted one by one between their reports.
inline constexpr size_t kMaxLoggedUids = 256;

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
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Settings {
    size_t maxClients = kMaxClients;
    size_t maxClientsPerUser = kMaxClientsPerUser;
    std::chrono::steady_clock::duration logInterval = kRefusalLogInterval;
    size_t maxLoggedUids = kMaxLoggedUids;
    // The clock refusals are throttled by (tests step their own).
    std::function<TimePoint()> now = std::chrono::steady_clock::now;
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

  // A place for a connection from uid, or nothing (and a throttled log
  // line) when the total, or uid's own share, is taken.
  std::optional<Slot> Acquire(int64_t uid) EXCLUDES(mu);

  size_t maxClients() const { return settings.maxClients; }
  size_t maxClientsPerUser() const { return settings.maxClientsPerUser; }
  // Places held now, in all and by uid.
  size_t total() const EXCLUDES(mu);
  size_t countOf(int64_t uid) const EXCLUDES(mu);

 private:
  // Refusals of one uid (or of all uids without an entry) since its last
  // report.
  struct Refusals {
    TimePoint reported;
    uint64_t unreported = 0;
  };

  void release(int64_t uid) EXCLUDES(mu);
  // Counts a refusal; true when it is to be logged now, with *since set to
  // the refusals not reported before it.
  bool noteRefusal(int64_t uid, uint64_t* since) REQUIRES(mu);
  static bool noteIn(Refusals& r, TimePoint now,
                     std::chrono::steady_clock::duration interval,
                     uint64_t* since);

  const Settings settings;

  mutable base::Mutex mu;
  size_t totalHeld GUARDED_BY(mu) = 0;
  // Places held by each uid (root included); a uid without places has no
  // entry.
  std::unordered_map<int64_t, size_t> held GUARDED_BY(mu);
  // At most settings.maxLoggedUids entries.
  std::unordered_map<int64_t, Refusals> refusals GUARDED_BY(mu);
  // Refusals of uids that found `refusals` full.
  std::optional<Refusals> others GUARDED_BY(mu);
};

}  // namespace quorvel::server
