// quorvelctl doctor run for real: with no helper, at a socket left behind,
// against the real helper (as root, as a non-member of the locked-down
// build's group, and as users whose session and user database disagree),
// and against a stand-in for a helper older than "access". Each case checks
// its line and the exit status, which is 1 exactly when a line says FAIL.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel-helper/e2e_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/platform/system.h"
#include "internal/protocol/protocol.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr bool kMac = platform::kThisSystem == platform::System::kMacOS;

class DoctorE2E : public HelperProcessTest {
 protected:
  // Runs argv (quorvelctl doctor, perhaps behind setpriv) and returns its
  // exit status, its output in *out.
  int run(const std::vector<std::string>& argv, std::string* out) {
    const std::string outPath = realDir + "/doctor.out";
    fs::remove(outPath);
    const int rc = WaitExit(SpawnLogged(argv, outPath), 60s);
    *out = ReadFile(outPath);
    return rc;
  }

  // quorvelctl doctor (ctl) at the socket path, as root.
  int doctor(const std::string& path, std::string* out,
             const std::string& ctl = CTL_BIN) {
    return run({ctl, "--socket", path, "doctor"}, out);
  }

  // The same as uid and gid 65534 with the supplementary groups given
  // (setpriv's --groups; empty: none), through paths every user reaches.
  int doctorAsNobody(const std::string& ctl, const std::string& groups,
                     std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534",
                                     "--regid=65534"};
    argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    argv.insert(argv.end(),
                {reachableCopy(ctl), "--socket", reachable(kSocket), "doctor"});
    return run(argv, out);
  }

  static bool needsRoot() {
    return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0;
  }

  // Waits for the locked-down helper's start-up lines: its socket takes
  // connections into the backlog a moment before.
  void startLockedHelper() {
    helper = SpawnLogged({LOCKED_HELPER_BIN}, kLog);
    ASSERT_TRUE(Eventually(
        [&] {
          return ReadFile(kLog).find("Engine control limited") !=
                 std::string::npos;
        },
        10s))
        << ReadFile(kLog);
  }
};

// The exit status is 1 exactly when a line says FAIL.
void expectStatusMatches(int rc, const std::string& out) {
  const bool failed = std::regex_search(out, std::regex("(^|\n)FAIL "));
  EXPECT_EQ(rc, failed ? 1 : 0) << out;
}

// Lines of out that begin with "<any verdict> check:".
std::string lineOf(const std::string& out, const std::string& check) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex("^(OK|WARN|FAIL) ([a-z]+):")) &&
        m[2] == check) {
      return l;
    }
  }
  return "";
}

TEST_F(DoctorE2E, NoHelperAndASocketLeftBehind) {
  std::string out;
  EXPECT_EQ(doctor(kSocket, &out), 1);
  EXPECT_THAT(lineOf(out, "socket"),
              HasSubstr("FAIL socket: no socket at " + kSocket +
                        ": the helper is not running; start it: sudo "));
  EXPECT_THAT(lineOf(out, "helper"),
              HasSubstr("FAIL helper: no helper at " + kSocket));
  // Nothing is asked of a helper that is not there.
  EXPECT_EQ(lineOf(out, "access"), "");
  EXPECT_EQ(lineOf(out, "engine"), "");

  // A socket whose listener is gone, as a killed helper leaves it.
  const std::string stale = kDir + "/stale.sock";
  {
    auto listener = platform::ListenUnix(stale, 8);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    ASSERT_EQ(chmod(stale.c_str(), 0666), 0);
  }
  EXPECT_EQ(doctor(stale, &out), 1);
  EXPECT_EQ(lineOf(out, "socket"),
            "OK socket: " + stale + " is root's socket, mode 0666");
  // A Mac refuses a full queue as it refuses a socket left behind.
  EXPECT_THAT(lineOf(out, "helper"),
              HasSubstr(kMac ? "FAIL helper: no connection taken in 5 s: the "
                               "helper is busy, or gone and its socket left "
                               "behind"
                             : "FAIL helper: nobody listens at " + stale +
                                   " (a socket left behind by a helper that "
                                   "is gone)"));
  ::unlink(stale.c_str());
}

// A listener whose queue of connections is full, and a socket this user
// may not connect to.
TEST_F(DoctorE2E, BusyAndRefusedConnects) {
  const std::string path = kDir + "/busy.sock";
  ::unlink(path.c_str());
  auto listener = platform::ListenUnix(path, 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  std::vector<platform::UniqueFd> queued;
  while (queued.size() < 64) {
    auto fd = platform::ConnectUnixNonBlocking(path);
    if (!fd.ok()) break;
    queued.push_back(std::move(*fd));
  }
  std::string out;
  EXPECT_EQ(doctor(path, &out), 1);
  EXPECT_THAT(lineOf(out, "helper"),
              HasSubstr(kMac ? "FAIL helper: no connection taken in 5 s: the "
                               "helper is busy, or gone"
                             : "FAIL helper: the helper is busy: it took no "
                               "new connection in 5 s; try again in a "
                               "moment; if it stays busy, restart it"));
  queued.clear();

  if (needsRoot()) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups", reachableCopy(CTL_BIN), "--socket",
                 reachable(path), "doctor"},
                &out),
            1);
  EXPECT_EQ(lineOf(out, "socket"),
            "WARN socket: " + reachable(path) +
                " has mode 0600, not 0666: users other than root may be "
                "unable to connect; restart the helper, which sets the mode");
  EXPECT_EQ(lineOf(out, "helper"),
            "FAIL helper: permission denied on connect to " + reachable(path) +
                "; the socket should be mode 0666: restart the helper, which "
                "sets it");
  ::unlink(path.c_str());
}

TEST_F(DoctorE2E, AHealthyHelperAsRoot) {
  startHelper();
  std::string out;
  const int rc = doctor(kSocket, &out);
  expectStatusMatches(rc, out);
  EXPECT_EQ(lineOf(out, "socket"),
            "OK socket: " + kSocket + " is root's socket, mode 0666");
  EXPECT_THAT(lineOf(out, "helper"),
              ContainsRegex("^OK helper: the helper answered in [0-9]+ ms$"));
  EXPECT_THAT(lineOf(out, "version"),
              HasSubstr(std::string("OK version: helper ") +
                        protocol::kHelperVersion + " (protocol 1"));
  EXPECT_THAT(lineOf(out, "access"),
              ContainsRegex("^OK access: uid 0, pid [0-9]+: may start and "
                            "stop the engine and read its output$"))
      << out;
  EXPECT_EQ(lineOf(out, "engine"), "OK engine: not running");

  // --json: one object, the same findings.
  EXPECT_EQ(run({CTL_BIN, "--socket", kSocket, "doctor", "--json"}, &out), rc);
  auto v = json::Parse(out);
  ASSERT_TRUE(v.ok()) << out;
  EXPECT_THAT(out, HasSubstr(R"({"check":"engine","verdict":"ok",)"
                             R"("detail":"not running"})"));
}

// The locked-down build lets only root and group "root" control the
// engine: to nobody, doctor says it is not a member and how to become one.
TEST_F(DoctorE2E, ANonMember) {
  if (needsRoot()) GTEST_SKIP() << "needs root and setpriv";
  startLockedHelper();
  std::string out;
  EXPECT_EQ(doctorAsNobody(LOCKED_CTL_BIN, "", &out), 1);
  EXPECT_EQ(lineOf(out, "group"),
            "FAIL group: not a member of group root; an administrator adds "
            "you with: sudo adduser nobody root (then log in again)");
  EXPECT_THAT(lineOf(out, "access"),
              ContainsRegex("^FAIL access: uid 65534, pid [0-9]+: may not "
                            "start or stop.*not a member of group root"))
      << out;
}

// A session that has the group while the user database does not list the
// user in it: setpriv gives nobody group root for this one run.
TEST_F(DoctorE2E, ASessionWithAGroupTheDatabaseDoesNotList) {
  if (needsRoot()) GTEST_SKIP() << "needs root and setpriv";
  startLockedHelper();
  std::string out;
  const int rc = doctorAsNobody(LOCKED_CTL_BIN, "0", &out);
  expectStatusMatches(rc, out);
  EXPECT_THAT(lineOf(out, "group"),
              ContainsRegex("^(WARN|FAIL) group: this session has group root, "
                            "but the user database does not list you in it"));
}

// The user database lists nobody in group root, but nobody's session began
// without it: the helper and doctor run in a mount namespace whose
// /etc/group is a copy with nobody added, so the machine's stays as it is.
TEST_F(DoctorE2E, AMemberWhoseSessionPredatesTheMembership) {
  if (needsRoot() || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and unshare";
  }
  const std::string groupFile = realDir + "/group";
  {
    std::ifstream in("/etc/group");
    std::ofstream out(groupFile);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("root:", 0) == 0) l += l.back() == ':' ? "nobody" : ",nobody";
      out << l << "\n";
    }
  }
  const std::string script = R"(
set -u
mount --bind "$1" /etc/group || exit 90
"$2" >>"$3" 2>&1 &
helper=$!
for i in $(seq 100); do
  grep -q "Engine control limited" "$3" && break
  sleep 0.1
done
/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$4" --socket "$5" doctor
rc=$?
kill "$helper"
wait "$helper"
exit "$rc"
)";
  std::string out;
  const int rc =
      run({"/usr/bin/unshare", "--mount", "--propagation", "private",
           "/bin/bash", "-c", script, "doctor-ns", groupFile, LOCKED_HELPER_BIN,
           kLog, reachableCopy(LOCKED_CTL_BIN), reachable(kSocket)},
          &out);
  if (rc == 90) GTEST_SKIP() << "cannot bind-mount here: " << out;
  expectStatusMatches(rc, out);
  EXPECT_THAT(lineOf(out, "group"),
              ContainsRegex("^(WARN|FAIL) group: the user database lists you "
                            "in group root, but this session predates it; log "
                            "out and in again$"))
      << out << ReadFile(kLog);
}

// A stand-in for a helper older than "access": it answers "version" and
// "details" and -32601 to the rest, on one connection, each by its id.
TEST_F(DoctorE2E, AHelperOlderThanAccess) {
  const std::string path = kDir + "/old.sock";
  ::unlink(path.c_str());
  auto listener = platform::ListenUnix(path, 8);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  std::thread server([&] {
    struct pollfd p = {listener->get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    auto conn = platform::AcceptUnix(listener->get());
    if (!conn.ok() || !platform::SetNonBlocking(conn->get(), false).ok()) {
      return;
    }
    std::string request;
    char c;
    while (::read(conn->get(), &c, 1) == 1) {
      if (c != '\n') {
        request += c;
        continue;
      }
      std::smatch m;
      std::regex_search(request, m, std::regex(R"("id":(\d+))"));
      const std::string id = m.empty() ? "null" : m[1].str();
      std::string out = R"({"id":)" + id;
      if (request.find(R"("method":"version")") != std::string::npos) {
        out += std::string(R"(,"result":{"version":")") +
               protocol::kHelperVersion + R"(","protocol":1}})";
      } else if (request.find(R"("method":"details")") != std::string::npos) {
        out += R"(,"result":{"running":false,"status":"stopped","clients":1}})";
      } else {
        out += R"(,"error":{"code":-32601,"message":"Method not found"}})";
      }
      out += "\n";
      if (::write(conn->get(), out.data(), out.size()) !=
          static_cast<ssize_t>(out.size())) {
        return;
      }
      request.clear();
    }
  });
  std::string out;
  EXPECT_EQ(doctor(path, &out), 0) << out;
  server.join();
  EXPECT_EQ(lineOf(out, "access"),
            "WARN access: helper too old to explain access; upgrade it");
  EXPECT_EQ(lineOf(out, "engine"), "OK engine: not running");
  expectStatusMatches(0, out);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace quorvel
