#include "internal/platform/one_shot_timer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/testing/line_client.h"

namespace quorvel::platform {
namespace {

using std::chrono::milliseconds;
using Clock = OneShotTimer::Clock;
using testing::kPatience;

// It fires once per arming, not before the time armed, and a second Arm
// replaces the first: a timer that kept both, or fired early, would launch
// a restart twice or before its notice said.
TEST(OneShotTimerTest, FiresOnceAtTheLastTimeArmed) {
  std::atomic<int> fired{0};
  Clock::time_point firedAt;
  base::Notification done;
  OneShotTimer timer(64 << 10, [&] {
    firedAt = Clock::now();
    fired++;
    done.Notify();
  });
  const auto start = Clock::now();
  ASSERT_TRUE(timer.Arm(start + std::chrono::hours(1)));
  ASSERT_TRUE(timer.Arm(start + milliseconds(50)));
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_GE(firedAt - start, milliseconds(50));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fired.load(), 1);
}

// What fires may arm the timer again, from the timer's own thread.
TEST(OneShotTimerTest, FireMayArmAgain) {
  std::atomic<int> fired{0};
  base::Notification third;
  OneShotTimer* self = nullptr;
  OneShotTimer timer(64 << 10, [&] {
    if (++fired < 3) {
      EXPECT_TRUE(self->Arm(Clock::now()));
    } else {
      third.Notify();
    }
  });
  self = &timer;
  ASSERT_TRUE(timer.Arm(Clock::now()));
  ASSERT_TRUE(third.WaitFor(kPatience));
  EXPECT_EQ(fired.load(), 3);
}

// Once stopped, nothing fires, whether armed before or after; a timer
// never armed makes no thread and stops at once.
TEST(OneShotTimerTest, NothingFiresAfterStop) {
  std::atomic<int> fired{0};
  {
    OneShotTimer timer(64 << 10, [&] { fired++; });
    ASSERT_TRUE(timer.Arm(Clock::now() + milliseconds(50)));
    timer.Stop();
    EXPECT_TRUE(timer.Arm(Clock::now()));
    timer.Stop();
  }
  {
    OneShotTimer unused(64 << 10, [&] { fired++; });
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace quorvel::platform
