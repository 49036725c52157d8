// The checks of quorvelctl doctor as plain functions, the macOS ones fed a
// Mac's outputs, and the tools of the checks run for real (missing, and
// hanging past their limit).
#include "cmd/quorvelctl/doctor.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/platform/files.h"
#include "internal/platform/users.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::doctor {
namespace {

using platform::System;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string line(const Finding& f) { return FormatLine(f); }

TEST(DoctorSocket, ModeOwnerAndType) {
  const struct {
    SocketFacts facts;
    std::string want;
  } rows[] = {
      {{0, true, 0666, 0}, "OK socket: /s is root's socket, mode 0666"},
      {{ENOENT},
       "FAIL socket: no socket at /s: the helper is not running; "
       "start it: sudo systemctl start quorvel-helper"},
      {{EACCES}, "FAIL socket: cannot look at /s: Permission denied"},
      {{0, false, 0644, 0}, "FAIL socket: /s is not a socket"},
      // Someone else's socket at the helper's path: not the helper.
      {{0, true, 0666, 1000}, "FAIL socket: /s belongs to uid 1000, not root"},
      {{0, true, 0600, 0}, "WARN socket: /s has mode 0600, not 0666"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckSocket("/s", r.facts, System::kLinux)),
                StartsWith(r.want));
  }
  EXPECT_THAT(line(CheckSocket("/s", {ENOENT}, System::kMacOS)),
              HasSubstr("sudo launchctl bootstrap system "
                        "/Library/LaunchDaemons/com.quorvel.helper.plist"));
}

TEST(DoctorReach, TellsTheCausesApart) {
  ReachFacts answered;
  answered.answered = true;
  answered.took = std::chrono::milliseconds(3);
  ReachFacts slow = answered;
  slow.took = std::chrono::milliseconds(1500);
  ReachFacts tooMany = answered;
  tooMany.errorCode = protocol::kTooManyConnections;
  ReachFacts silent;
  silent.timedOut = true;
  silent.answerWait = std::chrono::milliseconds(5000);
  auto refused = [](int err, bool isSocket) {
    ReachFacts f;
    f.connectErrno = err;
    f.pathIsSocket = isSocket;
    return f;
  };
  const struct {
    ReachFacts facts;
    System system;
    std::string want;
  } rows[] = {
      {answered, System::kLinux, "OK helper: the helper answered in 3 ms"},
      {slow, System::kLinux,
       "WARN helper: the helper answered, but slowly: in 1500 ms"},
      {refused(ENOENT, false), System::kLinux, "FAIL helper: no helper at /s"},
      {refused(ECONNREFUSED, true), System::kLinux,
       "FAIL helper: nobody listens at /s (a socket left behind"},
      {refused(EAGAIN, true), System::kLinux,
       "FAIL helper: the helper is busy: it took no new connection in 5 s"},
      // A Mac refuses a full queue as it refuses a socket left behind.
      {refused(ECONNREFUSED, true), System::kMacOS,
       "FAIL helper: no connection taken in 5 s: the helper is busy, or "
       "gone"},
      {refused(EACCES, true), System::kLinux,
       "FAIL helper: permission denied on connect to /s"},
      {tooMany, System::kLinux,
       "FAIL helper: the helper refused this connection: too many"},
      {silent, System::kLinux,
       "FAIL helper: the helper took the connection but did not answer in "
       "5 s"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckReach("/s", r.facts, r.system)), StartsWith(r.want));
  }
}

TEST(DoctorVersion, WarnsWhenReleaseProtocolOrBuildDiffer) {
  const Self self{"1.2.0", 1, "1.2.0+gabc"};
  const struct {
    VersionAnswer helper;
    Verdict want;
  } rows[] = {
      {{"1.2.0", 1, "1.2.0+gabc"}, Verdict::kOk},
      {{"1.2.0", 1, ""}, Verdict::kOk},  // an older helper: no build
      {{"1.1.0", 1, ""}, Verdict::kWarn},
      {{"1.2.0", 2, "1.2.0+gabc"}, Verdict::kWarn},
      {{"1.2.0", 1, "1.2.0+gdef"}, Verdict::kWarn},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.helper.Version + " " + r.helper.Build);
    EXPECT_EQ(CheckVersion(r.helper, self).verdict, r.want);
  }
  EXPECT_EQ(line(CheckVersion({"1.2.0", 1, "1.2.0+gdef"}, self)),
            "WARN version: helper 1.2.0 (protocol 1, build 1.2.0+gdef), "
            "quorvelctl 1.2.0 (protocol 1, build 1.2.0+gabc): one release, "
            "two builds; the helper that runs is not the one installed with "
            "this quorvelctl: restart the helper, or reinstall both");
  // A quorvelctl that knows no build of its own compares none.
  EXPECT_EQ(CheckVersion({"1.2.0", 1, "1.2.0+gdef"}, {"1.2.0", 1, ""}).verdict,
            Verdict::kOk);
}

Asked<AccessAnswer> accessAnswer(const std::string& json) {
  Asked<AccessAnswer> a;
  a.answered = json::Decode(json, a.result).ok();
  return a;
}

Asked<AccessAnswer> accessError(int64_t code, std::string message) {
  Asked<AccessAnswer> a;
  a.answered = true;
  a.error = protocol::Error{code, std::move(message)};
  return a;
}

TEST(DoctorAccess, ShowsBothDecisionsAndTheReasons) {
  EXPECT_EQ(line(CheckAccess(accessAnswer(
                R"({"uid":501,"pid":812,"receivesOutput":true,)"
                R"("mayControl":true,"rules":{"signatures":"off"}})"))),
            "OK access: uid 501, pid 812: may start and stop the engine and "
            "read its output");
  EXPECT_EQ(
      line(CheckAccess(accessAnswer(
          R"({"uid":501,"pid":812,"team":"ABCDE12345","receivesOutput":true,)"
          R"("mayControl":false,"controlRefusal":"not a member of group )"
          R"(quorvel","rules":{"group":"quorvel"}})"))),
      "FAIL access: uid 501, pid 812, team ABCDE12345: may not start or stop "
      "the engine (not a member of group quorvel); may read its output; "
      "each reason names what would pass; root (sudo) is always let in");
  // Reasons come from the helper: shown escaped.
  EXPECT_THAT(line(CheckAccess(accessAnswer(
                  R"({"uid":7,"pid":9,"receivesOutput":false,)"
                  R"("outputRefusal":"x\u001b[2Jy","mayControl":false,)"
                  R"("controlRefusal":"being debugged"})"))),
              HasSubstr("(being debugged); may not read its output "
                        "(x\\x1b[2Jy)"));
  EXPECT_EQ(line(CheckAccess(accessError(protocol::kMethodNotFound,
                                         "Method not found: access"))),
            "WARN access: helper too old to explain access; upgrade it");
}

TEST(DoctorTeam, TheCallersTeamAgainstTheHelpers) {
  auto answer = [](std::string team, std::string signatures,
                   std::string signingTeam) {
    Asked<AccessAnswer> a;
    a.answered = true;
    a.result.Team = std::move(team);
    a.result.Rules.Signatures = std::move(signatures);
    a.result.Rules.SigningTeam = std::move(signingTeam);
    return a;
  };
  const struct {
    Asked<AccessAnswer> access;
    int64_t uid;
    std::string want;
  } rows[] = {
      {answer("ABCDE12345", "team", "ABCDE12345"), 501,
       "OK team: this program is signed by team ABCDE12345, as the helper "
       "requires"},
      {answer("ZZZZZ99999", "team", "ABCDE12345"), 501,
       "FAIL team: this program is signed by team ZZZZZ99999; the helper "
       "requires team ABCDE12345"},
      {answer("", "team", "ABCDE12345"), 501,
       "FAIL team: this program has no signing team the helper saw"},
      {answer("", "team", "ABCDE12345"), 0, "OK team: root is let in"},
      {answer("", "team", ""), 501,
       "WARN team: the helper is not signed by a team, so it lets only root"},
      {answer("", "off", ""), 501,
       "WARN team: the helper checks no code signatures"},
      {answer("", "requirement", ""), 501,
       "OK team: the helper applies its own code-signing requirement"},
      {accessError(protocol::kMethodNotFound, "Method not found"), 501,
       "WARN team: the helper did not say which signing team it saw; upgrade "
       "the helper"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckTeam(r.access, r.uid)), StartsWith(r.want));
  }
}

TEST(DoctorGroup, TheDatabaseAgainstTheSession) {
  auto facts = [](bool inDatabase, bool inSession) {
    GroupFacts f;
    f.group = "quorvel";
    f.uid = 501;
    f.userName = "alice";
    f.inDatabase = inDatabase;
    f.inSession = inSession;
    return f;
  };
  GroupFacts missing = facts(false, false);
  missing.groupExists = false;
  GroupFacts root = facts(false, false);
  root.uid = 0;
  // What "access" said decides where the database and the session differ.
  auto told = [&](bool inDatabase, bool inSession, bool mayControl) {
    GroupFacts f = facts(inDatabase, inSession);
    f.mayControl = mayControl;
    return f;
  };
  const std::string add = "an administrator adds you with: " +
                          platform::AddToGroupCommand("alice", "quorvel") +
                          " (then log in again)";
  const std::string predates =
      " group: the user database lists you in group quorvel, but this "
      "session predates it; log out and in again";
  const std::string unlisted =
      " group: this session has group quorvel, but the user database does "
      "not list you in it";
  const struct {
    GroupFacts facts;
    std::string want;
  } rows[] = {
      {facts(true, true), "OK group: a member of group quorvel"},
      {facts(true, false), "WARN" + predates},
      {told(true, false, true), "WARN" + predates},
      {told(true, false, false), "FAIL" + predates},
      {facts(false, true), "FAIL" + unlisted + "; " + add},
      {told(false, true, false), "FAIL" + unlisted + "; " + add},
      {told(false, true, true),
       "WARN" + unlisted + ": the next login loses it; " + add},
      {facts(false, false),
       "FAIL group: not a member of group quorvel; " + add},
      {missing,
       "FAIL group: group quorvel does not exist; reinstall the helper's "
       "package, which creates it"},
      {root, "OK group: root is let in without group quorvel"},
  };
  for (const auto& r : rows) EXPECT_EQ(line(CheckGroup(r.facts)), r.want);
}

ToolRun ran(std::string out, int status = 0) { return {{}, status, out}; }
ToolRun notRun(std::string error) { return {std::move(error), -1, {}}; }

TEST(DoctorService, TheUnitsStates) {
  const struct {
    ToolRun active, enabled;
    bool answered;
    std::string want;
  } rows[] = {
      {ran("active\n"), ran("enabled\n"), true,
       "OK service: quorvel-helper.service is active and enabled"},
      {ran("active\n"), ran("disabled\n", 1), true,
       "WARN service: quorvel-helper.service is active and disabled: it will "
       "not start at boot; sudo systemctl enable quorvel-helper"},
      {ran("failed\n", 3), ran("enabled\n"), false,
       "FAIL service: quorvel-helper.service is failed and enabled; see "
       "journalctl -u quorvel-helper"},
      {ran("inactive\n", 3), ran("disabled\n", 1), false,
       "FAIL service: quorvel-helper.service is inactive and disabled; sudo "
       "systemctl enable --now quorvel-helper"},
      {ran("inactive\n", 3), ran("enabled\n"), true,
       "WARN service: quorvel-helper.service is inactive and enabled, yet a "
       "helper answers"},
      {ran("inactive\n", 3), ran("", 1), false,
       "WARN service: quorvel-helper.service is not installed"},
      {ran("inactive\n", 3), ran("not-found\n", 4), false,
       "WARN service: quorvel-helper.service is not installed"},
      {ran("inactive\n", 3), ran("masked\n", 1), false,
       "FAIL service: quorvel-helper.service is masked"},
      {notRun("/usr/bin/systemctl: No such file or directory"),
       ran("enabled\n"), true,
       "WARN service: cannot ask systemd: /usr/bin/systemctl: No such file"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckService(r.active, r.enabled, r.answered)),
                StartsWith(r.want));
  }
}

// What `launchctl print system/<label>` shows, written by hand in the
// layout that macOS 13 and later print (launchctl(1) warns that the layout
// is not an interface), not captured from a Mac: there is none here. Only
// its "state", "pid" and last exit lines in the job's own block are read.
const char kRunningJob[] = R"(system/com.quorvel.helper = {
	active count = 1
	path = /Library/LaunchDaemons/com.quorvel.helper.plist
	type = LaunchDaemon
	state = running

	program = /usr/local/sbin/quorvel-helper
	arguments = {
		/usr/local/sbin/quorvel-helper
	}

	stderr path = /Library/Logs/com.quorvel.helper.log
	default environment = {
		PATH => /usr/bin:/bin:/usr/sbin:/sbin
	}

	domain = system
	exit timeout = 15
	runs = 1
	pid = 412
	forks = 0
	execs = 1
	last exit code = (never exited)

	event triggers = {
		com.apple.notifyd.matching => {
			state = 0
			pid = 1
		}
	}

	properties = keepalive | runatload | inferred program
}
)";

const char kExitedJob[] = R"(system/com.quorvel.helper.app = {
	active count = 0
	path = /Applications/Quorvel.app/Contents/Library/LaunchDaemons/com.quorvel.helper.app.plist
	type = LaunchDaemon
	state = not running

	bundle id = com.quorvel.client
	program identifier = Contents/MacOS/quorvel-helper (mode: 1)
	runs = 4
	last exit code = 1

	properties = keepalive | runatload
}
)";

const char kKilledJob[] = R"(system/com.quorvel.helper = {
	state = spawn scheduled
	runs = 7
	last exit code = (never exited)
	last terminating signal = Killed: 9
}
)";

TEST(DoctorLaunchd, ReadsTheJobsOwnBlock) {
  LaunchdJob j = ParseLaunchctlPrint(kPackageLabel, ran(kRunningJob));
  EXPECT_TRUE(j.loaded);
  EXPECT_EQ(j.state, "running");
  EXPECT_EQ(j.pid, 412);
  EXPECT_EQ(j.lastExit, "(never exited)");

  j = ParseLaunchctlPrint(kAppLabel, ran(kExitedJob));
  EXPECT_EQ(j.state, "not running");
  EXPECT_EQ(j.pid, 0);
  EXPECT_EQ(j.lastExit, "1");

  j = ParseLaunchctlPrint(kPackageLabel, ran(kKilledJob));
  EXPECT_EQ(j.state, "spawn scheduled");
  EXPECT_EQ(j.lastExit, "Killed: 9");

  // Not loaded: launchctl says so on its standard error and fails.
  j = ParseLaunchctlPrint(kAppLabel, ran("", 113));
  EXPECT_FALSE(j.loaded);
  EXPECT_TRUE(j.error.empty());
}

TEST(DoctorLaunchd, BothLabelsTogether) {
  const LaunchdJob running =
      ParseLaunchctlPrint(kPackageLabel, ran(kRunningJob));
  const LaunchdJob exited = ParseLaunchctlPrint(kAppLabel, ran(kExitedJob));
  const LaunchdJob killed = ParseLaunchctlPrint(kPackageLabel, ran(kKilledJob));
  const LaunchdJob noPackage = ParseLaunchctlPrint(kPackageLabel, ran("", 113));
  const LaunchdJob noApp = ParseLaunchctlPrint(kAppLabel, ran("", 113));
  const LaunchdJob noTool =
      ParseLaunchctlPrint(kAppLabel, notRun("run /bin/launchctl: timed out "
                                            "after 3000 ms"));
  const struct {
    const LaunchdJob& package;
    const LaunchdJob& app;
    bool answered;
    std::string want;
  } rows[] = {
      {running, noApp, true,
       "OK launchd: system/com.quorvel.helper: loaded, running (pid 412), "
       "last exit (never exited); system/com.quorvel.helper.app: not "
       "loaded"},
      {running, exited, true,
       "FAIL launchd: system/com.quorvel.helper: loaded, running (pid 412), "
       "last exit (never exited); system/com.quorvel.helper.app: loaded, not "
       "running, last exit 1: two helpers for one socket and one state file; "
       "remove the package's: sudo launchctl bootout "
       "system/com.quorvel.helper"},
      {noPackage, exited, false,
       "FAIL launchd: system/com.quorvel.helper: not loaded; "
       "system/com.quorvel.helper.app: loaded, not running, last exit 1: the "
       "job is loaded but not running"},
      {killed, noApp, false,
       "FAIL launchd: system/com.quorvel.helper: loaded, spawn scheduled, "
       "last exit Killed: 9;"},
      {noPackage, noApp, false,
       "FAIL launchd: system/com.quorvel.helper: not loaded; "
       "system/com.quorvel.helper.app: not loaded; install the package, or "
       "open the app and approve its helper"},
      {noPackage, noApp, true, "WARN launchd:"},
      {running, noTool, true,
       "WARN launchd: system/com.quorvel.helper: loaded, running (pid 412), "
       "last exit (never exited); system/com.quorvel.helper.app: not known "
       "(run /bin/launchctl: timed out after 3000 ms)"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckLaunchd(r.package, r.app, r.answered)),
                StartsWith(r.want));
  }
}

TEST(DoctorLog, SizeAndGrowth) {
  const std::string p = kMacLogPath;
  auto facts = [&](int err, int64_t before, int64_t after) {
    LogFacts f;
    f.path = p;
    f.statErrno = err;
    f.sizeBefore = before;
    f.sizeAfter = after;
    f.sample = kLogSample;
    return f;
  };
  const struct {
    LogFacts facts;
    std::string want;
  } rows[] = {
      {facts(ENOENT, 0, 0), "OK log: no log at " + p + " yet"},
      {facts(0, 4096, 4200), "OK log: " + p + " holds 4 KiB, not growing"},
      {facts(0, 4096, 4096 + kLogGrowthBytes),
       "WARN log: " + p + " grew by 64 KiB in 1000 ms (now 68 KiB)"},
      {facts(0, kLogLargeBytes + 1, kLogLargeBytes + 1),
       "WARN log: " + p + " holds 65536 KiB"},
      {facts(EACCES, 0, 0),
       "WARN log: cannot look at " + p + ": Permission denied"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckLogGrowth(r.facts)), StartsWith(r.want));
  }
}

TEST(DoctorEngine, RunningEndedAndGivenUp) {
  auto details = [](const std::string& json) {
    Asked<protocol::DetailsResult> a;
    a.answered = json::Decode(json, a.result).ok();
    return a;
  };
  const struct {
    Asked<protocol::DetailsResult> details;
    std::string want;
  } rows[] = {
      {details(R"({"running":true,"pid":4088,"status":"running"})"),
       "OK engine: running (pid 4088)"},
      {details(R"({"running":false,"status":"stopped"})"),
       "OK engine: not running"},
      {details(R"({"running":false,"lastExit":{"pid":4088,"signal":"SIGTERM",)"
               R"("stopRequested":true,"endedAt":1}})"),
       "OK engine: not running; last run: pid 4088 ended by SIGTERM after a "
       "stop request"},
      {details(R"({"running":false,"lastExit":{"pid":4088,"signal":"SIGSEGV",)"
               R"("endedAt":1}})"),
       "WARN engine: not running; last run: pid 4088 ended by SIGSEGV; see "
       "quorvelctl logs"},
      {details(R"({"running":false,"lastExit":{"pid":9,"exitCode":1,)"
               R"("endedAt":1},"restart":{"policy":"on-failure","attempt":2,)"
               R"("maxAttempts":5,"nextAt":99}})"),
       "WARN engine: not running: a restart waits, attempt 2 of 5; last run: "
       "pid 9 exited with status 1"},
      {details(R"({"running":false,"lastExit":{"pid":9,"exitCode":1,)"
               R"("endedAt":1},"restart":{"policy":"on-failure","attempt":5,)"
               R"("maxAttempts":5,"gaveUp":true}})"),
       "FAIL engine: not running: the helper gave up restarting it after 5 "
       "failures in a row; last run: pid 9 exited with status 1"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(line(CheckEngine(r.details)), StartsWith(r.want));
  }
}

// The tool of a check is run for real: a missing one and one that never
// ends are both a warning, the second once its time limit is up.
TEST(DoctorTools, MissingOrHangingToolIsAWarning) {
  testing::TempDir dir;
  const std::string hang = dir.path() + "/hang";
  ASSERT_TRUE(
      platform::WriteWholeFile(hang, "#!/bin/sh\nexec sleep 60\n", 0755).ok());
  ToolRun r = RunCheckTool(dir.path() + "/missing", {"is-active"},
                           std::chrono::milliseconds(3000));
  EXPECT_THAT(r.error, HasSubstr("No such file or directory"));
  r = RunCheckTool(hang, {}, std::chrono::milliseconds(200));
  EXPECT_THAT(r.error, HasSubstr("timed out after 200 ms"));

  // Diagnose on Linux with systemd there, its systemctl missing, and no
  // helper: the service line warns and nothing waits for the tool.
  doctor::Setup s;
  s.socketPath = dir.path() + "/none.sock";
  s.system = System::kLinux;
  s.systemdMarker = dir.path();
  s.systemctl = dir.path() + "/missing";
  std::vector<Finding> found = Diagnose(s);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].verdict, Verdict::kFail);
  EXPECT_EQ(found[1].verdict, Verdict::kFail);
  EXPECT_THAT(line(found[2]),
              StartsWith("WARN service: cannot ask systemd: " + s.systemctl));
  // The same with a systemctl that hangs, and on a Mac's branch with a
  // launchctl that hangs: warnings once the limit is up.
  s.systemctl = hang;
  s.toolDeadline = std::chrono::milliseconds(200);
  found = Diagnose(s);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_THAT(line(found[2]), HasSubstr("timed out after 200 ms"));
  s.system = System::kMacOS;
  s.launchctl = hang;
  s.macLog = dir.path() + "/none.log";
  found = Diagnose(s);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_THAT(line(found[2]), StartsWith("WARN launchd: system/"
                                         "com.quorvel.helper: not known"));
  EXPECT_THAT(line(found[3]), StartsWith("OK log: no log at"));
}

TEST(DoctorOutput, JsonForProgramsAndTheWorstVerdict) {
  const std::vector<Finding> findings = {
      {"socket", Verdict::kOk, "fine", ""},
      {"access", Verdict::kWarn, "helper too old to explain access",
       "upgrade it"},
  };
  EXPECT_EQ(FormatJson(findings),
            R"({"checks":[{"check":"socket","verdict":"ok","detail":"fine"},)"
            R"({"check":"access","verdict":"warn","detail":"helper too old )"
            R"(to explain access","advice":"upgrade it"}],"verdict":"warn"})");
  EXPECT_EQ(Overall(findings), Verdict::kWarn);
  EXPECT_EQ(Overall({}), Verdict::kOk);
}

}  // namespace
}  // namespace quorvel::doctor
