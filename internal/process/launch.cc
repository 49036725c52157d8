#include "internal/process/launch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/pipe.h"
#include "internal/platform/process_table.h"
#include "internal/platform/signals.h"
#include "internal/process/line_splitter.h"

namespace quorvel::process {

namespace {

// Bytes the relay asks for per read of a stream.
constexpr size_t kReadChunk = 64 * 1024;
// Once the engine has exited, rounds of reads the relay spends at most on
// what its pipes still hold before the exit notice may go out: bounded, as
// a descendant of the engine may keep writing.
constexpr int kDrainRounds = 16;
// How long the rest of the group has, once the engine has ended, to end
// by itself before it counts as left behind and is signalled: a member that
// was signalled with the engine needs a moment to be scheduled and die.
constexpr std::chrono::milliseconds kGroupSettle{250};
// Stacks of a launch's threads: neither recurses nor holds much.
constexpr size_t kRelayStackBytes = 256 << 10;
constexpr size_t kWatcherStackBytes = 64 << 10;

int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lines of one round of reads. A line that lies whole in a read buffer
// is kept as a view into it (the buffers stay put until the batch has been
// handed over); one the splitter had to piece together is copied.
class Batch {
 public:
  void Add(LogLevel level, std::string_view text, std::string_view buffer) {
    if (text.data() >= buffer.data() &&
        text.data() + text.size() <= buffer.data() + buffer.size()) {
      entries.push_back({level, text.data(), 0, text.size()});
    } else {
      entries.push_back({level, nullptr, copies.size(), text.size()});
      copies.append(text);
    }
  }
  bool empty() const { return entries.empty(); }
  std::span<const LogLine> Lines() {
    lines.clear();
    for (const Entry& e : entries) {
      const char* at = e.data != nullptr ? e.data : copies.data() + e.offset;
      lines.push_back({e.level, std::string_view(at, e.size)});
    }
    return lines;
  }
  void Clear() {
    entries.clear();
    copies.clear();
  }

 private:
  struct Entry {
    LogLevel level;
    const char* data;  // in a read buffer, or null: at offset in `copies`
    size_t offset;
    size_t size;
  };
  std::vector<Entry> entries;
  std::string copies;
  std::vector<LogLine> lines;
};

// One of the engine's streams as the relay reads it.
struct Stream {
  Stream(platform::UniqueFd& stream, LogLevel streamLevel)
      : fd(stream), level(streamLevel) {}

  platform::UniqueFd& fd;
  LogLevel level;
  LineSplitter lines;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kReadChunk);
  std::string_view got;  // the last read, until its batch is handed over
};

// Reads once from the stream and adds the complete lines to the batch. At
// the end of the stream or a read failure (neither is reported) the
// unfinished line goes in as well and the stream is closed.
void readStream(Stream& s, Batch& batch) {
  auto n = platform::ReadSome(s.fd.get(), s.buf.get(), kReadChunk);
  auto add = [&](std::string_view line) { batch.Add(s.level, line, s.got); };
  if (n.ok() && *n > 0) {
    s.got = std::string_view(s.buf.get(), *n);
    s.lines.Feed(s.got, add);
    return;
  }
  s.got = {};
  s.lines.Finish(add);
  s.fd.Reset();
}

}  // namespace

std::string DescribeEnd(const ExitRecord& end) {
  std::string how;
  if (end.exitCode.has_value()) {
    how = "exited with status " + std::to_string(*end.exitCode);
  } else if (end.signal.has_value()) {
    how = "ended by " + platform::SignalConstantName(*end.signal);
  } else {
    how = "ended (status unknown)";
  }
  if (end.stopRequested) how += " after a stop request";
  if (end.groupLeft < 0) {
    how += ", and its group, which could not be looked at, killed";
  } else if (end.groupLeft > 0) {
    how += ", and " + std::to_string(end.groupLeft) +
           (end.groupLeft == 1 ? " more process" : " more processes") +
           " of its group, ";
    if (end.groupEndedBy) {
      how += "ended by " + platform::SignalConstantName(*end.groupEndedBy);
    } else {
      how += std::to_string(end.groupLeftRunning) +
             " of them still running after SIGKILL";
    }
  }
  return how;
}

base::Result<std::shared_ptr<Launch>> Launch::Start(
    Owner& relayTo, int relayStopFd, const std::string& enginePath,
    const std::string& configPath, const Launcher& launcher,
    std::shared_ptr<const ConfigCopy> privateConfig, StopTimeouts groupEnd) {
  // The pipes come first: while descriptors run out, a launch fails before
  // anything else has been made.
  auto out = platform::MakePipe();
  if (!out.ok()) {
    return base::Error::Wrap("failed to get stdout pipe", out.error());
  }
  auto err = platform::MakePipe();
  if (!err.ok()) {
    return base::Error::Wrap("failed to get stderr pipe", err.error());
  }
  auto wake = platform::WakePipe::Make();
  if (!wake.ok()) {
    return base::Error::Wrap("failed to start tarnix", wake.error());
  }
  // The engine reads its private copy when it has one.
  const std::string configArg =
      privateConfig ? privateConfig->path() : configPath;
  std::shared_ptr<Launch> launch(
      new Launch(relayTo, relayStopFd, enginePath, configPath,
                 std::move(privateConfig), std::move(out->readEnd),
                 std::move(err->readEnd), std::move(wake.value()), groupEnd));
  // The threads exist before the engine does, so nothing can fail once it
  // runs. Until `go` fires they touch nothing.
  if (base::Error e = launch->startThreads(); !e.ok()) {
    launch->abandon();
    return base::Error::Wrap("failed to start tarnix", e);
  }
  platform::SpawnRequest req;
  req.program = enginePath;
  req.argv = {enginePath, "run", "--disable-color", "-c", configArg};
  req.newProcessGroup = true;
  req.newSession = true;
  req.stdoutFd = out->writeEnd.get();
  req.stderrFd = err->writeEnd.get();
  auto spawned = launcher(req);
  // Our copies of the write ends go when `out` and `err` do, or the relay
  // would never see the end.
  if (!spawned.ok()) {
    launch->abandon();
    // A check's refusal (the engine check of a signature build) stays one.
    if (spawned.error().IsDenied()) return spawned.error();
    return base::Error::Wrap("failed to start tarnix", spawned.error());
  }
  launch->childPid = *spawned;
  launch->startedAtUnix = unixSecondsNow();
  // Read now, while the child is certainly ours and unreaped: the state
  // record tells it apart from a later process with its PID by this.
  if (auto start = platform::ProcessStartOf(*spawned); start.ok()) {
    launch->startStamp = start->stamp;
  }
  return launch;
}

Launch::Launch(Owner& relayTo, int relayStopFd, std::string enginePath,
               std::string configPath,
               std::shared_ptr<const ConfigCopy> privateConfig,
               platform::UniqueFd stdoutRead, platform::UniqueFd stderrRead,
               platform::WakePipe exitWakePipe, StopTimeouts groupEnd)
    : owner(relayTo),
      stopFd(relayStopFd),
      engine(std::move(enginePath)),
      config(std::move(configPath)),
      configCopy(std::move(privateConfig)),
      groupGraces(groupEnd),
      outRead(std::move(stdoutRead)),
      errRead(std::move(stderrRead)),
      exitWake(std::move(exitWakePipe)) {}

Launch::~Launch() {
  // Threads still waiting for Go just end; the members' destructors join.
  if (!go.HasBeenNotified()) go.Notify();
}

base::Error Launch::startThreads() {
  for (auto [thread, stackBytes, body] :
       {std::tuple{&relay, kRelayStackBytes, &Launch::runRelay},
        std::tuple{&watcher, kWatcherStackBytes, &Launch::runWatcher}}) {
    auto started = platform::Thread::Start(
        stackBytes, [this, run = body] { (this->*run)(); });
    if (!started.ok()) {
      return base::Error::Wrap("create thread", started.error());
    }
    *thread = std::move(started.value());
  }
  return base::Error();
}

void Launch::abandon() {
  outRead.Reset();
  errRead.Reset();
  go.Notify();  // not `launched`: the threads just end
  Join();
}

void Launch::Go() {
  launched = true;
  go.Notify();
}

base::Error Launch::Signal(int sig, const GroupSignaller& how, bool byStop) {
  base::ReaderLock g(reapGate);
  if (reaped) return base::Error::FromErrno("", ESRCH);
  if (byStop) stopRequested.store(true);
  if (sig != 0) lastGroupSignal.store(sig);
  return how(childPid, sig);
}

bool Launch::WaitForExit(std::chrono::milliseconds timeout) {
  return exited.WaitFor(timeout);
}

bool Launch::Finished() const { return relay.Finished() && watcher.Finished(); }

void Launch::Join() {
  relay.Join();
  watcher.Join();
}

void Launch::runRelay() {
  go.Wait();
  if (launched) relayStreams();
  drained.Notify();
}

void Launch::relayStreams() {
  Stream streams[2] = {{outRead, LogLevel::kInfo}, {errRead, LogLevel::kError}};
  Batch batch;
  int exitFd = exitWake.readFd();
  // -1 while the engine runs; then the rounds left for what the pipes held
  // at its exit.
  int drainRounds = -1;
  auto drainedNow = [&] {
    exitFd = -1;
    drainRounds = -1;
    drained.Notify();  // the watcher closes exitWake from now on
  };
  while (streams[0].fd.valid() || streams[1].fd.valid()) {
    struct pollfd fds[4] = {{stopFd, POLLIN, 0},
                            {exitFd, POLLIN, 0},
                            {streams[0].fd.get(), POLLIN, 0},
                            {streams[1].fd.get(), POLLIN, 0}};
    auto r = platform::Poll(fds, drainRounds >= 0 ? 0 : -1);
    if (!r.ok()) break;
    if (fds[0].revents != 0) break;  // the Manager is going away
    if (*r == 0 && drainRounds >= 0) {
      drainedNow();  // nothing left from before the exit
      continue;
    }
    if (fds[1].revents != 0) {
      drainRounds = kDrainRounds;
      exitFd = -1;  // seen: not polled again
    }
    for (int i = 0; i < 2; i++) {
      if (fds[2 + i].revents != 0) readStream(streams[i], batch);
    }
    if (!batch.empty()) {
      owner.relayBatch(batch.Lines());
      batch.Clear();
    }
    if (drainRounds > 0 && --drainRounds == 0) drainedNow();
  }
  streams[0].fd.Reset();
  streams[1].fd.Reset();
}

void Launch::runWatcher() {
  go.Wait();
  if (!launched) return;
  const ExitRecord end = reap();
  // The engine is gone, and so is its need of the copy. (A descendant that
  // outlives it keeps what it has open, and nothing more.)
  configCopy.reset();
  owner.launchEnded(*this, end);
  exited.Notify();
  // What the engine wrote before its exit goes out first.
  exitWake.Wake();
  drained.Wait();
  exitWake = platform::WakePipe();
  const LogLine notice{LogLevel::kInfo, "tarnix process exited"};
  owner.relayBatch({&notice, 1});
  owner.launchAnnounced(*this);
}

ExitRecord Launch::reap() {
  (void)platform::WaitExited(childPid);
  ExitRecord end;
  end.pid = childPid;
  endGroup(&end);
  {
    base::WriterLock g(reapGate);
    auto status = platform::Reap(childPid);
    reaped = true;
    end.stopRequested = stopRequested.load();
    if (status.ok() && WIFEXITED(*status)) end.exitCode = WEXITSTATUS(*status);
    if (status.ok() && WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
  }
  end.endedAt = unixSecondsNow();
  return end;
}

void Launch::endGroup(ExitRecord* end) {
  // Members that end with the engine, from the same cause (a signal to the
  // whole group, a Stop's), are not left behind: they get a moment to go
  // by themselves before they count.
  int left = waitGroupEmpty(kGroupSettle);
  if (left == 0) return;
  end->groupLeft = left;
  if (left < 0) {
    // Nothing tells whether members remain, or when they have gone: the
    // group goes at once, as launchd and systemd end what a job leaves.
    (void)platform::SignalGroup(childPid, SIGKILL);
    return;
  }
  // The child is an unreaped zombie: its PID, and with it the group's ID,
  // cannot be given to another process, so these reach the group alone.
  for (auto [sig, grace] : {std::pair{SIGTERM, groupGraces.afterTerm},
                            std::pair{SIGKILL, groupGraces.afterKill}}) {
    // A Stop may have sent the group a harder signal meanwhile.
    int last = lastGroupSignal.load();
    while (last != SIGKILL &&
           !lastGroupSignal.compare_exchange_weak(last, sig)) {
    }
    (void)platform::SignalGroup(childPid, sig);
    left = waitGroupEmpty(grace);
    if (left == 0) {
      end->groupEndedBy = lastGroupSignal.load();
      return;
    }
  }
  end->groupLeftRunning = left;
}

int Launch::waitGroupEmpty(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + wait;
  // Members usually go within a moment of the signal: look often at first.
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    auto members = platform::LiveGroupMembers(childPid);
    if (!members.ok()) return -1;
    int others = 0;
    for (const platform::GroupMember& m : *members) others += m.pid != childPid;
    if (others == 0 || Clock::now() >= until) return others;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, until - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quorvel::process
