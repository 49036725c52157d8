// Another user for tests that need one: a user and group that are not
// root, and running a piece of a test as that user in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::testing {

// A user that is not root, with its primary group, as the user and group
// databases name them.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string groupName;  // of gid
};

// The system's "nobody" and its primary group, or nothing when the
// databases do not have them.
std::optional<OtherUser> NonRootUser();

// The name of group gid, or empty text when the database has none.
std::string GroupName(gid_t gid);

// What a child run as another user did.
struct ChildRun {
  pid_t pid = -1;   // the child, already reaped; -1 when fork failed
  int status = -1;  // as waitpid reports it
  std::string out;  // what body returned
};

// Runs body in a child process with user's uid and gid and no supplementary
// groups, waits for the child, and returns what body returned. Only root
// can change to another user: for anyone else the child exits with status
// 2 before body runs. Whatever body needs is best made before the call:
// after fork, in a test with threads, body should do only what is safe in
// such a child (system calls, no locks held by other threads).
ChildRun RunAs(const OtherUser& user, const std::function<std::string()>& body);

}  // namespace quorvel::testing
