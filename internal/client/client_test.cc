#include "internal/client/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/notification.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/testing/line_client.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::client {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{10000};

// A stand-in helper on a socket of the test's: it accepts connections and
// the test script answers them by hand.
class FakeHelper {
 public:
  explicit FakeHelper(const std::string& path) {
    auto l = platform::ListenUnix(path, 16);
    EXPECT_TRUE(l.ok()) << l.error().message();
    if (l.ok()) listener = std::move(*l);
  }

  // The next connection, blocking.
  testing::LineClient Accept() {
    EXPECT_TRUE(platform::WaitReadable(listener.get()).ok());
    auto fd = platform::AcceptUnix(listener.get());
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return testing::LineClient(platform::UniqueFd());
    EXPECT_TRUE(platform::SetNonBlocking(fd->get(), false).ok());
    return testing::LineClient(std::move(*fd));
  }

 private:
  platform::UniqueFd listener;
};

// The next request on conn.
protocol::Request readRequest(testing::LineClient& conn) {
  protocol::Request req;
  auto line = conn.ReadLine();
  EXPECT_TRUE(line.ok());
  if (line.ok()) {
    EXPECT_TRUE(json::Decode(*line, req).ok()) << *line;
  }
  return req;
}

std::string note(const std::string& message) {
  return R"({"method":"log","params":{"level":"info","message":")" + message +
         "\"}}\n";
}

std::string historyAnswer(int64_t id, int64_t from, int64_t to) {
  std::string lines;
  for (int64_t s = from; s <= to; s++) {
    if (!lines.empty()) lines += ',';
    lines += R"({"seq":)" + std::to_string(s) +
             R"(,"time":1000,"level":"info","message":"kept )" +
             std::to_string(s) + "\"}";
  }
  return R"({"id":)" + std::to_string(id) + R"(,"result":{"lines":[)" + lines +
         "]}}\n";
}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// What Next hands out until it would wait: "5" for line 5, "gap:A>S!" as
// in the follower's tests.
std::string drain(Client& c, milliseconds first = kWait, int atMost = 1000) {
  std::string out;
  Event e;
  milliseconds wait = first;
  for (int i = 0; i < atMost; i++) {
    Code code = c.Next(wait, &e);
    wait = milliseconds(200);
    if (code != Code::kOk && code != Code::kGap) break;
    if (!out.empty()) out += ' ';
    if (code == Code::kGap) {
      out += "gap:" + std::to_string(e.afterSeq) + ">" + std::to_string(e.seq);
      if (e.helperRestarted) out += '!';
    } else {
      out += std::to_string(e.seq);
    }
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.path() + "/helper.sock";
};

// Answers find their request by id with notifications in between; what
// arrives while a request waits is kept for Next, in order and numbered
// on from the history; the ready descriptor is readable exactly while Next
// has something.
TEST_F(ClientTest, AnswersByIdAndEveryNotificationKeptInOrder) {
  FakeHelper helper(path);
  std::thread script([&] {
    testing::LineClient conn = helper.Accept();
    protocol::Request h = readRequest(conn);
    EXPECT_EQ(h.Method, "history");
    EXPECT_FALSE(h.Params.has_value());
    // Covered by the answer: dropped.
    conn.Write(note("old") + note("old"));
    conn.Write(historyAnswer(h.ID, 1, 3));
    protocol::Request s = readRequest(conn);
    EXPECT_EQ(s.Method, "status");
    ASSERT_TRUE(s.Params.has_value()) << "params sent on one line";
    conn.Write(note("four") +
               R"({"method":"news","params":7})"
               "\n" +
               R"({"id":)" + std::to_string(s.ID) +
               R"(,"result":{"running":false,"status":"stopped"}})"
               "\n" +
               note("five"));
    EXPECT_TRUE(conn.WaitEof());
  });
  Outcome open;
  auto c = Client::Open(path, {}, &open);
  ASSERT_EQ(open.code, Code::kOk) << open.error.Message;
  EXPECT_FALSE(readable(c->ReadyFd()));
  Outcome f = c->Follow(0, kWait);
  ASSERT_EQ(f.code, Code::kOk) << f.error.Message;
  EXPECT_EQ(f.lines, 3u);
  EXPECT_EQ(c->LastSeq(), 0) << "queued is not handed out";
  EXPECT_TRUE(readable(c->ReadyFd()));
  Outcome s = c->Call("status", "{\n\"verbose\": true\n}", kWait);
  ASSERT_EQ(s.code, Code::kOk) << s.error.Message;
  EXPECT_EQ(s.result, R"({"running":false,"status":"stopped"})");
  EXPECT_EQ(drain(*c, kWait, 5), "1 2 3 4 5");
  EXPECT_EQ(c->LastSeq(), 5);
  EXPECT_FALSE(readable(c->ReadyFd()));
  Event e;
  EXPECT_EQ(c->Next(milliseconds(0), &e), Code::kTimeout);
  c.reset();  // closes the connection: the script sees its end
  script.join();
}

// An application that closed the ready descriptor (a run-loop source that
// closes on invalidate does) and keeps SIGPIPE at its default survives the
// next line: waking a descriptor nobody reads must not raise SIGPIPE. Run
// in a child of its own, forked before any thread of the test's exists, as
// the signal would end the process.
TEST_F(ClientTest, ClosedReadyDescriptorRaisesNoSigpipe) {
  FakeHelper helper(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::alarm(20);  // a hang ends as SIGALRM, not as a stuck test
    Outcome open;
    auto c = Client::Open(path, {}, &open);
    if (open.code != Code::kOk) ::_exit(2);
    ::close(c->ReadyFd());
    // The line comes after the follow's answer, while the caller is away:
    // the watcher sees it and wakes the descriptor.
    if (c->Follow(0, kWait).code != Code::kOk) ::_exit(3);
    Event e;
    ::_exit(c->Next(kWait, &e) == Code::kOk && e.message == "one" ? 0 : 4);
  }
  testing::LineClient conn = helper.Accept();
  protocol::Request h = readRequest(conn);
  conn.Write(historyAnswer(h.ID, 1, 0));
  std::this_thread::sleep_for(milliseconds(100));
  conn.Write(note("one"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "ended by signal " << WTERMSIG(status)
      << (WTERMSIG(status) == SIGPIPE ? " (SIGPIPE)" : "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "exit status " << WEXITSTATUS(status);
}

// A request that gives up waiting reports the time-out; its answer, when it
// comes late, is not taken for the next request's. A helper's error is the
// caller's to read. Params that are not JSON, or a request too long for
// the helper, are refused before anything is sent.
TEST_F(ClientTest, LateAnswerIsNotTheNextRequestsAndErrorsCarryTheCode) {
  FakeHelper helper(path);
  std::thread script([&] {
    testing::LineClient conn = helper.Accept();
    protocol::Request first = readRequest(conn);
    protocol::Request second = readRequest(conn);  // after the time-out
    conn.Write(R"({"id":)" + std::to_string(first.ID) +
               R"(,"result":{"version":"stale","protocol":1}})"
               "\n");
    conn.Write(R"({"id":)" + std::to_string(second.ID) +
               R"(,"error":{"code":-32004,"message":"permission denied"}})"
               "\n");
    EXPECT_TRUE(conn.WaitEof());
  });
  Outcome open;
  auto c = Client::Open(path, {}, &open);
  ASSERT_EQ(open.code, Code::kOk);
  EXPECT_EQ(c->Call("version", "", milliseconds(100)).code, Code::kTimeout);
  Outcome o = c->Call("stop", "", kWait);
  EXPECT_EQ(o.code, Code::kHelperError);
  EXPECT_EQ(o.error.Code, -32004);
  EXPECT_EQ(o.error.Message, "permission denied");
  // Refused here, not sent: the helper would close the connection.
  EXPECT_EQ(c->Call("status", "{oops", kWait).code, Code::kArgument);
  const std::string huge =
      "\"" + std::string(protocol::kMaxRequestBytes, 'a') + "\"";
  EXPECT_EQ(c->Call("status", huge, kWait).code, Code::kArgument);
  c.reset();
  script.join();
}

// With awaitGreeting, "start" and "stop" leave only after the helper has
// read who is at this end: at once after its greeting; otherwise after the
// answer to a "version" asked first. If this failed, a helper that checks
// code signatures would refuse the first "start" of every connection.
TEST_F(ClientTest, StartAndStopWaitForTheGreeting) {
  for (bool greets : {true, false}) {
    SCOPED_TRACE(greets ? "greeting" : "no greeting");
    const std::string at = path + (greets ? "" : "2");
    FakeHelper helper(at);
    base::Notification greeted;
    std::vector<std::string> methods;
    std::thread script([&] {
      testing::LineClient conn = helper.Accept();
      if (greets) {
        conn.Write(R"({"method":"greeting"})"
                   "\n");
      }
      greeted.Notify();
      for (int i = 0; i < (greets ? 2 : 3); i++) {
        protocol::Request r = readRequest(conn);
        methods.push_back(r.Method);
        conn.Write(R"({"id":)" + std::to_string(r.ID) +
                   R"(,"result":{"status":"stopped"}})"
                   "\n");
      }
    });
    Outcome open;
    auto c = Client::Open(at, {.awaitGreeting = true}, &open);
    ASSERT_EQ(open.code, Code::kOk);
    greeted.Wait();  // the greeting is on its way when there is one
    EXPECT_EQ(c->Call("stop", "", kWait).code, Code::kOk);
    EXPECT_EQ(c->Call("stop", "", kWait).code, Code::kOk);
    script.join();
    std::vector<std::string> want = {"stop", "stop"};
    if (!greets) want.insert(want.begin(), "version");
    EXPECT_EQ(methods, want);
  }
}

// The helper goes away and another takes the socket with a numbering that
// began again: the lines before the loss come out, then the loss, and after
// Reconnect a gap that says so, then the new helper's lines.
TEST_F(ClientTest, ReconnectAfterRestartReportsTheGap) {
  Outcome open;
  std::unique_ptr<Client> c;
  {
    FakeHelper first(path);
    std::thread script([&] {
      testing::LineClient conn = first.Accept();
      protocol::Request h = readRequest(conn);
      conn.Write(historyAnswer(h.ID, 1, 2) + note("three"));
    });
    c = Client::Open(path, {}, &open);
    ASSERT_EQ(open.code, Code::kOk);
    ASSERT_EQ(c->Follow(0, kWait).code, Code::kOk);
    script.join();  // the connection closes here
  }
  EXPECT_EQ(drain(*c), "1 2 3");
  Event e;
  EXPECT_EQ(c->Next(kWait, &e), Code::kConnection);
  EXPECT_TRUE(readable(c->ReadyFd())) << "the loss is news too";
  ::unlink(path.c_str());

  FakeHelper second(path);
  std::thread script([&] {
    testing::LineClient conn = second.Accept();
    // Resuming after 3: the answer is to hold line 3 itself.
    protocol::Request h = readRequest(conn);
    EXPECT_EQ(json::Encode(h.Params).value(), R"({"after":2})");
    conn.Write(note("covered") + historyAnswer(h.ID, 1, 0));
    // Nothing numbered 3 or more: asked again from the start.
    protocol::Request again = readRequest(conn);
    EXPECT_EQ(again.Method, "history");
    EXPECT_FALSE(again.Params.has_value());
    conn.Write(historyAnswer(again.ID, 1, 1) + note("two"));
    EXPECT_TRUE(conn.WaitEof());
  });
  Outcome r = c->Reconnect(kWait);
  EXPECT_EQ(r.code, Code::kOk) << r.error.Message;
  EXPECT_EQ(drain(*c), "gap:3>1! 1 2");
  EXPECT_EQ(c->LastSeq(), 2);
  c.reset();
  script.join();
}

// Nobody at the socket: the client exists unconnected and says why, and
// Reconnect waits for a listener to come.
TEST_F(ClientTest, OpenWithoutHelperThenReconnectWhenItComes) {
  Outcome open;
  auto c = Client::Open(path, {}, &open);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(open.code, Code::kConnection);
  EXPECT_EQ(open.error.Code, ENOENT);
  EXPECT_EQ(c->Call("version", "", kWait).code, Code::kConnection);
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(200));
    FakeHelper helper(path);
    testing::LineClient conn = helper.Accept();
    protocol::Request v = readRequest(conn);
    conn.Write(R"({"id":)" + std::to_string(v.ID) +
               R"(,"result":{"version":"1.2.0","protocol":1}})"
               "\n");
    EXPECT_TRUE(conn.WaitEof());
  });
  EXPECT_EQ(c->Reconnect(kWait).code, Code::kOk);
  Outcome v = c->Call("version", "", kWait);
  EXPECT_EQ(v.code, Code::kOk) << v.error.Message;
  c.reset();
  later.join();
}

// What the helper may send that ends a connection: its refusal line, which
// a request gets as the answer even when its own line could not go out,
// and a line past the bound, which is the protocol's fault.
TEST_F(ClientTest, RefusalAnswersTheRequestAndOverlongLineEndsTheStream) {
  {
    FakeHelper helper(path);
    std::thread script([&] {
      testing::LineClient conn = helper.Accept();
      conn.Write(R"({"error":{"code":-32005,"message":"Too many connections"}})"
                 "\n");
    });
    Outcome open;
    auto c = Client::Open(path, {}, &open);
    ASSERT_EQ(open.code, Code::kOk);
    script.join();
    Outcome o = c->Call("version", "", kWait);
    EXPECT_EQ(o.code, Code::kHelperError);
    EXPECT_EQ(o.error.Code, -32005);
  }
  ::unlink(path.c_str());
  FakeHelper helper(path);
  std::thread script([&] {
    testing::LineClient conn = helper.Accept();
    protocol::Request h = readRequest(conn);
    conn.Write(historyAnswer(h.ID, 1, 1) + std::string(300, 'x'));
    EXPECT_TRUE(conn.WaitEof());
  });
  Options small;
  small.maxLine = 200;
  Outcome open;
  auto c = Client::Open(path, small, &open);
  ASSERT_EQ(open.code, Code::kOk);
  ASSERT_EQ(c->Follow(0, kWait).code, Code::kOk);
  EXPECT_EQ(drain(*c), "1");
  Event e;
  EXPECT_EQ(c->Next(kWait, &e), Code::kProtocol);
  c.reset();
  script.join();
}

// A flood of lines before a request's answer: the request reads through
// them to its answer, keeping them, and every line still comes out once,
// in order.
TEST_F(ClientTest, FloodBeforeAnAnswerIsKeptInOrder) {
  constexpr int kLines = 2000;
  FakeHelper helper(path);
  std::thread script([&] {
    testing::LineClient conn = helper.Accept();
    protocol::Request h = readRequest(conn);
    std::string flood = historyAnswer(h.ID, 1, 0);
    for (int i = 0; i < kLines; i++) flood += note("n");
    conn.Write(flood);
    protocol::Request v = readRequest(conn);
    conn.Write(R"({"id":)" + std::to_string(v.ID) +
               R"(,"result":{"version":"1.2.0","protocol":1}})"
               "\n" +
               note("after"));
    EXPECT_TRUE(conn.WaitEof());
  });
  Outcome open;
  auto c = Client::Open(path, {}, &open);
  ASSERT_EQ(open.code, Code::kOk);
  ASSERT_EQ(c->Follow(0, kWait).code, Code::kOk);
  EXPECT_EQ(c->Call("version", "", kWait).code, Code::kOk);
  Event e;
  for (int want = 1; want <= kLines + 1; want++) {
    ASSERT_EQ(c->Next(kWait, &e), Code::kOk) << want;
    ASSERT_EQ(e.seq, want);
  }
  EXPECT_EQ(e.message, "after");
  c.reset();
  script.join();
}

}  // namespace
}  // namespace quorvel::client
