#include "internal/testing/users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/pipe.h"

namespace quorvel::testing {

std::string GroupName(gid_t gid) {
  struct group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

std::optional<OtherUser> NonRootUser() {
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  // Copied at once: the lookups share static buffers.
  OtherUser user{nobody->pw_uid, nobody->pw_gid, ""};
  user.groupName = GroupName(user.gid);
  if (user.groupName.empty()) return std::nullopt;
  return user;
}

ChildRun RunAs(const OtherUser& user,
               const std::function<std::string()>& body) {
  ChildRun run;
  auto pipe = platform::MakePipe();
  if (!pipe.ok()) return run;
  run.pid = ::fork();
  if (run.pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      _exit(2);
    }
    const std::string out = body();
    (void)!::write(pipe->writeEnd.get(), out.data(), out.size());
    _exit(0);
  }
  pipe->writeEnd.Reset();  // else the end of the stream never comes
  if (run.pid < 0) return run;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe->readEnd.get(), buf, sizeof buf)) > 0 ||
         (n < 0 && errno == EINTR)) {
    if (n > 0) run.out.append(buf, static_cast<size_t>(n));
  }
  while (::waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace quorvel::testing
