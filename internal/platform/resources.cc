/*
 * Reads and changes process limits through getrlimit, setrlimit and prlimit, and turns a refused
 * request into an Error carrying errno. Raising the descriptor limit is one pass: read the limits,
 * let a pure function choose a target, set it, and after a refusal let a second pure function
 * offer one smaller value. Nothing is remembered between calls; the kernel holds the state.
 */
#include "internal/platform/resources.h"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace quorvel::platform {
namespace {

// Takes lim by value, so the caller's copy keeps the old soft limit after a refusal. The hard
// limit goes back unchanged, since setrlimit writes both.
base::Error setSoftLimit(struct rlimit lim, rlim_t soft) {
  lim.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::FromErrno(
        "raise open file limit to " + std::to_string(soft), errno);
  }
  return base::Error();
}

}  // namespace

std::optional<uint64_t> OpenFileLimitTarget(uint64_t soft, uint64_t hard,
                                            int64_t perProcessMax,
                                            std::optional<uint64_t> openMax,
                                            uint64_t unlimited) {
  uint64_t target = hard;
  // A reported maximum wins over openMax even when larger: an unlimited hard limit with 245760 and
  // 10240 gives 245760.
  if (perProcessMax > 0) {
    target = std::min(target, static_cast<uint64_t>(perProcessMax));
  } else if (openMax.has_value()) {
    target = std::min(target, *openMax);
  }
  // Equality counts as reached, so the limit is never lowered and a repeated call sets nothing.
  if (soft == unlimited || soft >= target) return std::nullopt;
  return target;
}

std::optional<uint64_t> OpenFileLimitRetry(int err, uint64_t target,
                                           uint64_t soft, uint64_t openMax) {
  // openMax must lie strictly between the two: 256 < 10240 < 245760 offers 10240, but a refused
  // target of 10240 would only be asked for again.
  if (err == EINVAL && target > openMax && soft < openMax) return openMax;
  return std::nullopt;
}

base::Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::FromErrno("read open file limit", errno);
  }
  // Zero and nullopt mean "not reported"; if both stay so, the hard limit is the target and no
  // retry follows.
  int64_t perProcessMax = 0;
  std::optional<uint64_t> openMax;
#if defined(__APPLE__)
  // getrlimit(2), COMPATIBILITY: setrlimit refuses RLIM_INFINITY as the
  // soft RLIMIT_NOFILE, and the hard limit often is that: the kernel's own
  // per-process maximum is the bound, OPEN_MAX failing that.
  int value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname("kern.maxfilesperproc", &value, &size, nullptr, 0) == 0) {
    perProcessMax = value;
  }
  openMax = OPEN_MAX;
#endif
  const auto target =
      OpenFileLimitTarget(lim.rlim_cur, lim.rlim_max, perProcessMax, openMax,
                          static_cast<uint64_t>(RLIM_INFINITY));
  if (target.has_value()) {
    rlim_t soft = static_cast<rlim_t>(*target);
    base::Error err = setSoftLimit(lim, soft);
    if (!err.ok() && openMax.has_value()) {
      if (auto lower =
              OpenFileLimitRetry(err.code(), *target, lim.rlim_cur, *openMax)) {
        soft = static_cast<rlim_t>(*lower);
        err = setSoftLimit(lim, soft);
      }
    }
    if (!err.ok()) return err;
    // Reached only after a successful set, so the value returned below is one the kernel accepted.
    lim.rlim_cur = soft;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

base::Result<struct rlimit> OpenFileLimitOf(pid_t pid) {
#if defined(__linux__)
  struct rlimit lim {};
  // The null third argument makes this a pure read.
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
  // Writes both fields, so the hard limit in the struct counts too.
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
  // Children made by fork do not inherit this attribute.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return base::Error::FromErrno("become child subreaper", errno);
  }
  return base::Error();
#else
  return base::Error::FromErrno("become child subreaper", ENOSYS);
#endif
}

}  // namespace quorvel::platform
