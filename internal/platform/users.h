// Group membership, from the system's user and group databases.
//
// Every call asks the databases afresh (local files or a directory service,
// as the system's name service is set up), with the reentrant lookups, so a
// change of membership counts from the next call on. The lookups may block
// for as long as a directory service takes to answer. Thread-safe.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quorvel::platform {

// The ID of the group named name. A group that does not exist is an error
// with IsNotFound().
base::Result<gid_t> LookupGroup(const std::string& name);

// Whether the user uid is a member of the group named group: as its user
// entry's primary group, as a name in the group entry's member list, or
// among the groups the system lists for that user (supplementary groups from
// every source the name service consults). A uid without a user entry, or
// below 0, is a member of nothing. Errors: the group does not exist
// (IsNotFound()), or a lookup failed.
base::Result<bool> UserInGroup(int64_t uid, const std::string& group);

// The name of the user uid, or empty text when it has no user entry.
base::Result<std::string> UserName(uid_t uid);

// The command line with which an administrator makes the user named user a
// member of the group named group on this system, for a person to read and
// run: Debian's adduser on Linux, dseditgroup on macOS.
std::string AddToGroupCommand(const std::string& user,
                              const std::string& group);

// Every group the system lists for the user uid (its primary group
// included), as a new login would get them. A uid without a user entry has
// none.
base::Result<std::vector<gid_t>> GroupsOfUser(uid_t uid);

// The most groups one lookup lists for a user.
inline constexpr size_t kMaxGroupsListed = size_t{1} << 16;

// Runs a getgrouplist-like call, list(buffer, &count), with a buffer that
// grows until the groups fit, and returns them. The call returns 0 or more
// when they fitted, count then holding how many, and -1 when they did not:
// Linux then sets count to the number needed, macOS to the number stored,
// so the buffer at least doubles each time. Past kMaxGroupsListed, what
// fitted is all there is. Id is the type the system declares the list in
// (macOS: int).
template <class Id, class List>
std::vector<gid_t> CollectGroups(List list) {
  std::vector<Id> buffer(64);
  for (;;) {
    int n = static_cast<int>(buffer.size());
    if (list(buffer.data(), &n) >= 0) {
      buffer.resize(
          std::min(buffer.size(), static_cast<size_t>(std::max(n, 0))));
      break;
    }
    if (buffer.size() >= kMaxGroupsListed) break;
    buffer.resize(std::min(
        kMaxGroupsListed,
        std::max(buffer.size() * 2, static_cast<size_t>(std::max(n, 0)))));
  }
  return std::vector<gid_t>(buffer.begin(), buffer.end());
}

}  // namespace quorvel::platform
