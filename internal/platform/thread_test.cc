#include "internal/platform/thread.h"

#include <memory>

#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/testing/line_client.h"

namespace quorvel::platform {
namespace {

using testing::kPatience;

// A thread counts as finished only once its body has returned and what the
// body captured is gone; only then does it tell its owner. An empty Thread
// has nothing to wait for.
TEST(ThreadTest, FinishedOnceTheBodyAndItsCapturesAreGone) {
  EXPECT_TRUE(Thread().Finished());
  base::Notification release, told;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool finishedWhenTold = false;
  bool capturesGoneWhenTold = false;
  Thread* self = nullptr;
  auto t = Thread::Start(
      64 << 10, [&release, c = std::move(captured)] { release.Wait(); },
      [&] {
        finishedWhenTold = self->Finished();
        capturesGoneWhenTold = watch.expired();
        told.Notify();
      });
  ASSERT_TRUE(t.ok());
  self = &t.value();
  EXPECT_FALSE(t->Finished());
  EXPECT_FALSE(watch.expired());
  release.Notify();
  ASSERT_TRUE(told.WaitFor(kPatience));
  EXPECT_TRUE(finishedWhenTold);
  EXPECT_TRUE(capturesGoneWhenTold);
  t->Join();
  EXPECT_TRUE(t->Finished());
}

}  // namespace
}  // namespace quorvel::platform
