#include "internal/platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir;
};

TEST_F(FilesTest, WriteCreatesTruncatesAndKeepsMode) {
  std::string p = dir + "/f";
  ASSERT_TRUE(WriteWholeFile(p, "a much longer leftover content", 0600).ok());
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteWholeFile(p, "short", 0600).ok());
  EXPECT_EQ(*ReadWholeFile(p), "short");
  // An existing file is rewritten in place: same inode, same mode.
  struct stat st1, st2;
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_EQ(stat(p.c_str(), &st1), 0);
  ASSERT_TRUE(WriteWholeFile(p, "x", 0600).ok());
  ASSERT_EQ(stat(p.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(*ReadWholeFile(p), "x");
}

TEST_F(FilesTest, ErrorsNameTheStepAndKeepTheKind) {
  std::string missingDir = dir + "/none/f";
  base::Error w = WriteWholeFile(missingDir, "x", 0600);
  EXPECT_TRUE(w.IsNotFound());
  EXPECT_EQ(w.message(), "open " + missingDir + ": No such file or directory");

  EXPECT_TRUE(ReadWholeFile(dir + "/nofile").error().IsNotFound());
  EXPECT_TRUE(RemoveFile(dir + "/nofile").IsNotFound());
  base::Error rmDir = RemoveFile(dir);  // a directory is not removed
  EXPECT_FALSE(rmDir.ok());
  EXPECT_FALSE(rmDir.IsNotFound());
  EXPECT_TRUE(fs::exists(dir));

  // Status follows links: a dangling one counts as missing.
  std::string link = dir + "/link";
  ASSERT_EQ(symlink((dir + "/nofile").c_str(), link.c_str()), 0);
  EXPECT_TRUE(StatPath(link).IsNotFound());
  EXPECT_TRUE(StatPath(dir).ok());
  ASSERT_TRUE(WriteWholeFile(dir + "/gone", "x", 0600).ok());
  EXPECT_TRUE(RemoveFile(dir + "/gone").ok());
  EXPECT_FALSE(fs::exists(dir + "/gone"));
}

// A file that must be ours alone is read and written only when it is a
// regular file with one link: whatever else stands at its path fails at
// once, and what it leads to is neither read nor changed. If this failed, a
// FIFO at the path would hang the caller, and a link would let root's write
// truncate some other file.
TEST_F(FilesTest, SoleRegularFileRefusesOtherOccupants) {
  const std::string p = dir + "/f";
  const std::string target = dir + "/target";
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string wantError;  // a prefix of the message
  } rows[] = {
      {"symbolic link",
       [&] { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       "open " + p + ": "},
      {"hard link", [&] { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); },
       "open " + p + ": has 2 links, not one"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "open " + p + ": "},
      {"directory", [&] { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "open " + p + ": "},
  };
  for (const Row& o : rows) {
    SCOPED_TRACE(o.what);
    fs::remove_all(p);
    ASSERT_TRUE(WriteWholeFile(target, "precious", 0640).ok());
    o.make();
    // Run apart, so that an open blocking on the FIFO fails the test instead
    // of hanging it: opening the FIFO's other end releases it.
    auto read = std::async(std::launch::async, [&] {
      return ReadWholeFile(p, Occupant::kSoleRegularFile);
    });
    if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocked";
      close(open(p.c_str(), O_RDWR | O_NONBLOCK));
    }
    auto got = read.get();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(o.wantError));
    base::Error w = WriteWholeFile(p, "x", 0600, Occupant::kSoleRegularFile);
    EXPECT_FALSE(w.ok());
    EXPECT_THAT(w.message(), ::testing::StartsWith(o.wantError));
    EXPECT_EQ(*ReadWholeFile(target), "precious");
    EXPECT_EQ(modeOf(target), 0640u);
  }
  // A regular file of its own is read, and written in place.
  fs::remove_all(p);
  ASSERT_TRUE(WriteWholeFile(p, "a long first version", 0600,
                             Occupant::kSoleRegularFile)
                  .ok());
  ASSERT_TRUE(
      WriteWholeFile(p, "short", 0600, Occupant::kSoleRegularFile).ok());
  EXPECT_EQ(*ReadWholeFile(p, Occupant::kSoleRegularFile), "short");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(FilesTest, MakeParentDirsAndRealPath) {
  // Every missing directory above the file, with the mode exactly, whatever
  // the umask; the file itself is not made.
  const std::string file = dir + "/a/b/c/file";
  const mode_t old = umask(077);
  base::Error made = MakeParentDirs(file, 0755);
  umask(old);
  ASSERT_TRUE(made.ok()) << made.message();
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(dir + d)) << d;
    EXPECT_EQ(modeOf(dir + d), 0755u) << d;
  }
  EXPECT_FALSE(fs::exists(file));
  // Existing ones, or links to them, are left as they are.
  ASSERT_EQ(chmod((dir + "/a/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/a").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_TRUE(MakeParentDirs(dir + "/link/b/c/file", 0755).ok());
  EXPECT_TRUE(MakeParentDirs(file, 0755).ok());
  EXPECT_EQ(modeOf(dir + "/a/b"), 0700u);
  EXPECT_TRUE(MakeParentDirs("relative-file", 0755).ok());
  // A file in the way.
  ASSERT_TRUE(WriteWholeFile(dir + "/plain", "", 0600).ok());
  base::Error blocked = MakeParentDirs(dir + "/plain/sub/file", 0755);
  EXPECT_EQ(blocked.code(), ENOTDIR);
  EXPECT_EQ(blocked.message(),
            "mkdir " + dir + "/plain: " + base::ErrnoText(ENOTDIR));

  // RealPath resolves every link and "..", and needs the path to exist.
  auto real = RealPath(dir + "/link/b/../b/c");
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(*real, fs::canonical(dir + "/a/b/c").string());
  EXPECT_TRUE(RealPath(dir + "/link/none").error().IsNotFound());
}

}  // namespace
}  // namespace quorvel::platform
