#include "internal/platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
  // The extra open flags reach the open.
  base::Error nofollow = WriteWholeFile(link, "x", 0600, O_NOFOLLOW);
  EXPECT_EQ(nofollow.code(), ELOOP);
  EXPECT_FALSE(fs::exists(dir + "/nofile"));
  ASSERT_TRUE(WriteWholeFile(dir + "/gone", "x", 0600).ok());
  EXPECT_TRUE(RemoveFile(dir + "/gone").ok());
  EXPECT_FALSE(fs::exists(dir + "/gone"));
}

}  // namespace
}  // namespace quorvel::platform
