#include "internal/platform/resources.h"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace quorvel::platform {
namespace {

base::Error setSoftLimit(struct rlimit lim, rlim_t soft) {
  lim.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::FromErrno(
        "raise open file limit to " + std::to_string(soft), errno);
  }
  return base::Error();
}

}  // namespace

base::Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::FromErrno("read open file limit", errno);
  }
  rlim_t target = lim.rlim_max;
#if defined(__APPLE__)
  // The hard limit is often "unlimited", which setrlimit refuses for the
  // soft one: the kernel's own per-process maximum is the real bound.
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) ==
          0 &&
      perProcess > 0) {
    target = std::min(target, static_cast<rlim_t>(perProcess));
  } else {
    target = std::min(target, static_cast<rlim_t>(OPEN_MAX));
  }
#endif
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    base::Error err = setSoftLimit(lim, target);
#if defined(__APPLE__)
    // Older kernels take no more than OPEN_MAX, whatever sysctl says.
    if (!err.ok() && err.code() == EINVAL && target > OPEN_MAX &&
        lim.rlim_cur < OPEN_MAX) {
      target = OPEN_MAX;
      err = setSoftLimit(lim, target);
    }
#endif
    if (!err.ok()) return err;
    lim.rlim_cur = target;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

base::Result<struct rlimit> OpenFileLimitOf(pid_t pid) {
#if defined(__linux__)
  struct rlimit lim {};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) {
    return base::Error::FromErrno("read open file limit", errno);
  }
  return lim;
#else
  (void)pid;
  return base::Error::FromErrno("read open file limit", ENOSYS);
#endif
}

base::Error SetOpenFileLimitOf(pid_t pid, const struct rlimit& limit) {
#if defined(__linux__)
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    return base::Error::FromErrno("set open file limit", errno);
  }
  return base::Error();
#else
  (void)pid;
  (void)limit;
  return base::Error::FromErrno("set open file limit", ENOSYS);
#endif
}

base::Error BecomeChildSubreaper() {
#if defined(__linux__)
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return base::Error::FromErrno("become child subreaper", errno);
  }
  return base::Error();
#else
  return base::Error::FromErrno("become child subreaper", ENOSYS);
#endif
}

}  // namespace quorvel::platform
