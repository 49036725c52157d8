// Reading as another user, checked against what the kernel lets that user
// do: files in a temporary directory with owners, groups and modes chosen
// so that only the right identity can open them. Needs root (to make such
// files and to change identity) and a "nobody" user.
#include "internal/platform/read_as.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/platform/pipe.h"
#include "internal/platform/socket.h"
#include "internal/testing/line_client.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/users.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// A group nobody belongs to by the databases; only an identity that lists
// it among its supplementary groups can use files of it.
constexpr gid_t kLoneGroup = 48213;

class ReadAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    auto found = testing::NonRootUser();
    ASSERT_TRUE(found.has_value());
    user = *found;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  }

  // Writes name with content, owned by root and group, with mode.
  std::string file(const std::string& name, const std::string& content,
                   mode_t mode, gid_t group = 0) {
    std::string path = dir.Write(name, content, mode);
    EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
    return path;
  }

  Identity nobody(std::vector<gid_t> groups = {}) const {
    return {user.uid, user.gid, std::move(groups)};
  }

  testing::TempDir dir;
  testing::OtherUser user;
};

// The identity decides: owner, group (only when listed), other bits,
// symbolic links followed with the user's rights, and what open and read
// say, errno kept.
TEST_F(ReadAsTest, OpensWithTheIdentityGiven) {
  const std::string open = file("open", "for all\n", 0644);
  const std::string secret = file("secret", "root only\n", 0600);
  const std::string lone = file("lone", "group only\n", 0640, kLoneGroup);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  const std::string sub = dir.path() + "/closed";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string inside = file("closed/inside", "behind 0700\n", 0644);

  struct {
    const char* what;
    std::string path;
    Identity who;
    std::optional<std::string> want;  // else the error's errno
    int err = 0;
  } cases[] = {
      {"a file every user may read", open, nobody(), "for all\n"},
      {"root's 0600 file", secret, nobody(), std::nullopt, EACCES},
      {"root reads it", secret, {0, 0, {}}, "root only\n"},
      {"a supplementary group opens a 0640 file", lone, nobody({kLoneGroup}),
       "group only\n"},
      {"without that group it stays shut", lone, nobody(), std::nullopt,
       EACCES},
      {"a link to root's file", link, nobody(), std::nullopt, EACCES},
      {"a file inside a directory the user cannot search", inside, nobody(),
       std::nullopt, EACCES},
      {"a missing file", dir.path() + "/missing", nobody(), std::nullopt,
       ENOENT},
      {"a directory", dir.path(), nobody(), std::nullopt, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReadFileAs(c.path, c.who, 1 << 20, 5s);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), c.err) << got.error().message();
    }
  }
}

// The child is a copy of the helper: nothing that answers by who reads it
// may come back. If this failed, a user naming "/proc/self/maps" would read
// the helper's memory layout (its address-space randomisation gone), which
// its own read of the helper's file is refused; "/dev/tty" would read the
// terminal of a helper run from one.
TEST_F(ReadAsTest, ReadsNothingOfItsOwnProcess) {
  struct {
    const char* path;
    int err;  // 0: any refusal (which one depends on the kernel's calls)
  } cases[] = {
      {"/proc/self/maps", EXDEV},
      {"/proc/self/status", EXDEV},
      {"/proc/thread-self/stat", EXDEV},
      {"/dev/tty", ENXIO},
      {"/dev/stdin", 0},     // a link into /proc/self/fd, closed or refused
      {"/proc/self/fd", 0},  // a procfs directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFileAs(c.path, nobody(), 1 << 20, 5s);
    ASSERT_FALSE(got.ok()) << got->substr(0, 200);
    if (c.err != 0) {
      EXPECT_EQ(got.error().code(), c.err) << got.error().message();
    }
  }
}

// Which file systems are refused, with the values each system's fstatfs
// gives (Linux's f_type, macOS's f_fstypename).
TEST(DescribesProcessesTest, ProcfsAndFdescOnly) {
  struct {
    FileSystemKind fs;
    bool want;
  } cases[] = {
      {{0x9fa0, {}}, true},       // Linux procfs
      {{0xef53, {}}, false},      // ext4
      {{0x01021994, {}}, false},  // tmpfs, devtmpfs: /dev/null stays open
      {{0x62656572, {}}, false},  // sysfs: the same whoever reads
      {{0, "fdesc"}, true},       // macOS descriptor file system
      {{0, "devfs"}, false},      // /dev/null, /dev/zero
      {{0, "apfs"}, false},
      {{0, "fdesc2"}, false},  // names compare whole
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribesProcesses(c.fs), c.want)
        << std::hex << c.fs.magic << " " << c.fs.name;
  }
}

// The bounds: exactly the limit is read; one byte more is EFBIG, as is an
// endless device; a FIFO nobody writes to ends at the deadline, not later.
TEST_F(ReadAsTest, SizeAndTimeAreBounded) {
  constexpr size_t kLimit = 100 << 10;
  const std::string fits = file("fits", std::string(kLimit, 'x'), 0644);
  const std::string over = file("over", std::string(kLimit + 1, 'x'), 0644);
  auto got = ReadFileAs(fits, nobody(), kLimit, 5s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kLimit);
  for (const std::string& path : {over, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto big = ReadFileAs(path, nobody(), kLimit, 5s);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().code(), EFBIG);
  }

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto began = std::chrono::steady_clock::now();
  auto stuck = ReadFileAs(fifo, nobody(), kLimit, 300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code(), ETIMEDOUT);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// The child holds none of the caller's descriptors but its own pipe, close-
// on-exec or not (it never execs). If it did, a second request's pipe
// caught in the fork would give that request no end of stream until this
// child ended: one client's stuck read would stall another's.
TEST_F(ReadAsTest, ChildHoldsNoOtherDescriptor) {
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto other = MakePipe();
  ASSERT_TRUE(other.ok());
  std::thread reader([&] {
    auto got = ReadFileAs(fifo, nobody(), 1024, 10s);
    EXPECT_TRUE(got.ok()) << got.error().message();
  });
  // Once the child waits in its open of the FIFO, a writer can open it.
  UniqueFd writer;
  for (int i = 0; i < 1000 && !writer; i++) {
    writer = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(writer.valid());
  other->writeEnd.Reset();
  struct pollfd p = {other->readEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1) << "another pipe's end waits for the child";
  char c;
  EXPECT_EQ(::read(other->readEnd.get(), &c, 1), 0);
  writer.Reset();  // the child reads the end of the FIFO and exits
  reader.join();
}

// The groups the kernel reports for a connection are those of the process
// that connected: a child that took on a group list it alone holds shows
// exactly that list.
TEST_F(ReadAsTest, PeerGroupsAreTheConnectingProcesses) {
  // The child connects a socket made here to a listener made here.
  const std::string path = dir.path() + "/s";
  auto listener = ListenUnix(path, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  UniqueFd client = testing::UnixSocket();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const gid_t groups[] = {kLoneGroup, user.gid};
  const testing::OtherUser me = user;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(2, groups) != 0 || ::setgid(me.gid) != 0 ||
        ::setuid(me.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr),
                      sizeof addr) == 0
                ? 0
                : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto accepted = AcceptUnix(listener->get());
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();

  auto creds = PeerCredentialsOf(accepted->get());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->uid, user.uid);
  EXPECT_EQ(creds->gid, user.gid);
  ASSERT_EQ(creds->groupsFrom, PeerCredentials::GroupsFrom::kKernel);
  EXPECT_NE(std::find(creds->groups.begin(), creds->groups.end(), kLoneGroup),
            creds->groups.end());
}

}  // namespace
}  // namespace quorvel::platform
