#include "internal/platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace quorvel::platform {
namespace {

// Bound on what one lookup may allocate for the text of one entry.
constexpr size_t kMaxEntryBytes = size_t{16} << 20;

// Runs lookup(buffer, size), a *_r call that returns an errno value, with a
// buffer that grows while the call answers ERANGE; retries EINTR.
template <class Lookup>
int withBuffer(std::vector<char>& buf, Lookup lookup) {
  size_t size = 4096;
  for (;;) {
    buf.resize(size);
    int rc = lookup(buf.data(), buf.size());
    if (rc == EINTR) continue;
    if (rc != ERANGE || size >= kMaxEntryBytes) return rc;
    size *= 2;
  }
}

struct GroupEntry {
  gid_t gid;
  std::vector<std::string> members;
};

base::Result<GroupEntry> lookupGroup(const std::string& name) {
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buf;
  int rc = withBuffer(buf, [&](char* b, size_t n) {
    return ::getgrnam_r(name.c_str(), &grp, b, n, &found);
  });
  // Some systems report "no such group" as ENOENT rather than as no entry.
  if ((rc == 0 && found == nullptr) || rc == ENOENT) {
    return base::Error::Msg("look up group " + name + ": no such group",
                            ENOENT);
  }
  if (rc != 0) return base::Error::FromErrno("look up group " + name, rc);
  GroupEntry entry{grp.gr_gid, {}};
  for (char** m = grp.gr_mem; m != nullptr && *m != nullptr; m++) {
    entry.members.emplace_back(*m);
  }
  return entry;
}

struct UserEntry {
  std::string name;
  gid_t gid;
};

// Nothing when the uid has no user entry.
base::Result<std::optional<UserEntry>> lookupUser(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf;
  int rc = withBuffer(buf, [&](char* b, size_t n) {
    return ::getpwuid_r(uid, &pw, b, n, &found);
  });
  if ((rc == 0 && found == nullptr) || rc == ENOENT) {
    return std::optional<UserEntry>();
  }
  if (rc != 0) {
    return base::Error::FromErrno("look up uid " + std::to_string(uid), rc);
  }
  return std::optional<UserEntry>(UserEntry{pw.pw_name, pw.pw_gid});
}

// Every group the system lists for the user, its primary group included.
std::vector<gid_t> groupsOf(const UserEntry& user) {
#if defined(__APPLE__)
  using GroupId = int;  // unistd.h declares getgrouplist's list as int
#else
  using GroupId = gid_t;
#endif
  return CollectGroups<GroupId>([&](GroupId* list, int* n) {
    return ::getgrouplist(user.name.c_str(), static_cast<GroupId>(user.gid),
                          list, n);
  });
}

}  // namespace

base::Result<gid_t> LookupGroup(const std::string& name) {
  auto entry = lookupGroup(name);
  if (!entry.ok()) return entry.error();
  return entry->gid;
}

base::Result<std::vector<gid_t>> GroupsOfUser(uid_t uid) {
  auto user = lookupUser(uid);
  if (!user.ok()) return user.error();
  if (!user->has_value()) return std::vector<gid_t>();
  return groupsOf(**user);
}

base::Result<std::string> UserName(uid_t uid) {
  auto user = lookupUser(uid);
  if (!user.ok()) return user.error();
  return user->has_value() ? (*user)->name : std::string();
}

std::string AddToGroupCommand(const std::string& user,
                              const std::string& group) {
#if defined(__APPLE__)
  return "sudo dseditgroup -o edit -a " + user + " -t user " + group;
#else
  return "sudo adduser " + user + " " + group;
#endif
}

base::Result<bool> UserInGroup(int64_t uid, const std::string& group) {
  auto grp = lookupGroup(group);
  if (!grp.ok()) return grp.error();
  if (uid < 0 || uid >= static_cast<int64_t>(static_cast<uid_t>(-1))) {
    return false;
  }
  auto user = lookupUser(static_cast<uid_t>(uid));
  if (!user.ok()) return user.error();
  if (!user->has_value()) return false;
  const UserEntry& u = **user;
  if (u.gid == grp->gid) return true;
  if (std::find(grp->members.begin(), grp->members.end(), u.name) !=
      grp->members.end()) {
    return true;
  }
  std::vector<gid_t> all = groupsOf(u);
  return std::find(all.begin(), all.end(), grp->gid) != all.end();
}

}  // namespace quorvel::platform
