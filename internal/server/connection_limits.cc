#include "internal/server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_log.h"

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
  }
  if (perUser) {
    QLOG_PEER(settings.log.get(), uid,
              "Refusing connection from uid %lld: at its limit of %zu "
              "connections",
              static_cast<long long>(uid), settings.maxClientsPerUser);
  } else {
    QLOG_PEER(settings.log.get(), uid,
              "Refusing connection from uid %lld: at the limit of %zu "
              "connections",
              static_cast<long long>(uid), settings.maxClients);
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

}  // namespace quorvel::server
