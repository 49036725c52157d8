#include "internal/server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/base/log.h"

namespace quorvel::server {

size_t CapByOpenFiles(size_t wanted, uint64_t openFiles,
                      platform::System system) {
  uint64_t room =
      openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 1;
  if (system == platform::System::kMacOS) {
    room = std::min(room, kMacPollEntries - 1);
  }
  if (room < wanted) wanted = static_cast<size_t>(room);
  return wanted > 0 ? wanted : 1;
}

size_t CapByOpenFileLimit(size_t wanted) {
  struct rlimit rl;
  uint64_t openFiles = UINT64_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    openFiles = static_cast<uint64_t>(rl.rlim_cur);
  }
  return CapByOpenFiles(wanted, openFiles, platform::kThisSystem);
}

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), uid(other.uid) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(
    Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner = std::exchange(other.owner, nullptr);
    uid = other.uid;
  }
  return *this;
}

void ConnectionLimits::Slot::Release() {
  if (ConnectionLimits* limits = std::exchange(owner, nullptr)) {
    limits->release(uid);
  }
}

ConnectionLimits::ConnectionLimits(Settings s) : settings(std::move(s)) {}

std::optional<ConnectionLimits::Slot> ConnectionLimits::Acquire(int64_t uid) {
  bool perUser = false;  // refused for uid's own share, not the total
  uint64_t since = 0;
  {
    base::MutexLock l(mu);
    auto it = held.find(uid);
    const size_t mine = it == held.end() ? 0 : it->second;
    if (totalHeld < settings.maxClients &&
        (uid == 0 || mine < settings.maxClientsPerUser)) {
      if (it == held.end()) {
        held.emplace(uid, 1);
      } else {
        it->second++;
      }
      totalHeld++;
      return Slot(this, uid);
    }
    perUser = totalHeld < settings.maxClients;
    if (!noteRefusal(uid, &since)) return std::nullopt;
  }
  std::string more;
  if (since > 0) {
    more = "; " + std::to_string(since) + " more refused since the last report";
  }
  if (perUser) {
    QLOG("Refusing connection from uid %lld: at its limit of %zu connections%s",
         static_cast<long long>(uid), settings.maxClientsPerUser, more.c_str());
  } else {
    QLOG("Refusing connection from uid %lld: at the limit of %zu connections%s",
         static_cast<long long>(uid), settings.maxClients, more.c_str());
  }
  return std::nullopt;
}

size_t ConnectionLimits::total() const {
  base::MutexLock l(mu);
  return totalHeld;
}

size_t ConnectionLimits::countOf(int64_t uid) const {
  base::MutexLock l(mu);
  auto it = held.find(uid);
  return it == held.end() ? 0 : it->second;
}

void ConnectionLimits::release(int64_t uid) {
  base::MutexLock l(mu);
  totalHeld--;
  auto it = held.find(uid);
  if (--it->second == 0) held.erase(it);
}

bool ConnectionLimits::noteRefusal(int64_t uid, uint64_t* since) {
  const TimePoint now = settings.now();
  auto it = refusals.find(uid);
  if (it != refusals.end()) {
    return noteIn(it->second, now, settings.logInterval, since);
  }
  if (refusals.size() >= settings.maxLoggedUids) {
    // Entries whose interval is over would report their next refusal
    // anyway; only the count in between is lost.
    for (auto e = refusals.begin(); e != refusals.end();) {
      e = now - e->second.reported >= settings.logInterval ? refusals.erase(e)
                                                           : std::next(e);
    }
  }
  if (refusals.size() < settings.maxLoggedUids) {
    refusals.emplace(uid, Refusals{now, 0});
    *since = 0;
    return true;
  }
  if (!others) {
    others = Refusals{now, 0};
    *since = 0;
    return true;
  }
  return noteIn(*others, now, settings.logInterval, since);
}

bool ConnectionLimits::noteIn(Refusals& r, TimePoint now,
                              std::chrono::steady_clock::duration interval,
                              uint64_t* since) {
  if (now - r.reported < interval) {
    r.unreported++;
    return false;
  }
  *since = std::exchange(r.unreported, 0);
  r.reported = now;
  return true;
}

}  // namespace quorvel::server
