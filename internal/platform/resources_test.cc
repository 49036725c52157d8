#include "internal/platform/resources.h"

#include <sys/resource.h>

#include <cerrno>
#include <optional>

#include "gtest/gtest.h"

namespace quorvel::platform {
namespace {

// From a low soft limit, as a service manager may hand the daemon, the
// limit goes up to the hard one (on macOS, to the kernel's per-process
// maximum at most), and a second call leaves it there. If this failed, the
// helper could serve only about as many clients as the low limit allows.
TEST(ResourcesTest, RaiseOpenFileLimitGoesToTheHardLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseOpenFileLimit();
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(*raised, now.rlim_cur);
#if defined(__linux__)
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
#else
  EXPECT_GT(now.rlim_cur, 64u);
  EXPECT_LE(now.rlim_cur, saved.rlim_max);
#endif
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *raised);

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The target and the retry with the values each system reports. macOS:
// hard limit unlimited, kern.maxfilesperproc 245,760 (or unreadable), and
// OPEN_MAX 10,240; Linux: no per-process maximum beside the hard limit.
TEST(ResourcesTest, OpenFileLimitTargetAndRetry) {
  constexpr uint64_t kUnlimited = ~uint64_t{0};
  constexpr uint64_t kOpenMax = 10240;
  struct {
    const char* what;
    uint64_t soft, hard;
    int64_t perProcessMax;
    std::optional<uint64_t> openMax;
    std::optional<uint64_t> want;
  } cases[] = {
      {"mac: launchd's 256 to the kernel's maximum", 256, kUnlimited, 245760,
       kOpenMax, 245760},
      {"mac: hard limit below the maximum", 256, 4096, 245760, kOpenMax, 4096},
      {"mac: maximum unreadable, OPEN_MAX", 256, kUnlimited, 0, kOpenMax,
       kOpenMax},
      {"mac: maximum reads negative, OPEN_MAX", 256, kUnlimited, -1, kOpenMax,
       kOpenMax},
      {"mac: at the maximum already", 245760, kUnlimited, 245760, kOpenMax,
       std::nullopt},
      {"mac: soft unlimited", kUnlimited, kUnlimited, 245760, kOpenMax,
       std::nullopt},
      {"linux: to the hard limit", 1024, 524288, 0, std::nullopt, 524288},
      {"linux: at it", 524288, 524288, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFileLimitTarget(c.soft, c.hard, c.perProcessMax, c.openMax,
                                  kUnlimited),
              c.want)
        << c.what;
  }

  // An older kernel refused more than OPEN_MAX with EINVAL: one retry there,
  // only from below it and only for that refusal.
  EXPECT_EQ(OpenFileLimitRetry(EINVAL, 245760, 256, kOpenMax), kOpenMax);
  EXPECT_EQ(OpenFileLimitRetry(EPERM, 245760, 256, kOpenMax), std::nullopt);
  EXPECT_EQ(OpenFileLimitRetry(EINVAL, kOpenMax, 256, kOpenMax), std::nullopt);
  EXPECT_EQ(OpenFileLimitRetry(EINVAL, 245760, kOpenMax, kOpenMax),
            std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
