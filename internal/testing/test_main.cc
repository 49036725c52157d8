// The main of every test binary: GoogleTest's, after the one process-wide
// setting of the helper's that the code under test relies on. Where sends
// do not keep SIGPIPE away by themselves (the portable-paths build on
// Linux), SIGPIPE is ignored, as the helper ignores it from its first step;
// elsewhere it keeps its default action, so a send that would raise it ends
// the test.
#include <signal.h>

#include "gtest/gtest.h"
#include "internal/platform/socket.h"

int main(int argc, char** argv) {
  if (!quorvel::platform::kSendsSuppressSigpipe) ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
