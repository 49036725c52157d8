#include "internal/platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/platform/pipe.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::platform {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  testing::TempDir temp;
  const std::string dir = temp.path();
  const std::string path = dir + "/s.sock";
};

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(ListenBacklogTest, ClampsToRange) {
  struct {
    int64_t in;
    int want;
  } cases[] = {
      {0, 128},       {-1, 128},          {1, 1}, {4096, 4096}, {65535, 65535},
      {65536, 65535}, {1LL << 40, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampListenBacklog(c.in), c.want) << c.in;
  }
  int sys = ListenBacklog();
  EXPECT_GE(sys, 1);
  EXPECT_LE(sys, kMaxListenBacklog);
}

TEST_F(SocketTest, EveryDescriptorIsCloseOnExecAndConnectionsDoNotBlock) {
  auto listener = ListenUnix(path, ListenBacklog());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_TRUE(closeOnExec(listener->get()));
  EXPECT_TRUE(nonBlocking(listener->get()));

  auto client = ConnectUnix(path);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(closeOnExec(client->get()));

  auto conn = AcceptUnix(listener->get());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_TRUE(closeOnExec(conn->get()));
  // Non-blocking by its descriptor, which every system honours: macOS
  // would wait in a send on a blocking socket whatever the call's flags.
  EXPECT_TRUE(nonBlocking(conn->get()));
  EXPECT_FALSE(nonBlocking(client->get()));

  auto creds = PeerCredentialsOf(conn->get());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->uid, static_cast<int64_t>(geteuid()));
  EXPECT_EQ(creds->pid, static_cast<int64_t>(getpid()));

  // Nothing pending: accept reports EAGAIN instead of blocking.
  auto none = AcceptUnix(listener->get());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().code() == EAGAIN ||
              none.error().code() == EWOULDBLOCK);

  // A pair made without a listener: the server's end as accepted.
  auto pair = MakeSocketPair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(closeOnExec(pair->server.get()));
  EXPECT_TRUE(closeOnExec(pair->client.get()));
  EXPECT_TRUE(nonBlocking(pair->server.get()));
  EXPECT_FALSE(nonBlocking(pair->client.get()));

  auto wake = WakePipe::Make();
  ASSERT_TRUE(wake.ok());
  EXPECT_TRUE(closeOnExec(wake->readFd()));
  EXPECT_TRUE(nonBlocking(wake->readFd()));
  // Not a socket: an error, never credentials that look like root's.
  auto notSocket = MakePipe();
  ASSERT_TRUE(notSocket.ok());
  EXPECT_FALSE(PeerCredentialsOf(notSocket->readEnd.get()).ok());
  EXPECT_EQ(PeerCredentials{}.uid, -1);
}

TEST_F(SocketTest, ListenFailures) {
  auto first = ListenUnix(path, 16);
  ASSERT_TRUE(first.ok());
  auto again = ListenUnix(path, 16);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), EADDRINUSE);

  auto missing = ListenUnix(dir + "/no/such/dir/s.sock", 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  auto tooLong = ListenUnix(dir + "/" + std::string(200, 'x'), 16);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().code(), ENAMETOOLONG);
}

// A send to a vanished peer must fail with EPIPE, not kill the process with
// SIGPIPE (left at its default action in this test wherever sends keep it
// away by themselves: test_main.cc), and a full buffer must give EAGAIN
// instead of blocking: on an accepted connection, whose descriptor is
// non-blocking, with no per-call flag that one kernel would ignore.
TEST_F(SocketTest, SendNeverBlocksAndNeverRaisesSigpipe) {
  auto listener = ListenUnix(path, 16);
  ASSERT_TRUE(listener.ok());
  auto client = ConnectUnix(path);
  ASSERT_TRUE(client.ok());
  auto conn = AcceptUnix(listener->get());
  ASSERT_TRUE(conn.ok());

  std::string chunk(64 * 1024, 'x');
  struct iovec iov[2] = {{chunk.data(), chunk.size()},
                         {chunk.data(), chunk.size()}};
  size_t total = 0;
  base::Error last;
  for (int i = 0; i < 10000; i++) {
    auto n = SendNonBlocking(conn->get(), iov, 2);
    if (!n.ok()) {
      last = n.error();
      break;
    }
    total += *n;
  }
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(last.code() == EAGAIN || last.code() == EWOULDBLOCK)
      << last.message();

  client->Reset();
  auto n = SendNonBlocking(conn->get(), iov, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().code() == EPIPE || n.error().code() == ECONNRESET)
      << n.error().message();
}

// What a macOS peer-credential record yields, with the values a Mac gives:
// 16 group slots, a version to check, a count that may say more than fit.
TEST(PeerGroupRecordTest, GroupsOfPeerRecord) {
  std::vector<gid_t> slots(16);
  for (size_t i = 0; i < slots.size(); i++) {
    slots[i] = static_cast<gid_t>(100 + i);
  }
  constexpr size_t kSize = 76;  // sizeof(struct xucred) on macOS
  // want: how many of the slots come back; -1 for none read at all.
  struct {
    const char* what;
    size_t length;
    unsigned version;
    int64_t count;
    int want;
  } cases[] = {
      {"three groups", kSize, 0, 3, 3},
      {"all sixteen", kSize, 0, 16, 16},
      {"a count past the slots: clamped", kSize, 0, 40, 16},
      {"a negative count: none", kSize, 0, -1, 0},
      {"another version: not read", kSize, 1, 3, -1},
      {"a short record: not read", kSize - 4, 0, 3, -1},
  };
  for (const auto& c : cases) {
    auto got = GroupsOfPeerRecord(
        {c.length, kSize, c.version, /*knownVersion=*/0, c.count, slots});
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, std::vector<gid_t>(slots.begin(), slots.begin() + c.want))
        << c.what;
  }
}

TEST_F(SocketTest, ShutdownWakesABlockedReader) {
  auto listener = ListenUnix(path, 16);
  ASSERT_TRUE(listener.ok());
  auto client = ConnectUnix(path);
  ASSERT_TRUE(client.ok());
  auto conn = AcceptUnix(listener->get());
  ASSERT_TRUE(conn.ok());

  std::atomic<ssize_t> got{-2};
  int fd = conn->get();
  // As the server's readers do: wait in poll, then read.
  auto reader = Thread::Start(64 * 1024, [&] {
    char c;
    if (WaitReadable(fd).ok()) got = read(fd, &c, 1);
  });
  ASSERT_TRUE(reader.ok());
  usleep(20 * 1000);  // let it block; the outcome is the same if it has not
  EXPECT_TRUE(ShutdownSocket(fd).ok());
  reader->Join();
  EXPECT_EQ(got.load(), 0);
  // The peer sees the end of the stream too; a second shutdown is harmless.
  char c;
  EXPECT_EQ(read(client->get(), &c, 1), 0);
  EXPECT_TRUE(ShutdownSocket(fd).ok());
}

TEST(WakePipeTest, WakesCoalesceAndDrain) {
  auto wake = WakePipe::Make();
  ASSERT_TRUE(wake.ok());
  for (int i = 0; i < 100000; i++) wake->Wake();  // never blocks when full
  struct pollfd p = {wake->readFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  wake->Drain();
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace quorvel::platform
