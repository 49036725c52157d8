#include "internal/platform/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "internal/platform/files.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Taken once at a time: a second Take fails at once, naming the holder,
// and the lock is free again as soon as its holder goes.
TEST(InstanceLock, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/helper.lock";
  std::optional<InstanceLock> held;
  {
    auto first = InstanceLock::Take(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    held.emplace(std::move(first.value()));
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadWholeFile(path), std::to_string(getpid()) + "\n");

  auto second = InstanceLock::Take(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), EWOULDBLOCK);
  EXPECT_EQ(second.error().message(),
            "held by pid " + std::to_string(getpid()));

  held.reset();
  EXPECT_TRUE(InstanceLock::Take(path).ok());
}

// What stands at the path, or the directory it is in, must be the helper's
// own: anything another user made or could replace is refused, without
// following a link or blocking on a FIFO.
TEST(InstanceLock, RefusesWhatIsNotItsOwn) {
  testing::TempDir dir;
  const std::string target = dir.Write("target", "keep");
  struct Row {
    const char* name;
    void (*make)(const std::string& at, const std::string& target);
  } rows[] = {
      {"symbolic link",
       [](const std::string& at, const std::string& t) {
         ASSERT_EQ(symlink(t.c_str(), at.c_str()), 0);
       }},
      {"FIFO",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
       }},
      {"hard link",
       [](const std::string& at, const std::string& t) {
         ASSERT_EQ(link(t.c_str(), at.c_str()), 0);
       }},
      {"another user's file",
       [](const std::string& at, const std::string&) {
         testing::WriteFile(at, "");
         if (chown(at.c_str(), 65534, 65534) != 0) GTEST_SKIP();
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string at = dir.path() + "/lock-" + r.name;
    r.make(at, target);
    auto lock = InstanceLock::Take(at);
    EXPECT_FALSE(lock.ok());
    if (!lock.ok()) {
      EXPECT_NE(lock.error().code(), EWOULDBLOCK);
    }
  }
  EXPECT_EQ(*ReadWholeFile(target), "keep");

  // A directory others may write to: they could put anything there.
  const std::string open = dir.path() + "/open";
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(InstanceLock::Take(open + "/helper.lock").ok());
  EXPECT_FALSE(fs::exists(open + "/helper.lock"));
}

}  // namespace
}  // namespace quorvel::platform
