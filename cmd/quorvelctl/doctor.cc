#include "cmd/quorvelctl/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/client/client.h"
#include "internal/client/connect_retry.h"
#include "internal/platform/files.h"
#include "internal/platform/spawn.h"
#include "internal/platform/users.h"

namespace quorvel::doctor {

namespace {

using std::chrono::milliseconds;

Finding ok(std::string check, std::string detail) {
  return {std::move(check), Verdict::kOk, std::move(detail), {}};
}
Finding warn(std::string check, std::string detail, std::string advice) {
  return {std::move(check), Verdict::kWarn, std::move(detail),
          std::move(advice)};
}
Finding fail(std::string check, std::string detail, std::string advice) {
  return {std::move(check), Verdict::kFail, std::move(detail),
          std::move(advice)};
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string seconds(milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

// How the helper is started on each system, as its installation does it.
std::string startAdvice(platform::System system) {
  if (system == platform::System::kMacOS) {
    return "start it: sudo launchctl bootstrap system " +
           std::string(kPackagePlist) +
           " (or open the app, which registers its own)";
  }
  return "start it: sudo systemctl start quorvel-helper (or, built from "
         "source, sudo quorvel-helper)";
}

// How the engine's last run ended: "pid 4088 exited with status 1".
std::string describeExit(const protocol::LastExit& e) {
  std::string how = "pid " + std::to_string(e.PID);
  if (e.ExitCode.has_value()) {
    how += " exited with status " + std::to_string(*e.ExitCode);
  } else if (!e.Signal.empty()) {
    how += " ended by " + e.Signal;
  } else {
    how += " ended";
  }
  if (e.StopRequested) how += " after a stop request";
  return how;
}

bool failed(const protocol::LastExit& e) {
  if (e.StopRequested) return false;
  return e.ExitCode.value_or(0) != 0 || !e.Signal.empty();
}

// The first word of a tool's output ("active\n" -> "active").
std::string firstWord(const std::string& out) {
  std::istringstream in(out);
  std::string word;
  in >> word;
  return word;
}

std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::string describeJob(const LaunchdJob& j) {
  std::string d = "system/" + j.label + ": ";
  if (!j.error.empty()) return d + "not known (" + j.error + ")";
  if (!j.loaded) return d + "not loaded";
  d +=
      "loaded, " + (j.state.empty() ? std::string("state not shown") : j.state);
  if (j.pid > 0) d += " (pid " + std::to_string(j.pid) + ")";
  if (!j.lastExit.empty()) d += ", last exit " + j.lastExit;
  return d;
}

// Whether a loaded job's last exit says it failed: an exit code other than
// 0, or a terminating signal.
bool jobExitFailed(const LaunchdJob& j) {
  const std::string& e = j.lastExit;
  if (e.empty() || e.starts_with("(never")) return false;
  return !(e == "0" || e.starts_with("0:") || e.starts_with("0 "));
}

struct JsonFinding {
  std::string Check;
  std::string Verdict;
  std::string Detail;
  std::string Advice;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("check", &JsonFinding::Check),
        json::Member("verdict", &JsonFinding::Verdict),
        json::Member("detail", &JsonFinding::Detail),
        json::Member("advice", &JsonFinding::Advice, json::kOmitEmpty));
  }
};

struct JsonReport {
  std::vector<JsonFinding> Checks;
  std::string Verdict;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("checks", &JsonReport::Checks),
                           json::Member("verdict", &JsonReport::Verdict));
  }
};

std::string lowerName(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
  }
  return "fail";
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "OK";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      return "FAIL";
  }
  return "FAIL";
}

Finding CheckSocket(const std::string& path, const SocketFacts& f,
                    platform::System system) {
  if (f.statErrno == ENOENT) {
    return fail("socket",
                "no socket at " + path + ": the helper is not running",
                startAdvice(system));
  }
  if (f.statErrno != 0) {
    return fail("socket",
                "cannot look at " + path + ": " + base::ErrnoText(f.statErrno),
                "check the directories above it, or pass --socket PATH");
  }
  if (!f.isSocket) {
    return fail("socket", path + " is not a socket",
                "remove it and restart the helper, which makes its socket "
                "there; or pass --socket PATH");
  }
  if (f.uid != 0) {
    return fail("socket",
                path + " belongs to uid " + std::to_string(f.uid) +
                    ", not root: another program holds the helper's path",
                "find what listens there; restart the helper, which takes "
                "the path back");
  }
  if ((f.mode & 07777) != kExpectedSocketMode) {
    return warn("socket",
                path + " has mode " + octal(f.mode) + ", not " +
                    octal(kExpectedSocketMode) +
                    ": users other than root may be unable to connect",
                "restart the helper, which sets the mode");
  }
  return ok("socket", path + " is root's socket, mode " + octal(f.mode));
}

Finding CheckReach(const std::string& path, const ReachFacts& f,
                   platform::System system) {
  const std::string took = std::to_string(f.took.count()) + " ms";
  if (f.connectErrno != 0) {
    switch (client::ListenerOf(f.connectErrno, system, f.pathIsSocket)) {
      case client::Listener::kAbsent:
        if (f.pathIsSocket) {
          return fail("helper",
                      "nobody listens at " + path +
                          " (a socket left behind by a helper that is gone)",
                      startAdvice(system));
        }
        return fail("helper", "no helper at " + path, startAdvice(system));
      case client::Listener::kBusy:
        return fail("helper",
                    "the helper is busy: it took no new connection in " +
                        seconds(client::kConnectWait),
                    "try again in a moment; if it stays busy, restart it");
      case client::Listener::kBusyOrAbsent:
        return fail("helper",
                    "no connection taken in " + seconds(client::kConnectWait) +
                        ": the helper is busy, or gone and its socket left "
                        "behind",
                    "see the launchd line below; " + startAdvice(system));
      case client::Listener::kOther:
        break;
    }
    if (f.connectErrno == EACCES || f.connectErrno == EPERM) {
      return fail("helper", "permission denied on connect to " + path,
                  "the socket should be mode 0666: restart the helper, which "
                  "sets it");
    }
    return fail("helper", "cannot connect to " + path + ": " + f.connectError,
                startAdvice(system));
  }
  if (f.answered && f.errorCode == protocol::kTooManyConnections) {
    return fail("helper",
                "the helper refused this connection: too many connections",
                "close other clients of this user (each user may hold a "
                "bounded number), then try again");
  }
  if (f.timedOut) {
    return fail("helper",
                "the helper took the connection but did not answer in " +
                    seconds(f.answerWait),
                "it may be stuck: restart it");
  }
  if (!f.answered) {
    return fail(
        "helper",
        "the helper closed the connection without an answer" +
            (f.lostWhy.empty() ? std::string() : " (" + f.lostWhy + ")"),
        "see its log; restart it");
  }
  if (f.took > kSlowAnswer) {
    return warn("helper", "the helper answered, but slowly: in " + took,
                "the machine or the helper is loaded; ask again later");
  }
  return ok("helper", "the helper answered in " + took);
}

Finding CheckVersion(const VersionAnswer& h, const Self& self) {
  auto describe = [](const std::string& who, const std::string& version,
                     int64_t protocol, const std::string& build) {
    std::string d =
        who + " " + version + " (protocol " + std::to_string(protocol);
    if (!build.empty()) d += ", build " + build;
    return d + ")";
  };
  const std::string both =
      describe("helper", h.Version, h.Protocol, h.Build) + ", " +
      describe("quorvelctl", self.version, self.protocol, self.build);
  if (h.Version != self.version || h.Protocol != self.protocol) {
    return warn("version", both,
                "install one release of both; after an update, restart the "
                "helper so that the new one runs");
  }
  if (!h.Build.empty() && !self.build.empty() && h.Build != self.build) {
    return warn("version", both + ": one release, two builds",
                "the helper that runs is not the one installed with this "
                "quorvelctl: restart the helper, or reinstall both");
  }
  return ok("version", both);
}

Finding CheckAccess(const Asked<AccessAnswer>& a) {
  if (!a.answered) return warn("access", a.failure, "ask again; see its log");
  if (a.error) {
    if (a.error->Code == protocol::kMethodNotFound) {
      return warn("access", "helper too old to explain access", "upgrade it");
    }
    return warn("access",
                "the helper answered \"access\" with error " +
                    std::to_string(a.error->Code) + ": " + a.error->Message,
                "see its log");
  }
  const AccessAnswer& r = a.result;
  std::string who = "uid " + std::to_string(r.UID);
  if (r.PID > 0) who += ", pid " + std::to_string(r.PID);
  if (!r.Team.empty()) who += ", team " + r.Team;
  if (r.MayControl && r.ReceivesOutput) {
    return ok("access",
              who + ": may start and stop the engine and read its output");
  }
  std::string d = who + ":";
  d += r.MayControl
           ? " may start and stop the engine;"
           : " may not start or stop the engine (" + r.ControlRefusal + ");";
  d += r.ReceivesOutput ? " may read its output"
                        : " may not read its output (" + r.OutputRefusal + ")";
  return fail("access", d,
              "each reason names what would pass; root (sudo) is always let "
              "in");
}

Finding CheckTeam(const Asked<AccessAnswer>& a, int64_t callerUid) {
  if (!a.answered || a.error) {
    return warn("team", "the helper did not say which signing team it saw",
                a.error && a.error->Code == protocol::kMethodNotFound
                    ? "upgrade the helper"
                    : "see the access line above");
  }
  const AccessAnswer& r = a.result;
  const std::string seen =
      r.Team.empty() ? "this program has no signing team the helper saw"
                     : "this program is signed by team " + r.Team;
  const std::string& mode = r.Rules.Signatures;
  if (mode == "off") {
    return warn("team", "the helper checks no code signatures: " + seen,
                "a development build: any program of any user may start "
                "engines as root; install a signed release");
  }
  if (mode == "requirement") {
    return ok("team",
              "the helper applies its own code-signing requirement; " + seen);
  }
  if (mode != "team") {
    return warn(
        "team",
        "the helper names no signature rule it knows (\"" + mode + "\")",
        "upgrade quorvelctl");
  }
  if (r.Rules.SigningTeam.empty()) {
    return warn("team",
                "the helper is not signed by a team, so it lets only root "
                "start the engine",
                "install the helper signed by its developer");
  }
  if (callerUid == 0) {
    return ok("team",
              "root is let in whatever its signature; the helper "
              "requires team " +
                  r.Rules.SigningTeam + " of others");
  }
  if (r.Team == r.Rules.SigningTeam) {
    return ok("team", seen + ", as the helper requires");
  }
  return fail("team",
              seen + "; the helper requires team " + r.Rules.SigningTeam,
              "use the app or a quorvelctl signed by that team, or sudo");
}

Finding CheckGroup(const GroupFacts& f) {
  const std::string& g = f.group;
  if (f.uid == 0) return ok("group", "root is let in without group " + g);
  if (!f.lookupError.empty()) {
    return warn("group",
                "cannot read membership of group " + g + ": " + f.lookupError,
                "check the system's user and group databases");
  }
  if (!f.groupExists) {
    return fail("group", "group " + g + " does not exist",
                "reinstall the helper's package, which creates it");
  }
  const std::string add =
      "an administrator adds you with: " +
      platform::AddToGroupCommand(
          f.userName.empty() ? std::string("USER") : f.userName, g);
  if (f.inDatabase && f.inSession) {
    return ok("group", "a member of group " + g);
  }
  if (f.inDatabase) {
    const std::string d = "the user database lists you in group " + g +
                          ", but this session predates it";
    if (f.mayControl == false) return fail("group", d, "log out and in again");
    return warn("group", d, "log out and in again");
  }
  if (f.inSession) {
    const std::string d = "this session has group " + g +
                          ", but the user database does not list you in it";
    if (f.mayControl == true) {
      return warn("group", d + ": the next login loses it",
                  add + " (then log in again)");
    }
    return fail("group", d, add + " (then log in again)");
  }
  return fail("group", "not a member of group " + g,
              add + " (then log in again)");
}

Finding CheckService(const ToolRun& isActive, const ToolRun& isEnabled,
                     bool helperAnswered) {
  for (const ToolRun* r : {&isActive, &isEnabled}) {
    if (!r->error.empty()) {
      return warn("service", "cannot ask systemd: " + r->error,
                  "check that systemctl is installed at /usr/bin/systemctl");
    }
  }
  const std::string active = firstWord(isActive.out);
  const std::string enabled = firstWord(isEnabled.out);
  const std::string unit = kServiceUnit;
  if (enabled.empty() || enabled == "not-found") {
    return warn("service", unit + " is not installed",
                helperAnswered ? "the helper runs otherwise; install the "
                                 "package for one that starts at boot"
                               : "install the package (or the service "
                                 "component, see the README)");
  }
  if (enabled == "masked") {
    return fail("service", unit + " is masked: systemd will not start it",
                "sudo systemctl unmask quorvel-helper, then start it");
  }
  const std::string both = unit + " is " + active + " and " + enabled;
  if (active == "active") {
    if (enabled == "enabled") return ok("service", both);
    return warn("service", both + ": it will not start at boot",
                "sudo systemctl enable quorvel-helper");
  }
  if (active == "failed") {
    return fail("service", both,
                "see journalctl -u quorvel-helper, then sudo systemctl "
                "restart quorvel-helper");
  }
  if (active == "inactive") {
    if (helperAnswered) {
      return warn("service",
                  both +
                      ", yet a helper answers: one started by "
                      "hand",
                  "stop that one and start the service, so that systemd "
                  "keeps it running");
    }
    return fail("service", both,
                enabled == "enabled"
                    ? "sudo systemctl start quorvel-helper"
                    : "sudo systemctl enable --now quorvel-helper");
  }
  return warn("service", both, "wait a moment and ask again");
}

LaunchdJob ParseLaunchctlPrint(const std::string& label, const ToolRun& run) {
  LaunchdJob j;
  j.label = label;
  if (!run.error.empty()) {
    j.error = run.error;
    return j;
  }
  // launchctl print fails (113: "Could not find service ... in domain for
  // system") for a job that is not loaded.
  if (run.exitStatus != 0) return j;
  j.loaded = true;
  std::istringstream in(run.out);
  std::string signal;
  int depth = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    // Only the job's own block, not the nested ones (its endpoints, its
    // environment, ...), whose keys may repeat ours.
    const bool opens = t.ends_with("{");
    if (t == "}") {
      depth--;
      continue;
    }
    if (depth == 1 && !opens) {
      const size_t eq = t.find(" = ");
      if (eq != std::string::npos) {
        const std::string key = t.substr(0, eq);
        const std::string value = t.substr(eq + 3);
        if (key == "state") {
          j.state = value;
        } else if (key == "pid") {
          j.pid = std::strtoll(value.c_str(), nullptr, 10);
        } else if (key == "last exit code" || key == "last exit status") {
          j.lastExit = value;
        } else if (key == "last terminating signal") {
          signal = value;
        }
      }
    }
    if (opens) depth++;
  }
  if (!signal.empty()) j.lastExit = signal;
  return j;
}

Finding CheckLaunchd(const LaunchdJob& pkg, const LaunchdJob& app,
                     bool helperAnswered) {
  const std::string both = describeJob(pkg) + "; " + describeJob(app);
  if (!pkg.error.empty() || !app.error.empty()) {
    return warn("launchd", both, "check that /bin/launchctl answers");
  }
  if (pkg.loaded && app.loaded) {
    return fail(
        "launchd", both + ": two helpers for one socket and one state file",
        "remove the package's: sudo launchctl bootout system/" +
            std::string(kPackageLabel) + ", then remove " + kPackagePlist);
  }
  if (!pkg.loaded && !app.loaded) {
    if (helperAnswered) {
      return warn("launchd",
                  both +
                      ", yet a helper answers: one started by "
                      "hand",
                  "install the package or let the app register its helper, "
                  "so that launchd keeps it running");
    }
    return fail("launchd", both,
                "install the package, or open the app and approve its helper "
                "in System Settings, Login Items");
  }
  const LaunchdJob& j = pkg.loaded ? pkg : app;
  if (j.state == "running") return ok("launchd", both);
  if (jobExitFailed(j)) {
    return fail("launchd", both + ": the job is loaded but not running",
                "see " + std::string(kMacLogPath) +
                    "; sudo launchctl kickstart -k system/" + j.label);
  }
  return warn("launchd", both + ": the job is loaded but not running",
              "sudo launchctl kickstart system/" + j.label);
}

Finding CheckLogGrowth(const LogFacts& f) {
  if (f.statErrno == ENOENT) {
    return ok("log", "no log at " + f.path + " yet");
  }
  if (f.statErrno != 0) {
    return warn(
        "log", "cannot look at " + f.path + ": " + base::ErrnoText(f.statErrno),
        "check the file's permissions");
  }
  const int64_t grown = f.sizeAfter - f.sizeBefore;
  const std::string size = std::to_string(f.sizeAfter / 1024) + " KiB";
  if (grown >= kLogGrowthBytes) {
    return warn("log",
                f.path + " grew by " + std::to_string(grown / 1024) +
                    " KiB in " + std::to_string(f.sample.count()) +
                    " ms (now " + size + ")",
                "something writes to it without pause: read its last lines");
  }
  if (f.sizeAfter > kLogLargeBytes) {
    return warn("log", f.path + " holds " + size,
                "read its last lines for what fills it; the file may be "
                "removed once read");
  }
  return ok("log", f.path + " holds " + size + ", not growing unusually");
}

Finding CheckEngine(const Asked<protocol::DetailsResult>& a) {
  if (!a.answered) return warn("engine", a.failure, "ask again");
  if (a.error) {
    if (a.error->Code == protocol::kMethodNotFound) {
      return warn("engine", "helper too old to tell how the engine ended",
                  "upgrade it; quorvelctl status says whether one runs");
    }
    return warn("engine",
                "the helper answered \"details\" with error " +
                    std::to_string(a.error->Code) + ": " + a.error->Message,
                "see its log");
  }
  const protocol::DetailsResult& r = a.result;
  const std::string last =
      r.LastExit ? "; last run: " + describeExit(*r.LastExit) : std::string();
  if (r.Running) {
    return ok("engine", "running (pid " + std::to_string(r.PID) + ")" + last);
  }
  if (r.Restart && r.Restart->GaveUp) {
    return fail("engine",
                "not running: the helper gave up restarting it after " +
                    std::to_string(r.Restart->Attempt.value_or(0)) +
                    " failures in a row" + last,
                "see quorvelctl logs, mend the engine or its config, then "
                "start it again");
  }
  if (r.Restart && r.Restart->NextAt != 0) {
    return warn("engine",
                "not running: a restart waits, attempt " +
                    std::to_string(r.Restart->Attempt.value_or(0)) + " of " +
                    std::to_string(r.Restart->MaxAttempts.value_or(0)) + last,
                "see quorvelctl logs for why it fails");
  }
  if (r.LastExit && failed(*r.LastExit)) {
    return warn("engine", "not running" + last,
                "see quorvelctl logs for why it ended");
  }
  return ok("engine", "not running" + last);
}

ToolRun RunCheckTool(const std::string& path,
                     const std::vector<std::string>& args,
                     milliseconds deadline) {
  ToolRun run;
  if (::access(path.c_str(), X_OK) != 0) {
    run.error = path + ": " + base::ErrnoText(errno);
    return run;
  }
  auto out = platform::RunTool(path, args, deadline);
  if (!out.ok()) {
    run.error = out.error().message();
    return run;
  }
  run.exitStatus = out->exitStatus;
  run.out = std::move(out->out);
  return run;
}

namespace {

SocketFacts statSocket(const std::string& path) {
  SocketFacts f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.statErrno = errno;
    return f;
  }
  f.isSocket = S_ISSOCK(st.st_mode);
  f.mode = static_cast<unsigned>(st.st_mode & 07777);
  f.uid = static_cast<int64_t>(st.st_uid);
  return f;
}

template <typename R>
Asked<R> ask(client::Client& c, const char* method, milliseconds wait) {
  Asked<R> a;
  const client::Outcome out = c.Call(method, "", wait);
  switch (out.code) {
    case client::Code::kOk:
      if (base::Error err = json::Decode(out.result, a.result); !err.ok()) {
        a.failure = std::string("unreadable answer to \"") + method +
                    "\": " + err.message();
      } else {
        a.answered = true;
      }
      break;
    case client::Code::kHelperError:
      a.answered = true;
      a.error = out.error;
      break;
    case client::Code::kTimeout:
      a.failure =
          std::string("no answer to \"") + method + "\" in " + seconds(wait);
      break;
    default:
      a.failure = std::string("no answer to \"") + method + "\": " +
                  (out.error.Message.empty() ? "the connection ended"
                                             : out.error.Message);
      break;
  }
  return a;
}

GroupFacts groupFacts(const std::string& group) {
  GroupFacts f;
  f.group = group;
  const uid_t uid = ::geteuid();
  f.uid = uid;
  if (auto name = platform::UserName(uid); name.ok()) f.userName = *name;
  auto gid = platform::LookupGroup(group);
  if (!gid.ok()) {
    if (gid.error().IsNotFound()) {
      f.groupExists = false;
    } else {
      f.lookupError = gid.error().message();
    }
    return f;
  }
  auto member = platform::UserInGroup(uid, group);
  if (!member.ok()) {
    f.lookupError = member.error().message();
    return f;
  }
  f.inDatabase = *member;
  // The session's groups, fixed when it began: the effective group and the
  // supplementary ones.
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
  const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
  groups.resize(static_cast<size_t>(std::max(got, 0)));
  groups.push_back(::getegid());
  f.inSession = std::find(groups.begin(), groups.end(), *gid) != groups.end();
  return f;
}

LogFacts sampleLog(const std::string& path) {
  LogFacts f;
  f.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.statErrno = errno;
    return f;
  }
  f.sizeBefore = static_cast<int64_t>(st.st_size);
  std::this_thread::sleep_for(kLogSample);
  f.sample = kLogSample;
  f.sizeAfter = ::stat(path.c_str(), &st) == 0
                    ? static_cast<int64_t>(st.st_size)
                    : f.sizeBefore;
  return f;
}

}  // namespace

std::vector<Finding> Diagnose(const Setup& s) {
  using Clock = std::chrono::steady_clock;
  std::vector<Finding> findings;
  findings.push_back(
      CheckSocket(s.socketPath, statSocket(s.socketPath), s.system));

  ReachFacts reach;
  reach.answerWait = s.answerWait;
  const auto t0 = Clock::now();
  client::Outcome opened;
  auto c = client::Client::Open(s.socketPath, client::Options{}, &opened);
  Asked<VersionAnswer> version;
  if (opened.code != client::Code::kOk) {
    reach.connectErrno = opened.error.Code != 0
                             ? static_cast<int>(opened.error.Code)
                             : ECONNRESET;
    reach.connectError = opened.error.Message;
    reach.pathIsSocket = platform::IsSocketPath(s.socketPath);
  } else {
    const client::Outcome out =
        c->Call(protocol::kMethodVersion, "", s.answerWait);
    reach.took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    reach.answered =
        out.code == client::Code::kOk || out.code == client::Code::kHelperError;
    reach.errorCode =
        out.code == client::Code::kHelperError ? out.error.Code : 0;
    reach.timedOut = out.code == client::Code::kTimeout;
    reach.lostWhy = out.error.Message;
    if (out.code == client::Code::kOk) {
      version.answered = json::Decode(out.result, version.result).ok();
      if (!version.answered) version.failure = "unreadable version answer";
    } else if (out.code == client::Code::kHelperError) {
      version.answered = true;
      version.error = out.error;
    }
  }
  findings.push_back(CheckReach(s.socketPath, reach, s.system));
  const bool up =
      reach.answered && reach.errorCode != protocol::kTooManyConnections;

  Asked<AccessAnswer> access;
  Asked<protocol::DetailsResult> details;
  if (up) {
    if (version.answered && !version.error) {
      findings.push_back(CheckVersion(version.result, s.self));
    } else {
      findings.push_back(
          warn("version",
               version.error ? "the helper answered \"version\" with error " +
                                   std::to_string(version.error->Code) + ": " +
                                   version.error->Message
                             : version.failure,
               "see its log"));
    }
    access = ask<AccessAnswer>(*c, "access", s.answerWait);
    details = ask<protocol::DetailsResult>(*c, protocol::kMethodDetails,
                                           s.answerWait);
    findings.push_back(CheckAccess(access));
  }

  if (s.system == platform::System::kLinux) {
    if (::access(s.systemdMarker.c_str(), F_OK) == 0) {
      const ToolRun active = RunCheckTool(
          s.systemctl, {"is-active", kServiceUnit}, s.toolDeadline);
      const ToolRun enabled = RunCheckTool(
          s.systemctl, {"is-enabled", kServiceUnit}, s.toolDeadline);
      findings.push_back(CheckService(active, enabled, up));
    }
    // The helper's own group when it names one; this build's otherwise.
    const bool told = access.answered && !access.error;
    const std::string group = told ? access.result.Rules.Group : s.clientGroup;
    if (!group.empty()) {
      GroupFacts facts = groupFacts(group);
      if (told) facts.mayControl = access.result.MayControl;
      findings.push_back(CheckGroup(facts));
    }
  } else {
    auto job = [&](const char* label) {
      return ParseLaunchctlPrint(
          label,
          RunCheckTool(s.launchctl, {"print", std::string("system/") + label},
                       s.toolDeadline));
    };
    findings.push_back(CheckLaunchd(job(kPackageLabel), job(kAppLabel), up));
    findings.push_back(CheckLogGrowth(sampleLog(s.macLog)));
    if (up) findings.push_back(CheckTeam(access, ::geteuid()));
  }

  if (up) findings.push_back(CheckEngine(details));
  return findings;
}

std::string FormatLine(const Finding& f) {
  std::string line = std::string(VerdictName(f.verdict)) + " " + f.check +
                     ": " + base::EscapeForLog(f.detail);
  if (!f.advice.empty()) line += "; " + base::EscapeForLog(f.advice);
  return line;
}

std::string FormatJson(const std::vector<Finding>& findings) {
  JsonReport report;
  for (const Finding& f : findings) {
    report.Checks.push_back(
        {f.check, lowerName(f.verdict), f.detail, f.advice});
  }
  report.Verdict = lowerName(Overall(findings));
  auto text = json::Encode(report);
  return text.ok() ? *text : R"({"checks":[],"verdict":"fail"})";
}

Verdict Overall(const std::vector<Finding>& findings) {
  Verdict worst = Verdict::kOk;
  for (const Finding& f : findings) worst = std::max(worst, f.verdict);
  return worst;
}

}  // namespace quorvel::doctor
