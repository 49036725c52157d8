// Membership as this machine's databases state it. The cases are found in
// the databases at run time, so the test holds wherever it runs; a case the
// machine has no example of is left out.
#include "internal/platform/users.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::platform {
namespace {

constexpr char kNoSuchGroup[] = "quorvel-no-such-group";

std::string groupName(gid_t gid) {
  struct group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

// A user that some group lists as a member although it is not that user's
// primary group: membership that only the member list (or the system's
// group list for the user) shows.
std::optional<std::pair<uid_t, std::string>> supplementaryMember() {
  ::setgrent();
  std::optional<std::pair<uid_t, std::string>> found;
  while (struct group* g = ::getgrent()) {
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr && !found; m++) {
      struct passwd* pw = ::getpwnam(*m);
      if (pw != nullptr && pw->pw_gid != g->gr_gid) {
        found.emplace(pw->pw_uid, g->gr_name);
      }
    }
    if (found) break;
  }
  ::endgrent();
  return found;
}

TEST(UsersTest, LookupGroup) {
  const std::string root = groupName(0);
  ASSERT_FALSE(root.empty());
  auto gid = LookupGroup(root);
  ASSERT_TRUE(gid.ok()) << gid.error().message();
  EXPECT_EQ(*gid, 0u);

  auto none = LookupGroup(kNoSuchGroup);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNotFound()) << none.error().message();
}

TEST(UsersTest, UserInGroup) {
  const std::string rootGroup = groupName(0);
  ASSERT_FALSE(rootGroup.empty());
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string nobodyGroup = groupName(nobody->pw_gid);

  struct Case {
    std::string what;
    int64_t uid;
    std::string group;
    bool want;
  };
  std::vector<Case> cases = {
      {"root's primary group", 0, rootGroup, true},
      {"nobody's primary group", nobody->pw_uid, nobodyGroup, true},
      {"nobody is not in root's group", nobody->pw_uid, rootGroup, false},
      {"unknown uid", -1, rootGroup, false},
      {"uid (uid_t)-1", int64_t{static_cast<uid_t>(-1)}, nobodyGroup, false},
      {"uid without a user entry", 3999999, nobodyGroup, false},
  };
  if (auto member = supplementaryMember()) {
    cases.push_back({"listed member, not its primary group", member->first,
                     member->second, true});
  }
  for (const auto& c : cases) {
    auto in = UserInGroup(c.uid, c.group);
    ASSERT_TRUE(in.ok()) << c.what << ": " << in.error().message();
    EXPECT_EQ(*in, c.want) << c.what;
  }

  auto none = UserInGroup(0, kNoSuchGroup);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNotFound());
}

TEST(UsersTest, UserName) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (auto [uid, want] : {std::pair<uid_t, std::string>{0, "root"},
                           {nobody->pw_uid, "nobody"},
                           {3999999, ""}}) {
    auto name = UserName(uid);
    ASSERT_TRUE(name.ok()) << uid << ": " << name.error().message();
    EXPECT_EQ(*name, want) << uid;
  }
}

}  // namespace
}  // namespace quorvel::platform

namespace quorvel::platform {
namespace {

// A getgrouplist stand-in for a user in `total` groups (0, 1, ...). When
// they do not fit it stores what fits and returns -1, and sets the count as
// its system does: Linux to the number needed, macOS to the number stored.
template <class Id>
auto groupListOf(int total, bool macOS, int* calls) {
  return [=](Id* list, int* count) {
    (*calls)++;
    const int stored = std::min(*count, total);
    for (int i = 0; i < stored; i++) list[i] = static_cast<Id>(i);
    if (total <= *count) {
      *count = total;
      return total;
    }
    *count = macOS ? stored : total;
    return -1;
  };
}

TEST(UsersTest, CollectGroupsGrowsUntilEveryGroupFits) {
  for (bool macOS : {false, true}) {
    for (int total : {0, 3, 64, 65, 100, 1000}) {
      int calls = 0;
      std::vector<gid_t> got =
          macOS
              ? CollectGroups<int>(groupListOf<int>(total, true, &calls))
              : CollectGroups<gid_t>(groupListOf<gid_t>(total, false, &calls));
      ASSERT_EQ(got.size(), static_cast<size_t>(total))
          << (macOS ? "macOS" : "Linux") << ", " << total << " groups";
      for (int i = 0; i < total; i++) EXPECT_EQ(got[i], static_cast<gid_t>(i));
      // Linux says how many at once; macOS doubles from 64.
      EXPECT_LE(calls, macOS ? 6 : 2) << total << " groups";
    }
  }
  // A list that never fits ends at the bound with what fitted.
  int calls = 0;
  auto endless = [&calls](gid_t* list, int* count) {
    calls++;
    for (int i = 0; i < *count; i++) list[i] = 7;
    return -1;
  };
  EXPECT_EQ(CollectGroups<gid_t>(endless).size(), kMaxGroupsListed);
  EXPECT_LE(calls, 12);
}

}  // namespace
}  // namespace quorvel::platform
