// The control server over real Unix sockets in a temporary directory, with a
// real Manager launching the stand-in engine.
#include "internal/server/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/process/config_copy.h"
#include "internal/testing/engine.h"
#include "internal/testing/line_client.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/processes.h"
#include "internal/testing/protocol_text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/users.h"

namespace quorvel::server {
namespace {

using ::testing::HasSubstr;
using testing::IsLine;
using testing::kInvalid;
using testing::LineClient;
using testing::LogCapture;
using testing::LogLine;
using ::testing::Not;
using testing::StartLine;
using testing::TempDir;
using ::testing::UnorderedElementsAreArray;
using testing::VersionAnswer;
using testing::VersionLine;

constexpr char kTooLong[] =
    R"({"error":{"code":-32600,"message":"Request line too long"}})";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : socketPath(dir.path() + "/q.sock"),
        manager(process::NewManager(dir.path() + "/state")) {}

  void startServer(Options opts = {}) {
    opts.socketPath = socketPath;
    if (serversStarted++ > 0) {
      // A stopped server has shut its Manager's launches down for good, as
      // at the daemon's exit: the next server gets a Manager of its own.
      server.reset();
      manager = process::NewManager(dir.path() + "/state");
    }
    server = New(*manager, opts);
    base::Error err = server->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }

  bool socketExists() const {
    struct stat st;
    return ::lstat(socketPath.c_str(), &st) == 0;
  }

  TempDir dir;
  std::string socketPath;
  LogCapture daemonLog;
  std::unique_ptr<process::Manager> manager;
  std::unique_ptr<Server> server;  // destroyed before the Manager
  int serversStarted = 0;
};

// How bytes become lines: every complete line gets exactly one answer, in
// order, and the connection stays open after each error answer.
TEST_F(ServerTest, Framing) {
  startServer();
  struct {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {"two requests in one write",
       {VersionLine(1) + VersionLine(2)},
       {VersionAnswer(1), VersionAnswer(2)}},
      {"one request in pieces",
       {R"({"id":3,"met)", R"(hod":"vers)", "ion\"}", "\n"},
       {VersionAnswer(3)}},
      {"carriage return before the line feed",
       {R"({"id":4,"method":"version"})"
        "\r\n"},
       {VersionAnswer(4)}},
      {"empty and blank lines",
       {"\n", "  \t \n", "\r\n"},
       {kInvalid, kInvalid, kInvalid}},
      {"a line of two objects",
       {R"({"id":5,"method":"version"}{"id":6,"method":"version"})"
        "\n"},
       {kInvalid}},
      {"the id of a bad line is not echoed",
       {R"({"id":7,"method":"version",})"
        "\n"},
       {kInvalid}},
      // Reader threads run on small stacks: nothing on this path may recurse
      // with the nesting depth. The request object is the first level.
      {"params nested as deep as allowed",
       {R"({"id":8,"method":"start","params":)" + std::string(9999, '[') +
        std::string(9999, ']') + "}\n"},
       {R"({"id":8,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {"params nested too deep",
       {R"({"id":9,"method":"status","params":)" + std::string(10000, '[') +
        std::string(10000, ']') + "}\n"},
       {kInvalid}},
      {"many pipelined, answered in order",
       {[] {
         std::string s;
         for (int i = 1; i <= 200; i++) s += VersionLine(i);
         return s;
       }()},
       [] {
         std::vector<std::string> v;
         for (int i = 1; i <= 200; i++) v.push_back(VersionAnswer(i));
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineClient client(socketPath);
    for (const auto& w : c.writes) {
      client.Write(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const auto& want : c.want)
      EXPECT_THAT(client.Response(), IsLine(want));
    // Still open, and nothing extra came.
    client.Write(VersionLine(99));
    EXPECT_THAT(client.Response(), IsLine(VersionAnswer(99)));
  }
}

// Bytes after the last line feed are dropped at the end of the stream: the
// request is neither carried out nor answered.
TEST_F(ServerTest, UnterminatedLastLineIsDropped) {
  startServer();
  const std::string script = dir.Write("pause", "pause\n");
  LineClient client(socketPath);
  std::string start = StartLine(1, script);
  start.pop_back();
  client.Write(VersionLine(1) + start);
  client.CloseWrite();
  EXPECT_THAT(client.Response(), IsLine(VersionAnswer(1)));
  EXPECT_TRUE(client.WaitEof());
  EXPECT_EQ(client.unread(), 0u);
  EXPECT_FALSE(manager->IsRunning());
}

// A request line holds at most 1 MiB, its line feed included. A client that
// goes past it gets one error line and is disconnected; lines before it are
// answered first.
TEST_F(ServerTest, RequestLineBound) {
  startServer();
  const std::string request = R"({"id":1,"method":"version"})";
  auto padded = [&](size_t total) {  // a request line of `total` bytes
    return request + std::string(total - request.size() - 1, ' ') + "\n";
  };
  {
    SCOPED_TRACE("exactly at the bound");
    LineClient client(socketPath);
    client.Write(padded(kMaxLineBytes));
    EXPECT_THAT(client.Response(), IsLine(VersionAnswer(1)));
  }
  {
    SCOPED_TRACE("the bound reached without a line feed");
    LineClient client(socketPath);
    client.Write(VersionLine(2));
    client.Write(std::string(kMaxLineBytes, ' '));
    EXPECT_THAT(client.Response(), IsLine(VersionAnswer(2)));
    EXPECT_THAT(client.Response(), IsLine(kTooLong));
    EXPECT_TRUE(client.WaitEof());
  }
  {
    SCOPED_TRACE("a whole line one byte over, in one write");
    LineClient client(socketPath);
    client.Write(VersionLine(3) + padded(kMaxLineBytes + 1) + VersionLine(4));
    EXPECT_THAT(client.Response(), IsLine(VersionAnswer(3)));
    EXPECT_THAT(client.Response(), IsLine(kTooLong));
    EXPECT_TRUE(client.WaitEof());
    EXPECT_EQ(client.unread(), 0u);
  }
}

// Every connected client gets every notification, also one that has never
// sent a line; engine output reaches the wire escaped and unshortened.
TEST_F(ServerTest, NotificationsReachEveryClient) {
  startServer();
  LineClient silent(socketPath);
  LineClient other(socketPath);
  LineClient requester(socketPath);
  // Connections are accepted in order: once the last one has an answer, the
  // silent one is a member too.
  requester.Write(VersionLine(1));
  ASSERT_THAT(requester.Response(), IsLine(VersionAnswer(1)));

  const std::string script = dir.Write("talk",
                                       "out hello <world> & \"you\"\n"
                                       "err \\xff oops\n"
                                       "out \n"
                                       "exit 0\n");
  requester.Write(StartLine(2, script));
  auto started = requester.Response();
  ASSERT_TRUE(started.ok());
  EXPECT_THAT(*started, HasSubstr(R"("status":"running")"));

  const std::vector<std::string> want = {
      LogLine("info", R"(hello \u003cworld\u003e \u0026 \"you\")"),
      LogLine("error", R"(\ufffd oops)"),
      LogLine("info", ""),
      LogLine("info", "tarnix process exited"),
  };
  for (LineClient* c : {&silent, &other, &requester}) {
    std::vector<std::string> got = c->logs;
    while (got.size() < want.size()) {
      auto line = c->ReadLine();
      if (!line.ok()) break;
      got.push_back(*line);
    }
    // Lines of different streams, and the exit notice, have no fixed order.
    EXPECT_THAT(got, UnorderedElementsAreArray(want));
  }
}

// The history answer's place among the notifications: a client that
// connects in the middle of a flood, asks for the history, drops the
// notifications it read before the answer and keeps the ones after it sees
// every line exactly once, in order.
TEST_F(ServerTest, HistoryAnswerHasAnExactPlaceInTheFlood) {
  startServer();
  // A flood of 30,000 lines in bursts of 100 that lasts about half a
  // second however fast the helper relays it, so that clients do join in
  // its middle.
  constexpr long kLines = 30000;
  const std::string script = dir.Write(
      "flood", "seqpace " + std::to_string(kLines) + " 60 60000 100\n");
  // The number a flood line starts with, -1 for any other message.
  auto numberOf = [](const std::string& message) -> long {
    if (message.size() < 11 || message[10] != ' ') return -1;
    return std::stol(message.substr(0, 10));
  };
  const std::string exited = "tarnix process exited";

  struct Seen {
    std::vector<std::string> before;  // notifications before the answer
    protocol::HistoryResult answer;
    std::vector<std::string> after;  // messages after it, to the exit notice
    bool ok = false;
  };
  auto watch = [&](Seen& seen) {
    LineClient c(socketPath);
    c.Write(R"({"id":7,"method":"history"})"
            "\n");
    auto line = c.Response();
    if (!line.ok()) return;
    seen.before = c.logs;
    protocol::Response r;
    if (!json::Decode(*line, r).ok() || !r.Result ||
        !json::Decode(r.Result->text, seen.answer).ok()) {
      ADD_FAILURE() << *line;
      return;
    }
    // Until the exit notice and the last line (which may come in either
    // order) are both in; a client that joins after the flood has them in
    // the answer already.
    bool sawExit = false, sawLast = false;
    for (const auto& l : seen.answer.Lines) {
      sawExit |= l.Message == exited;
      sawLast |= numberOf(l.Message) == kLines - 1;
    }
    while (!sawExit || !sawLast) {
      auto next = c.ReadLine(std::chrono::seconds(60));
      if (!next.ok()) return;
      protocol::LogNotification n;
      if (!json::Decode(*next, n).ok()) return;
      seen.after.push_back(n.Params.Message);
      sawExit |= n.Params.Message == exited;
      sawLast |= numberOf(n.Params.Message) == kLines - 1;
    }
    seen.ok = true;
  };

  LineClient starter(socketPath);
  starter.Write(StartLine(1, script));
  ASSERT_THAT(starter.Response(), IsLine(HasSubstr(R"("status":"running")")));
  // Clients join one after another while the flood runs.
  constexpr int kClients = 8;
  std::vector<Seen> seen(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back(watch, std::ref(seen[static_cast<size_t>(i)]));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : threads) t.join();

  int midFlood = 0;
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE("client " + std::to_string(i));
    const Seen& v = seen[static_cast<size_t>(i)];
    ASSERT_TRUE(v.ok);
    const auto& lines = v.answer.Lines;
    // The answer: consecutive numbers, at most the ring's bound.
    EXPECT_LE(lines.size(), kHistoryMaxLines);
    for (size_t k = 1; k < lines.size(); k++) {
      ASSERT_EQ(lines[k].Seq, lines[k - 1].Seq + 1);
    }
    // Every notification before the answer is covered by it (or older).
    const long lastInAnswer =
        lines.empty() ? -1 : numberOf(lines.back().Message);
    for (const std::string& note : v.before) {
      protocol::LogNotification n;
      ASSERT_TRUE(json::Decode(note, n).ok());
      EXPECT_LE(numberOf(n.Params.Message), lastInAnswer) << note;
    }
    // The answer and what follows: each line once, in order, no gap.
    std::vector<std::string> all;
    for (const auto& l : lines) all.push_back(l.Message);
    all.insert(all.end(), v.after.begin(), v.after.end());
    ASSERT_EQ(std::count(all.begin(), all.end(), exited), 1);
    all.erase(std::find(all.begin(), all.end(), exited));
    if (lines.size() < kHistoryMaxLines) {
      // Nothing was evicted yet: it all starts at the first line.
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(numberOf(all.front()), 0);
    }
    const long first = all.empty() ? kLines : numberOf(all.front());
    for (size_t k = 0; k < all.size(); k++) {
      ASSERT_EQ(numberOf(all[k]), first + static_cast<long>(k))
          << all[k] << " at " << k << " of " << all.size() << ", "
          << lines.size() << " from the answer";
    }
    EXPECT_EQ(static_cast<long>(all.size()), kLines - first);
    if (!lines.empty() && v.after.size() > 1) midFlood++;
  }
  // The flood outlasted at least one client's arrival.
  EXPECT_GT(midFlood, 0);
}

// Lines far longer than the buffers notifications are batched in, and lines
// whose every byte grows sixfold when escaped, reach every client whole and
// in order, next to short ones from the other stream.
TEST_F(ServerTest, LongAndHeavilyEscapedLinesArriveWhole) {
  startServer();
  LineClient a(socketPath);
  LineClient b(socketPath);
  b.Write(VersionLine(1));
  ASSERT_THAT(b.Response(), IsLine(VersionAnswer(1)));

  std::string controls;
  for (int i = 0; i < 65535; i++) controls += "\\x01";
  const std::string script = dir.Write("long",
                                       "out first\n"
                                       "rawout " +
                                           controls +
                                           "\\n\n"
                                           "err between\n"
                                           "bytes out 70000 a\n"
                                           "out last\n"
                                           "exit 0\n");
  b.Write(StartLine(2, script));
  ASSERT_THAT(b.Response(), IsLine(HasSubstr("running")));

  std::string escaped;
  for (int i = 0; i < 65535; i++) escaped += "\\u0001";
  const std::vector<std::string> wantOut = {
      LogLine("info", "first"), LogLine("info", escaped),
      LogLine("info", std::string(65535, 'a')),
      LogLine("info", std::string(70000 - 65535, 'a') + "last")};
  const std::string wantErr = LogLine("error", "between");
  const std::string exitLine = LogLine("info", "tarnix process exited");
  for (LineClient* c : {&a, &b}) {
    std::vector<std::string> out;
    bool sawErr = false, exited = false;
    std::vector<std::string> got = c->logs;
    while (!(exited && sawErr && out.size() == wantOut.size())) {
      std::string line;
      if (!got.empty()) {
        line = got.front();
        got.erase(got.begin());
      } else {
        auto next = c->ReadLine();
        ASSERT_TRUE(next.ok()) << "after " << out.size() << " lines";
        line = *next;
      }
      if (line == exitLine) {
        exited = true;
      } else if (line == wantErr) {
        sawErr = true;
      } else {
        out.push_back(line);
        ASSERT_LE(out.size(), wantOut.size());
      }
    }
    for (size_t i = 0; i < wantOut.size(); i++) {
      EXPECT_TRUE(out[i] == wantOut[i]) << "line " << i << " differs";
    }
  }
}

// A client that never reads is dropped once its unsent output passes the
// bound, and one that leaves is forgotten; the engine's relays and the other
// clients carry on, and lines never interleave.
TEST_F(ServerTest, ClientThatDoesNotReadIsDropped) {
  Options opts;
  opts.maxQueuedBytes = 2 << 20;
  startServer(opts);
  LineClient stuck(socketPath);
  auto quitter = std::make_unique<LineClient>(socketPath);
  LineClient reader(socketPath);
  reader.Write(VersionLine(1));
  ASSERT_THAT(reader.Response(), IsLine(VersionAnswer(1)));

  // In bursts: a reader slower than the engine falls behind too, and is
  // dropped at the same bound, so the engine must not outrun this one (the
  // sanitizer builds make it slow).
  const int kLines = 40000;
  std::string bursts;
  for (int i = 0; i < kLines / 1000; i++)
    bursts += "flood 1000 100\nsleep 20\n";
  const std::string script = dir.Write("flood", bursts);
  reader.Write(StartLine(2, script));
  // Requests sent during the flood are answered in order between whole
  // notification lines.
  for (int i = 3; i < 50; i++) reader.Write(VersionLine(i));

  const std::string floodLine = LogLine("info", std::string(99, 'f'));
  const std::string exitLine = LogLine("info", "tarnix process exited");
  int floods = 0, next = 3;
  bool started = false, exited = false;
  // The exit notice may overtake the last lines of the stream.
  while (!(exited && floods == kLines && next == 50)) {
    auto line = reader.ReadLine();
    ASSERT_TRUE(line.ok()) << "after " << floods << " lines";
    if (*line == floodLine) {
      if (++floods == 10000) {
        // It has not read either, so output is queued for it when it
        // leaves: the next write to it fails, quietly (SIGPIPE keeps its
        // default action here and would end the test).
        quitter.reset();
      }
    } else if (*line == exitLine && !exited) {
      exited = true;
    } else if (!started && line->rfind(R"({"id":2,"result":{"pid":)", 0) == 0) {
      started = true;
    } else {
      ASSERT_EQ(*line, VersionAnswer(next)) << "after " << floods << " lines";
      next++;
    }
  }
  EXPECT_TRUE(started);

  // The stuck client holds what its socket buffer took, then the end.
  EXPECT_TRUE(stuck.WaitEof());
  EXPECT_LT(stuck.unread(), size_t{4} << 20);
  EXPECT_THAT(daemonLog.text(),
              HasSubstr("Dropping client that does not read"));

  // The survivor is still served.
  reader.Write(VersionLine(100));
  EXPECT_THAT(reader.Response(), IsLine(VersionAnswer(100)));
}

TEST_F(ServerTest, StopWhileEngineRuns) {
  startServer();
  LineClient idle(socketPath);
  LineClient requester(socketPath);
  const std::string script = dir.Write("pause", "out up\npause\n");
  requester.Write(StartLine(1, script));
  ASSERT_THAT(requester.Response(), IsLine(HasSubstr("running")));
  ASSERT_TRUE(manager->IsRunning());

  server->Stop();
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_FALSE(socketExists());
  EXPECT_TRUE(idle.WaitEof());
  EXPECT_TRUE(requester.WaitEof());
  EXPECT_THAT(daemonLog.text(), Not(HasSubstr("Error accepting connection")));
  EXPECT_FALSE(platform::ConnectUnix(socketPath).ok());
  server->Stop();  // a second call does nothing
}

TEST_F(ServerTest, StopWhileIdle) {
  startServer();
  LineClient idle(socketPath);
  LineClient half(socketPath);
  half.Write(R"({"id":1,"meth)");  // its reader is in the middle of a line
  idle.Write(VersionLine(1));
  ASSERT_THAT(idle.Response(), IsLine(VersionAnswer(1)));

  server->Stop();
  EXPECT_FALSE(socketExists());
  EXPECT_TRUE(idle.WaitEof());
  EXPECT_TRUE(half.WaitEof());
  EXPECT_EQ(half.unread(), 0u);
  EXPECT_THAT(daemonLog.text(), HasSubstr("Server listening on " + socketPath));
  EXPECT_THAT(daemonLog.text(), Not(HasSubstr("Error accepting connection")));
}

// What stands at the socket path is replaced, and the socket file's mode is
// 0666 whatever the umask.
TEST_F(ServerTest, StartReplacesWhatStandsAtThePath) {
  struct {
    const char* what;
    void (*make)(const std::string&);
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "x"; }},
      {"an empty directory",
       [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"a socket left behind",
       [](const std::string& p) {
         auto l = platform::ListenUnix(p, 1);  // closed without removing it
         ASSERT_TRUE(l.ok());
       }},
  };
  mode_t old = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(socketPath);
    startServer();
    struct stat st;
    ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    LineClient client(socketPath);
    client.Write(VersionLine(1));
    EXPECT_THAT(client.Response(), IsLine(VersionAnswer(1)));
    server.reset();
    EXPECT_FALSE(socketExists());
  }
  ::umask(old);
}

TEST_F(ServerTest, StartFailures) {
  auto startAt = [&](const std::string& path) {
    Options opts;
    opts.socketPath = path;
    Server s(*manager, opts);
    return s.Start().message();
  };
  {
    SCOPED_TRACE("a directory that is not empty");
    ASSERT_EQ(::mkdir(socketPath.c_str(), 0700), 0);
    std::ofstream(socketPath + "/keep") << "x";
    EXPECT_EQ(startAt(socketPath), "failed to remove existing socket: " +
                                       base::ErrnoText(ENOTEMPTY));
    EXPECT_TRUE(socketExists());
  }
  {
    SCOPED_TRACE("a missing directory");
    EXPECT_THAT(startAt(dir.path() + "/none/q.sock"),
                ::testing::StartsWith("failed to listen on socket: "));
  }
  {
    SCOPED_TRACE("a directory the user may not write to");
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    auto attempt = [&] { return startAt(locked + "/q.sock"); };
    std::optional<testing::OtherUser> other = testing::NonRootUser();
    ASSERT_TRUE(::geteuid() != 0 || other.has_value());
    std::string got =
        ::geteuid() == 0 ? testing::RunAs(*other, attempt).out : attempt();
    EXPECT_THAT(got, ::testing::StartsWith("failed to listen on socket: "));
    EXPECT_THAT(got, HasSubstr(base::ErrnoText(EACCES)));
  }
  // Nothing was registered: the engine's output goes nowhere.
  EXPECT_THAT(daemonLog.text(), Not(HasSubstr("Server listening")));
}

// The engine inherits no descriptor of the server: not the listener, not a
// connection, not a wake pipe.
TEST_F(ServerTest, NoDescriptorLeaksIntoTheEngine) {
  startServer();
  LineClient idle(socketPath);
  LineClient requester(socketPath);
  const std::string script = dir.Write("report", "report\n");
  requester.Write(StartLine(1, script));
  std::optional<std::string> fds;
  while (!fds) {
    auto line = requester.ReadLine();
    ASSERT_TRUE(line.ok());
    if (line->find("\"message\":\"fds ") != std::string::npos) fds = *line;
  }
  // Standard input, output and error only.
  EXPECT_EQ(*fds, LogLine("info", "fds 0,1,2"));
}

// When descriptors run out, accepting fails; the server logs it and backs off
// instead of spinning, and serves the waiting client once it can.
TEST_F(ServerTest, AcceptBacksOffWhenDescriptorsRunOut) {
  startServer();
  LineClient client(socketPath);
  client.Write(VersionLine(1));
  ASSERT_THAT(client.Response(), IsLine(VersionAnswer(1)));

  // A socket made now, connected once no descriptor is left to accept it.
  platform::UniqueFd raw = testing::UnixSocket();
  ASSERT_TRUE(raw.valid());
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int rc = ::connect(raw.get(), reinterpret_cast<struct sockaddr*>(&addr),
                     sizeof addr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0) << strerror(errno);
  LineClient late(std::move(raw));

  std::string text = daemonLog.text();
  size_t failures = 0;
  for (size_t at = 0;
       (at = text.find("Error accepting connection", at)) != std::string::npos;
       at++) {
    failures++;
  }
  EXPECT_GE(failures, 1u);
  // 5, 10, 20, 40, 80, 160 ms: a handful in 300 ms, not thousands.
  EXPECT_LE(failures, 12u);
  late.Write(VersionLine(2));
  EXPECT_THAT(late.Response(), IsLine(VersionAnswer(2)));
}

// Connections to socketPath, made one after another by a child process
// that runs as user, so the server sees that user at the other end. The
// child only connects; the sockets, made before the fork, stay with the
// test. *child is the child's pid.
std::vector<platform::UniqueFd> connectAs(const std::string& socketPath,
                                          const testing::OtherUser& user,
                                          size_t count, pid_t* child) {
  std::vector<platform::UniqueFd> socks;
  std::vector<int> raw;
  for (size_t i = 0; i < count; i++) {
    socks.push_back(testing::UnixSocket());
    raw.push_back(socks.back().get());
  }
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  testing::ChildRun run = testing::RunAs(user, [&]() -> std::string {
    for (int fd : raw) {
      if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr),
                    sizeof addr) != 0) {
        return "connect failed";
      }
    }
    return "";
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
              run.out.empty())
      << "child could not connect as uid " << user.uid << ": status "
      << run.status << " " << run.out;
  *child = run.pid;
  return socks;
}

platform::UniqueFd connectAs(const std::string& socketPath,
                             const testing::OtherUser& user, pid_t* child) {
  return std::move(connectAs(socketPath, user, 1, child).front());
}

// The credentials the kernel took at connect reach the handlers: the client
// group admits or refuses the user that really connected, and the audit lines
// name that user and process. Root is always admitted.
TEST_F(ServerTest, ClientGroupAndAuditSeeTheConnectingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::optional<testing::OtherUser> user = testing::NonRootUser();
  const std::string rootGroup = testing::GroupName(0);
  ASSERT_TRUE(user.has_value() && !rootGroup.empty());
  const uid_t otherUid = user->uid;
  const std::string& othersGroup = user->groupName;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  const std::string script = dir.Write("pause", "pause\n");

  struct {
    std::string group;
    bool otherAdmitted;
    std::string startupLine;  // empty: none
  } cases[] = {
      {"", true, ""},
      {othersGroup, true,
       "Engine control limited to root and group " + othersGroup},
      {rootGroup, false,
       "Engine control limited to root and group " + rootGroup},
      {"quorvel-no-such-group", false,
       "Client group quorvel-no-such-group does not resolve: only root may "
       "start or stop the engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client group \"" + c.group + "\"");
    // This case's lines of the daemon log that contain part.
    const size_t logged = daemonLog.messages().size();
    auto newLines = [&](std::string_view part) {
      std::vector<std::string> all = daemonLog.messages(), out;
      for (size_t i = logged; i < all.size(); i++) {
        if (all[i].find(part) != std::string::npos) out.push_back(all[i]);
      }
      return out;
    };
    Options opts;
    opts.clientGroup = c.group;
    startServer(opts);
    const std::string me = std::to_string(::getpid());
    const std::string other = std::to_string(otherUid);
    const std::string why =
        c.group == "quorvel-no-such-group"
            ? "group " + c.group + " does not exist, so only root is admitted"
            : "not a member of group " + c.group;
    const std::string denied =
        R"({"id":1,"error":{"code":-32004,"message":"permission denied: uid )" +
        other + R"( is not allowed to control the engine: )" + why + R"("}})";

    pid_t child = 0;
    LineClient outsider(connectAs(socketPath, *user, &child));
    LineClient root(socketPath);
    std::vector<std::string> audit;

    outsider.Write(VersionLine(1));
    EXPECT_THAT(outsider.Response(), IsLine(VersionAnswer(1)));
    outsider.Write(StartLine(1, script));
    auto started = outsider.Response();
    ASSERT_TRUE(started.ok());
    if (c.otherAdmitted) {
      EXPECT_THAT(*started, HasSubstr(R"("status":"running")"));
      audit.push_back("Start requested by uid " + other + " (pid " +
                      std::to_string(child) + "): " + testing::EnginePath() +
                      " run --disable-color -c " + script);
      outsider.Write(R"({"id":1,"method":"stop"})"
                     "\n");
      EXPECT_THAT(outsider.Response(),
                  IsLine(R"({"id":1,"result":{"status":"stopped"}})"));
      audit.push_back("Stop requested by uid " + other + " (pid " +
                      std::to_string(child) + ")");
    } else {
      EXPECT_EQ(*started, denied);
      EXPECT_FALSE(manager->IsRunning());
    }

    root.Write(StartLine(1, script));
    EXPECT_THAT(root.Response(), IsLine(HasSubstr("running")));
    audit.push_back("Start requested by uid 0 (pid " + me +
                    "): " + testing::EnginePath() + " run --disable-color -c " +
                    script);
    if (!c.otherAdmitted) {
      outsider.Write(R"({"id":1,"method":"stop"})"
                     "\n");
      EXPECT_THAT(outsider.Response(), IsLine(denied));
      EXPECT_TRUE(manager->IsRunning());
      outsider.Write(R"({"id":1,"method":"status"})"
                     "\n");
      EXPECT_THAT(outsider.Response(), IsLine(HasSubstr(R"("running":true)")));
    }
    root.Write(R"({"id":1,"method":"stop"})"
               "\n");
    EXPECT_THAT(root.Response(),
                IsLine(R"({"id":1,"result":{"status":"stopped"}})"));
    audit.push_back("Stop requested by uid 0 (pid " + me + ")");

    EXPECT_EQ(newLines("requested by"), audit);
    auto control = newLines("group");
    if (c.startupLine.empty()) {
      EXPECT_THAT(control, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(control, ::testing::ElementsAre(c.startupLine));
    }
    server.reset();
  }
}

// A user's flood of refused "start"s against an engine allow-list: the
// daemon log gets a few of its refusals and one line with the count of the
// rest, while every one of root's refusals is written. If this failed, any
// local user could fill the disk through the daemon log (or push root's
// own lines out of a rate-limited journal).
TEST_F(ServerTest, RefusedStartFloodStaysUnderItsLogBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::optional<testing::OtherUser> user = testing::NonRootUser();
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  const std::string config = dir.Write("config", "pause\n");
  const std::string notAllowed = dir.Write("other-engine", "");
  Options opts;
  opts.engines = std::make_shared<const access::EngineRules>(
      std::vector<std::string>{testing::EnginePath()},
      access::SignaturePolicy{});
  // One interval for the whole flood, however slow the machine: the count
  // comes out when the server stops.
  opts.logLimits.interval = std::chrono::hours(1);
  startServer(opts);
  const size_t before = daemonLog.messages().size();

  pid_t child = 0;
  LineClient other(connectAs(socketPath, *user, &child));
  LineClient root(socketPath);
  constexpr int kRounds = 20, kPerRound = 100, kRootRefusals = 10;
  const std::string refusedAnswer =
      R"("error":{"code":-32004,"message":"permission denied: engine not )"
      R"(allowed: )" +
      notAllowed + ": not on the list of engines: " + testing::EnginePath() +
      R"("})";
  for (int round = 0; round < kRounds; round++) {
    std::string batch;
    for (int i = 0; i < kPerRound; i++) {
      batch += StartLine(i + 1, config, notAllowed);
    }
    other.Write(batch);
    for (int i = 0; i < kPerRound; i++) {
      ASSERT_THAT(other.Response(), IsLine(HasSubstr(refusedAnswer)));
    }
    if (round < kRootRefusals) {
      root.Write(StartLine(1, config, notAllowed));
      ASSERT_THAT(root.Response(), IsLine(HasSubstr(refusedAnswer)));
    }
  }
  server.reset();

  const std::vector<std::string> all = daemonLog.messages();
  std::vector<std::string> others, roots;
  for (size_t i = before; i < all.size(); i++) {
    (all[i].find("uid 0 ") != std::string::npos ? roots : others)
        .push_back(all[i]);
  }
  const std::string uid = std::to_string(user->uid);
  std::vector<std::string> want(
      kPeerLinesPerUid,
      "Start refused for uid " + uid + " (pid " + std::to_string(child) +
          "): engine not allowed: " + notAllowed +
          ": not on the list of engines: " + testing::EnginePath());
  const int leftOut = kRounds * kPerRound - static_cast<int>(kPeerLinesPerUid);
  ASSERT_EQ(leftOut, 1995);
  ASSERT_EQ(others.size(), want.size() + 1) << ::testing::PrintToString(others);
  EXPECT_EQ(std::vector<std::string>(others.begin(), others.end() - 1), want);
  EXPECT_THAT(others.back(),
              ::testing::MatchesRegex("\u2026 and 1,995 more refused for uid " +
                                      uid + " in the last [0-9]+ s"));
  EXPECT_EQ(roots,
            std::vector<std::string>(
                kRootRefusals,
                "Start refused for uid 0 (pid " + std::to_string(::getpid()) +
                    "): engine not allowed: " + notAllowed +
                    ": not on the list of engines: " + testing::EnginePath()));
}

// The engine's output and paths reach a client only when the client group
// admitted it at its connect (root always, everyone with no group): the
// notifications, "history" and the paths in "details". Status-like answers
// stay open to all. If this failed, any local user could read what the
// engine prints (server addresses, account names, a config's lines).
TEST_F(ServerTest, EngineOutputReachesOnlyAdmittedClients) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::optional<testing::OtherUser> user = testing::NonRootUser();
  const std::string rootGroup = testing::GroupName(0);
  ASSERT_TRUE(user.has_value() && !rootGroup.empty());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  const std::string script =
      dir.Write("talk", "out account alice\nerr server 10.0.0.1\npause\n");
  const std::vector<std::string> engineLines = {
      LogLine("info", "account alice"), LogLine("error", "server 10.0.0.1")};
  const std::string uid = std::to_string(user->uid);

  struct {
    std::string group;
    bool otherAdmitted;
  } cases[] = {
      {"", true},
      {user->groupName, true},
      {rootGroup, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client group \"" + c.group + "\"");
    Options opts;
    opts.clientGroup = c.group;
    startServer(opts);
    pid_t child = 0;
    LineClient other(connectAs(socketPath, *user, &child));
    LineClient root(socketPath);
    // Both are in the client set once each has had an answer.
    other.Write(VersionLine(1));
    ASSERT_THAT(other.Response(), IsLine(VersionAnswer(1)));
    root.Write(StartLine(1, script));
    ASSERT_THAT(root.Response(), IsLine(HasSubstr("running")));
    while (root.logs.size() < engineLines.size()) {
      auto line = root.ReadLine();
      ASSERT_TRUE(line.ok());
      root.logs.push_back(*line);
    }
    EXPECT_THAT(root.logs, UnorderedElementsAreArray(engineLines));

    // "history" is answered in order with the notifications, error or not:
    // every line broadcast so far (if any reaches this client) comes before
    // its answer.
    other.Write(R"({"id":2,"method":"details"})"
                "\n");
    auto details = other.Response();
    ASSERT_TRUE(details.ok());
    EXPECT_THAT(*details, HasSubstr(R"("running":true)"));
    other.Write(R"({"id":3,"method":"history"})"
                "\n");
    auto history = other.Response();
    ASSERT_TRUE(history.ok());
    if (c.otherAdmitted) {
      EXPECT_THAT(other.logs, UnorderedElementsAreArray(engineLines));
      EXPECT_THAT(*details, HasSubstr(R"("configPath":)"));
      EXPECT_THAT(*history, HasSubstr("server 10.0.0.1"));
    } else {
      EXPECT_THAT(other.logs, ::testing::IsEmpty());
      EXPECT_THAT(*details, Not(HasSubstr("Path")));
      EXPECT_THAT(
          *history,
          ::testing::StartsWith(
              R"({"id":3,"error":{"code":-32004,"message":"permission )"
              R"(denied: uid )" +
              uid + R"( is not allowed to read the engine's output: )"));
    }
    root.Write(R"({"id":2,"method":"details"})"
               "\n");
    EXPECT_THAT(root.Response(), IsLine(HasSubstr(R"("tarnixPath":)")));

    // The exit notice, too, goes to the admitted alone.
    root.Write(R"({"id":3,"method":"stop"})"
               "\n");
    EXPECT_THAT(root.Response(),
                IsLine(R"({"id":3,"result":{"status":"stopped"}})"));
    auto exited = [](const std::vector<std::string>& logs) {
      return std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find("tarnix process exited") != std::string::npos;
      });
    };
    while (!exited(root.logs)) {
      auto line = root.ReadLine();
      ASSERT_TRUE(line.ok());
      root.logs.push_back(*line);
    }
    other.logs.clear();
    other.Write(R"({"id":4,"method":"history"})"
                "\n");
    ASSERT_TRUE(other.Response().ok());
    if (c.otherAdmitted) {
      EXPECT_THAT(other.logs, ::testing::Contains(HasSubstr("exited")));
    } else {
      EXPECT_THAT(other.logs, ::testing::IsEmpty());
    }
    server.reset();
  }
}

// What a build restricts: who may ask (a client group the user is in) or
// only which engine runs (an allow-list naming the stand-in engine).
enum class Restriction { kClientGroup, kEngineAllowList };

class ConfigReadTest : public ServerTest,
                       public ::testing::WithParamInterface<Restriction> {};

// In a build that restricts anything, a client's config is read with the
// client's rights and the engine reads a private copy of those bytes: a
// file only root may read is refused and nothing runs, as is the helper's
// own memory map; a readable one reaches the engine as a root-only copy
// with the same bytes, which a swap of the client's file afterwards does
// not change, and which goes when the engine ends. If this failed, a client
// could have the root engine read (and print) any file, "/etc/shadow" or
// the helper's address-space layout.
TEST_P(ConfigReadTest, ClientsConfigIsReadWithTheirRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::optional<testing::OtherUser> user = testing::NonRootUser();
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  Options opts;
  if (GetParam() == Restriction::kClientGroup) {
    opts.clientGroup = user->groupName;
  } else {
    opts.engines = std::make_shared<const access::EngineRules>(
        std::vector<std::string>{testing::EnginePath()},
        access::SignaturePolicy{});
  }
  startServer(opts);
  pid_t child = 0;
  LineClient client(connectAs(socketPath, *user, &child));
  const std::string uid = std::to_string(user->uid);
  auto owned = [&](const std::string& name, const std::string& content) {
    std::string path = dir.Write(name, content, 0600);
    EXPECT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
    return path;
  };
  const std::string secret = dir.Write("secret", "out root's secret\n", 0600);

  struct {
    const char* what;
    std::string config;
    std::string reason;
  } refusals[] = {
      {"a file only root may read", secret,
       "uid " + uid + " cannot read config: " + secret},
      {"a missing file", dir.path() + "/missing",
       "uid " + uid + " cannot read config: " + dir.path() + "/missing"},
      {"over the bound", owned("big", std::string(kMaxConfigBytes + 1, '#')),
       "config too large: " + dir.path() + "/big"},
      {"the helper's memory map", "/proc/self/maps",
       "config on a process file system: /proc/self/maps"},
  };
  int64_t id = 1;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    client.Write(StartLine(id, r.config));
    EXPECT_THAT(
        client.Response(),
        IsLine(R"({"id":)" + std::to_string(id) +
               R"(,"error":{"code":-32004,"message":"permission denied: )" +
               r.reason + R"("}})"));
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_THAT(daemonLog.messages(),
                ::testing::Contains("Start refused for uid " + uid + " (pid " +
                                    std::to_string(child) + "): " + r.reason));
    id++;
  }
  EXPECT_THAT(daemonLog.text(), Not(HasSubstr("requested by")));

  // The engine reports its arguments, waits for the go, then reads its
  // config again and prints it.
  const std::string go = dir.path() + "/go";
  const std::string text = "report\nwaitfile " + go + "\ncatconfig\npause\n";
  const std::string config = owned("mine.conf", text);
  client.Write(StartLine(id, config));
  ASSERT_THAT(client.Response(), IsLine(HasSubstr("running")));
  // The message of the next notification (these hold no escapes): first
  // those that came before the answer, which response() set aside.
  size_t setAside = 0;
  auto nextMessage = [&]() -> std::optional<std::string> {
    base::Result<std::string> line = setAside < client.logs.size()
                                         ? client.logs[setAside++]
                                         : client.ReadLine();
    const std::string key = R"("message":")";
    size_t at = line.ok() ? line->find(key) : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    std::string m = line->substr(at + key.size());
    return m.substr(0, m.find('"'));
  };
  std::string copy;
  while (copy.empty()) {
    auto m = nextMessage();
    ASSERT_TRUE(m.has_value());
    if (m->rfind("argv 4 ", 0) == 0) copy = m->substr(7);
  }
  const std::string copies = process::ConfigCopyDir(dir.path() + "/state");
  EXPECT_THAT(copy, ::testing::StartsWith(copies + "/config-"));
  EXPECT_THAT(copy, ::testing::EndsWith(".conf"));
  EXPECT_EQ(testing::ReadFile(copy), text);
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(copies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The client's file now leads to root's secret: the engine still reads
  // what the client could.
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), config.c_str()), 0);
  testing::WriteFile(go, "");
  std::vector<std::string> reread;
  while (reread.empty() || reread.back() != "config: pause") {
    auto m = nextMessage();
    ASSERT_TRUE(m.has_value());
    if (m->rfind("config: ", 0) == 0) reread.push_back(*m);
  }
  EXPECT_EQ(reread, (std::vector<std::string>{
                        "config: report", "config: waitfile " + go,
                        "config: catconfig", "config: pause"}));

  // What the client named is what "details" and the audit show.
  client.Write(R"({"id":9,"method":"details"})"
               "\n");
  EXPECT_THAT(client.Response(),
              IsLine(HasSubstr(R"("configPath":")" + config + "\"")));
  EXPECT_THAT(daemonLog.messages(),
              ::testing::Contains("Start requested by uid " + uid + " (pid " +
                                  std::to_string(child) +
                                  "): " + testing::EnginePath() +
                                  " run --disable-color -c " + config));
  client.Write(R"({"id":10,"method":"stop"})"
               "\n");
  EXPECT_THAT(client.Response(),
              IsLine(R"({"id":10,"result":{"status":"stopped"}})"));
  EXPECT_TRUE(testing::Eventually(
      [&] { return ::access(copy.c_str(), F_OK) != 0; }, testing::kPatience));
}

INSTANTIATE_TEST_SUITE_P(Builds, ConfigReadTest,
                         ::testing::Values(Restriction::kClientGroup,
                                           Restriction::kEngineAllowList),
                         [](const auto& param) {
                           return param.param == Restriction::kClientGroup
                                      ? "ClientGroup"
                                      : "EngineAllowList";
                         });

constexpr char kTooMany[] =
    R"({"error":{"code":-32005,"message":"Too many connections"}})";

// Connections under the limits, with the server's real sockets and a second
// user (nobody) connecting from a child process.
class ConnectionLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to connect as another user";
    }
    std::optional<testing::OtherUser> found = testing::NonRootUser();
    ASSERT_TRUE(found.has_value());
    user = *found;
    otherUid = user.uid;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child must reach it
  }

  // count connections of uid (0: this process, as root).
  std::vector<std::unique_ptr<LineClient>> open(uid_t uid, size_t count) {
    std::vector<std::unique_ptr<LineClient>> out;
    if (uid == 0) {
      for (size_t i = 0; i < count; i++) {
        out.push_back(std::make_unique<LineClient>(socketPath));
      }
      return out;
    }
    pid_t child;
    for (auto& fd : connectAs(socketPath, user, count, &child)) {
      out.push_back(std::make_unique<LineClient>(std::move(fd)));
    }
    return out;
  }

  // Whether the server serves the client: it answers a request, where a
  // refused client has the refusal line waiting and then the end.
  static bool served(LineClient& c, int64_t id) {
    const std::string line = VersionLine(id);
    (void)::send(c.get(), line.data(), line.size(), MSG_NOSIGNAL);
    auto answer = c.Response();
    if (answer.ok() && *answer == VersionAnswer(id)) return true;
    EXPECT_THAT(answer, IsLine(kTooMany));
    EXPECT_TRUE(c.WaitEof());
    return false;
  }

  testing::OtherUser user;
  uid_t otherUid = 0;
};

// A user's connection past its share (64 by default) gets the one refusal
// line and the end of the stream, while the connections it holds keep being
// served; when it closes one, its next connection is served. If this
// failed, a local user could make the root helper spawn a thread per
// connection without end, or the limit would cut off connections already
// served, or places would not come back.
TEST_F(ConnectionLimitTest, UserPastItsShareIsRefusedWhileItsOthersWork) {
  Options opts;
  opts.logLimits.interval = std::chrono::hours(1);  // the test is within one
  startServer(opts);
  auto held = open(otherUid, kMaxClientsPerUser + 1);
  ASSERT_EQ(held.size(), kMaxClientsPerUser + 1);
  std::unique_ptr<LineClient> refused = std::move(held.back());
  held.pop_back();
  for (size_t i = 0; i < held.size(); i++) {
    held[i]->Write(VersionLine(static_cast<int64_t>(i + 1)));
    ASSERT_THAT(held[i]->Response(),
                IsLine(VersionAnswer(static_cast<int64_t>(i + 1))));
  }
  EXPECT_THAT(refused->ReadLine(), IsLine(kTooMany));
  EXPECT_TRUE(refused->WaitEof());
  EXPECT_EQ(refused->unread(), 0u);

  // A burst of further attempts: each refused, a few log lines for them
  // all (the rest are counted, log_limiter.h).
  for (auto& c : open(otherUid, 20)) EXPECT_FALSE(served(*c, 1));
  EXPECT_EQ(daemonLog.messages("Refusing connection"),
            std::vector<std::string>(kPeerLinesPerUid,
                                     "Refusing connection from uid " +
                                         std::to_string(otherUid) +
                                         ": at its limit of 64 connections"));
  for (size_t i = 0; i < held.size(); i++) {
    held[i]->Write(VersionLine(100));
    ASSERT_THAT(held[i]->Response(), IsLine(VersionAnswer(100)));
  }

  // One closes; its place comes back as soon as the server sees the end.
  held.pop_back();
  bool again = false;
  for (int tries = 0; tries < 500 && !again; tries++) {
    auto next = open(otherUid, 1);
    again = served(*next.front(), 2);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again);
}

// Root is held to the total only, every user to the total as well as to its
// share, and after a churn of connections, served and refused, every place
// is free again. If this failed, root could be locked out by a per-user
// share, the total would not hold, or places would leak under churn until
// the helper refused everyone.
TEST_F(ConnectionLimitTest, RootPastAnyShareEveryoneUpToTheTotal) {
  Options opts;
  opts.maxClients = 5;
  opts.maxClientsPerUser = 2;
  startServer(opts);
  // The limits hold exactly: true once the other user's share and the rest
  // of the total, taken by root past its share, are served, and then one
  // more connection of each is refused.
  auto fullHouse = [&] {
    auto other = open(otherUid, 3);
    auto root = open(0, 4);
    bool ok = served(*other[0], 1) && served(*other[1], 2) &&
              served(*root[0], 3) && served(*root[1], 4) && served(*root[2], 5);
    return ok && !served(*other[2], 6) && !served(*root[3], 7);
  };
  EXPECT_TRUE(fullHouse());
  const std::string other = std::to_string(otherUid);
  EXPECT_THAT(daemonLog.messages("Refusing connection"),
              ::testing::ElementsAre(
                  "Refusing connection from uid " + other +
                      ": at its limit of 2 connections",
                  "Refusing connection from uid 0: at the limit of 5 "
                  "connections"));

  // Churn: connections come and go, at once or after an answer, some of
  // them over a limit.
  for (int round = 0; round < 20; round++) {
    auto burst = open(round % 2 == 0 ? otherUid : 0, 3);
    if (round % 3 == 0) served(*burst[0], round + 1);
  }
  // Once the server has seen every end, the limits hold exactly as at first.
  bool back = false;
  for (int tries = 0; tries < 200 && !back; tries++) {
    back = fullHouse();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace quorvel::server
