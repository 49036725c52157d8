// The engine's private config copies, on disk in a temporary directory.
#include "internal/process/config_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::process {
namespace {

using testing::ReadFile;
using testing::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A copy holds exactly the bytes, is ours alone in a directory that is ours
// alone (tightened if it was not), keeps a plain extension of the client's
// name and goes with its object, once, and not with a moved-from one.
TEST(ConfigCopyTest, PrivateExactAndRemoved) {
  TempDir dir;
  const std::string copies = ConfigCopyDir(dir.path() + "/engine.state");
  EXPECT_EQ(copies, dir.path() + "/engine.state.configs");
  ASSERT_EQ(::mkdir(copies.c_str(), 0755), 0);
  const std::string bytes("key = \"value\"\n\0binary\xff", 22);

  std::string path;
  {
    auto copy = ConfigCopy::Write(copies, bytes, "/home/a/vpn.json");
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    ConfigCopy moved = std::move(copy.value());
    path = moved.path();
    EXPECT_EQ(path.rfind(copies + "/config-", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 5), ".json");
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(copies), 0700u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The moved-from copy removed nothing.
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));

  // Which extensions are kept: only short plain ones of the last component.
  struct {
    const char* client;
    const char* ending;  // of the copy's name after "config-XXXXXX"
  } cases[] = {
      {"/a/b.conf", ".conf"},     {"/a/b", ""},
      {"/a/.hidden", ""},         {"/a.d/b", ""},
      {"/a/b.tar.gz", ".gz"},     {"/a/b.j$on", ""},
      {"/a/b.x\n", ""},           {"/a/b.abcdefghijklmnopq", ""},
      {"relative.yaml", ".yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    auto copy = ConfigCopy::Write(copies, "x", c.client);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    const std::string name = copy->path().substr(copies.size() + 1);
    EXPECT_EQ(name.substr(std::string("config-XXXXXX").size()), c.ending);
  }
}

// The directory must be ours: a symbolic link or a file in its place is
// refused and left alone.
TEST(ConfigCopyTest, RefusesAnotherOccupant) {
  TempDir dir;
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const std::string link = dir.path() + "/link.configs";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  const std::string file = dir.Write("file.configs", "", 0600);
  for (const std::string& at : {link, file}) {
    SCOPED_TRACE(at);
    auto copy = ConfigCopy::Write(at, "secret", "/a/b");
    EXPECT_FALSE(copy.ok());
  }
  EXPECT_EQ(ReadFile(file), "");
}

// The start-up sweep empties the directory; none at all is fine.
TEST(ConfigCopyTest, SweepRemovesLeftovers) {
  TempDir dir;
  const std::string copies = dir.path() + "/s.configs";
  EXPECT_TRUE(SweepConfigCopies(copies).ok());
  ASSERT_EQ(::mkdir(copies.c_str(), 0700), 0);
  // As a helper that was killed leaves them.
  const std::string left[] = {dir.Write("s.configs/config-a1b2c3", "old"),
                              dir.Write("s.configs/config-d4e5f6.json", "")};
  base::Error err = SweepConfigCopies(copies);
  EXPECT_TRUE(err.ok()) << err.message();
  for (const auto& path : left) EXPECT_FALSE(exists(path));

  // A link in the folder's place is not followed: what it leads to stays.
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const std::string kept = dir.Write("elsewhere/keep", "x");
  const std::string link = dir.path() + "/l.configs";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SweepConfigCopies(link).ok());
  EXPECT_TRUE(exists(kept));
}

}  // namespace
}  // namespace quorvel::process
