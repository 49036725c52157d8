/*
 * Follows a descriptor number through two moves, and another through a release, asking the kernel
 * whether each is still open.
 */
#include "internal/platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace quorvel::platform {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyOnceAcrossMoves) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  // Checked before the next open, which may be given the same number.
  EXPECT_FALSE(isOpen(raw));

  int raw2 = open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(raw2);
  int released = d.Release();
  EXPECT_TRUE(isOpen(released));
  close(released);
}

}  // namespace
}  // namespace quorvel::platform
