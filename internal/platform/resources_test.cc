#include "internal/platform/resources.h"

#include <sys/resource.h>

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

}  // namespace
}  // namespace quorvel::platform
