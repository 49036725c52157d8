// `quorvelctl doctor`: whether the helper is installed, running, reachable
// and willing to serve this caller, checked in order, one finding per check.
//
// Each check is a plain function from what was observed (a stat, an errno,
// an answer, a tool's output) to a Finding, so that the tests here run the
// macOS checks with a Mac's outputs as well as the Linux ones. Diagnose()
// gathers the observations and calls them; it runs every system tool by
// absolute path with a time limit, and a tool that is missing, fails or
// takes too long is a warning, never a hang. Nothing here keeps state
// between calls; Diagnose() is meant for one thread (it spawns tools).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/json.h"
#include "internal/platform/system.h"
#include "internal/protocol/protocol.h"

namespace quorvel::doctor {

enum class Verdict { kOk, kWarn, kFail };

// "OK", "WARN" or "FAIL".
const char* VerdictName(Verdict v);

// What one check found. Detail says what was seen; advice, empty for an OK,
// what to do about it. Both may hold text from the helper, unescaped.
struct Finding {
  std::string check;  // "socket", "helper", "version", ...
  Verdict verdict = Verdict::kOk;
  std::string detail;
  std::string advice;
};

// ----- The checks, as plain functions -----

// The socket file as stat(2) saw it: statErrno 0 when it exists.
struct SocketFacts {
  int statErrno = 0;
  bool isSocket = false;
  unsigned mode = 0;  // permission bits
  int64_t uid = -1;
};

// The helper makes its socket root's, mode 0666 (any local user's client
// may connect; what it may do is decided per request). Another owner means
// some other program holds the path.
inline constexpr unsigned kExpectedSocketMode = 0666;

Finding CheckSocket(const std::string& path, const SocketFacts& facts,
                    platform::System system);

// How reaching the helper went: a failed connect's errno (0: connected),
// whether the path was a socket after a failure, and once connected, how
// the first request (version) ended and how long connect and answer took.
struct ReachFacts {
  int connectErrno = 0;
  std::string connectError;
  bool pathIsSocket = false;
  // Once connected: the helper answered (any answer, errors included).
  bool answered = false;
  int64_t errorCode = 0;  // the answer's error code, 0 for a result
  bool timedOut = false;  // no answer within answerWait
  std::string lostWhy;    // the connection ended without an answer
  std::chrono::milliseconds took{0};
  std::chrono::milliseconds answerWait{0};
};

// An answer slower than this is worth a warning: the helper answers
// "version" from memory.
inline constexpr std::chrono::milliseconds kSlowAnswer{1000};

Finding CheckReach(const std::string& path, const ReachFacts& facts,
                   platform::System system);

// The "version" answer is protocol::VersionResult ("build" is empty from a
// helper older than it), the "access" answer protocol::AccessResult.
using VersionAnswer = protocol::VersionResult;
using AccessAnswer = protocol::AccessResult;

// This quorvelctl's own release, protocol and build (empty: not known).
struct Self {
  std::string version;
  int64_t protocol = 0;
  std::string build;
};

Finding CheckVersion(const VersionAnswer& helper, const Self& self);

// How a request other than the first ended: its result (read into the
// record), the helper's error, or no answer at all.
template <typename R>
struct Asked {
  bool answered = false;  // a result or an error came
  std::optional<protocol::Error> error;
  R result{};
  std::string failure;  // no answer, or one that does not read: why
};

// -32601 to "access" is a helper older than the method.
Finding CheckAccess(const Asked<AccessAnswer>& access);

// On a Mac: the signing team the helper saw for this caller against the one
// it requires. callerUid: who runs this (root passes whatever its signature).
Finding CheckTeam(const Asked<AccessAnswer>& access, int64_t callerUid);

// The client group against the caller's membership: in the user database
// and in this session's groups, fixed at login. A helper may go by either,
// so where the two differ, what "access" said this connection may do (when
// it said) decides between a warning and a failure; a helper too old to say
// goes by the database.
struct GroupFacts {
  std::string group;
  int64_t uid = -1;
  std::string userName;     // empty: no user entry
  std::string lookupError;  // the group or membership could not be read
  bool groupExists = true;
  bool inDatabase = false;
  bool inSession = false;
  std::optional<bool> mayControl;  // from "access"; none when not told
};

Finding CheckGroup(const GroupFacts& facts);

// A system tool's run: whether it ran and how it ended.
struct ToolRun {
  std::string error;  // empty when the tool ran to its end
  int exitStatus = -1;
  std::string out;
};

// On Linux with systemd: `systemctl is-active` and `is-enabled` of the
// unit; helperAnswered: whether a helper answered at the socket.
inline constexpr char kServiceUnit[] = "quorvel-helper.service";
Finding CheckService(const ToolRun& isActive, const ToolRun& isEnabled,
                     bool helperAnswered);

// On a Mac: one launchd job as `launchctl print system/<label>` shows it.
// The output is meant for people and its layout is not promised, so only
// a few "key = value" lines of the job's own block are read, and a job
// counts as loaded when the tool succeeds.
struct LaunchdJob {
  std::string label;
  std::string error;  // the tool could not be run or gave up
  bool loaded = false;
  std::string state;     // "running", "not running", "spawn scheduled", ...
  int64_t pid = 0;       // 0: none shown
  std::string lastExit;  // "last exit code" or "last terminating signal"
};

inline constexpr char kPackageLabel[] = "com.quorvel.helper";
inline constexpr char kAppLabel[] = "com.quorvel.helper.app";
inline constexpr char kPackagePlist[] =
    "/Library/LaunchDaemons/com.quorvel.helper.plist";

LaunchdJob ParseLaunchctlPrint(const std::string& label, const ToolRun& run);
Finding CheckLaunchd(const LaunchdJob& package, const LaunchdJob& app,
                     bool helperAnswered);

// On a Mac: the helper's log file (the jobs' standard error), sampled twice
// kLogSample apart. Unusual: larger than kLogLargeBytes, or growing by
// kLogGrowthBytes or more over the sample (the helper writes a few lines an
// hour when all is well; its peer-caused lines are rate-limited).
inline constexpr char kMacLogPath[] = "/Library/Logs/com.quorvel.helper.log";
inline constexpr std::chrono::milliseconds kLogSample{1000};
inline constexpr int64_t kLogLargeBytes = int64_t{64} << 20;
inline constexpr int64_t kLogGrowthBytes = int64_t{64} << 10;

struct LogFacts {
  std::string path;
  int statErrno = 0;
  int64_t sizeBefore = 0;
  int64_t sizeAfter = 0;
  std::chrono::milliseconds sample{0};
};
Finding CheckLogGrowth(const LogFacts& facts);

// The engine as "details" tells it: running, how the last one ended, a
// restart that waits or gave up.
Finding CheckEngine(const Asked<protocol::DetailsResult>& details);

// ----- Gathering and printing -----

struct Setup {
  std::string socketPath;
  // This quorvelctl's build setting: the group to check when the helper
  // does not name its own (an older helper).
  std::string clientGroup;
  Self self;
  platform::System system = platform::kThisSystem;
  // The tools and paths the checks read, absolute; tests point them
  // elsewhere.
  std::string systemctl = "/usr/bin/systemctl";
  std::string systemdMarker = "/run/systemd/system";
  std::string launchctl = "/bin/launchctl";
  std::string macLog = kMacLogPath;
  std::chrono::milliseconds toolDeadline{3000};
  std::chrono::milliseconds answerWait{5000};
};

// Runs every check that applies, in order. A helper that cannot be reached
// leaves out the checks that need its answers.
std::vector<Finding> Diagnose(const Setup& setup);

// Runs a tool for a check: its absence, a failure to start it or its
// running past deadline fill `error`.
ToolRun RunCheckTool(const std::string& path,
                     const std::vector<std::string>& args,
                     std::chrono::milliseconds deadline);

// "WARN version: helper 1.1.0, quorvelctl 1.2.0; install one release of
// both", texts from the helper escaped for a terminal.
std::string FormatLine(const Finding& f);

// The findings as one JSON object on one line, for programs:
// {"checks":[{"check":..,"verdict":"ok"|"warn"|"fail","detail":..,
// "advice":..}],"verdict":..}, advice left out when empty.
std::string FormatJson(const std::vector<Finding>& findings);

// The worst verdict of them all (kOk for none).
Verdict Overall(const std::vector<Finding>& findings);

}  // namespace quorvel::doctor
