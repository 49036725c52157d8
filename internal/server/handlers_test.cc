// The request path, bytes in and bytes out, against a real Manager.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/server/requests.h"
#include "internal/testing/engine.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/processes.h"
#include "internal/testing/protocol_text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/users.h"

namespace quorvel::server {
namespace {

// A client known by its uid and pid alone.
platform::PeerCredentials peerOf(int64_t uid, int64_t pid) {
  // The other fields keep their defaults. A test that needs a group for the client sets gid and
  // groupsFrom itself after calling this.
  platform::PeerCredentials peer;
  peer.uid = uid;
  peer.pid = pid;
  return peer;
}

// Short names for the three levels the history test appends; it expects them back as "info",
// "error" and "warn".
constexpr auto kInfo = process::LogLevel::kInfo;
constexpr auto kError = process::LogLevel::kError;
constexpr auto kWarn = process::LogLevel::kWarn;

using testing::EnginePath;
using testing::kInvalid;
using testing::LogCapture;
using testing::StartLine;
using testing::TempDir;

// No socket is involved: a test hands a line straight to answerRequest and compares the answer.
// Each test gets a fixture of its own, so an engine, a history or a shutdown in one cannot be seen
// by the next.
class HandlersTest : public ::testing::Test {
 protected:
  // The Manager keeps its state below the test's own directory. ctx is built on *manager and
  // shutdown themselves, so a later shutdown.Notify() shows in the next answer.
  HandlersTest()
      : manager(process::NewManager(dir.path() + "/state")),
        ctx{*manager, shutdown} {}

  // The response line without its line feed.
  std::string respond(const std::string& line) {
    // ctx and history are read at each call, so a test can change the peer, the admission, the
    // engine list or the ring between two requests.
    std::string out = answerRequest(ctx, line, history);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    // The first line feed must be the last byte: in an answer of 20 bytes, find gives 19. A method
    // name or a path echoed with a raw line feed would fail here, since a client would read it as
    // two answers.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    out.pop_back();
    return out;
  }

  // The order of these members matters. dir comes first because the Manager's state path lies in
  // it, and ctx last because it is made from *manager and shutdown. Destruction runs backwards, so
  // the Manager goes before its directory.
  TempDir dir;
  std::unique_ptr<process::Manager> manager;
  base::Notification shutdown;
  HandlerContext ctx;
  // What "history" answers from; null holds none.
  const History* history = nullptr;
};

// One row of a table: what names it in a failure, line is sent as it is, and want is compared byte
// for byte, so the order of the JSON members counts too.
struct Case {
  const char* what;
  std::string line;
  std::string want;
};

// No engine is started here, which is why "status" and "stop" give their idle answers and why the
// rows do not affect one another.
TEST_F(HandlersTest, DecodingAndDispatch) {
  // Spliced into the rows, so that they spell out only the envelope around the result.
  const std::string version = testing::VersionResult();
  // An id must be written as an integer that fits int64: 9223372036854775807 comes back, one more
  // is refused, and so are 1.0 and 1e2 although they are whole. 0 and null count as no id and are
  // left out of the answer. Member names match in any letter case, method values only exactly.
  // "null" decodes like an empty object, so it fails on the empty method name. A line that does
  // not decode gets the same kInvalid whatever id it carried.
  const Case cases[] = {
      {"plain", R"({"id":1,"method":"version"})",
       R"({"id":1,"result":)" + version + "}"},
      {"no id", R"({"method":"version"})", R"({"result":)" + version + "}"},
      {"id 0", R"({"id":0,"method":"version"})",
       R"({"result":)" + version + "}"},
      {"id null", R"({"id":null,"method":"version"})",
       R"({"result":)" + version + "}"},
      {"negative id", R"({"id":-42,"method":"version"})",
       R"({"id":-42,"result":)" + version + "}"},
      {"largest id", R"({"id":9223372036854775807,"method":"version"})",
       R"({"id":9223372036854775807,"result":)" + version + "}"},
      {"smallest id", R"({"id":-9223372036854775808,"method":"version"})",
       R"({"id":-9223372036854775808,"result":)" + version + "}"},
      {"id past int64", R"({"id":9223372036854775808,"method":"version"})",
       kInvalid},
      {"quoted id", R"({"id":"1","method":"version"})", kInvalid},
      {"id 1.0", R"({"id":1.0,"method":"version"})", kInvalid},
      {"id 1e2", R"({"id":1e2,"method":"version"})", kInvalid},
      {"id true", R"({"id":true,"method":"version"})", kInvalid},
      {"method number", R"({"id":1,"method":5})", kInvalid},
      {"capitals", R"({"ID":7,"METHOD":"version"})",
       R"({"id":7,"result":)" + version + "}"},
      {"mixed case", R"({"Id":7,"mEtHoD":"version","PARAMS":[1]})",
       R"({"id":7,"result":)" + version + "}"},
      {"extra member", R"({"jsonrpc":"2.0","id":8,"method":"version"})",
       R"({"id":8,"result":)" + version + "}"},
      {"later duplicate wins", R"({"id":1,"method":"version","id":2})",
       R"({"id":2,"result":)" + version + "}"},
      {"white space and line feed", " \t{\"id\":3,\"method\":\"version\"} \r\n",
       R"({"id":3,"result":)" + version + "}"},
      {"null line", "null",
       R"({"error":{"code":-32601,"message":"Method not found: "}})"},
      {"empty object", "{}",
       R"({"error":{"code":-32601,"message":"Method not found: "}})"},
      {"empty line", "\n", kInvalid},
      {"blank line", "  \t\r\n", kInvalid},
      {"array", "[]", kInvalid},
      {"text", R"("version")", kInvalid},
      {"number", "1", kInvalid},
      {"true", "true", kInvalid},
      {"two objects",
       R"({"id":1,"method":"version"} {"id":2,"method":"version"})", kInvalid},
      {"truncated", R"({"id":1,"method":"vers)", kInvalid},
      {"letter case counts", R"({"id":6,"method":"Start"})",
       R"({"id":6,"error":{"code":-32601,"message":"Method not found: Start"}})"},
      {"not trimmed", R"({"id":6,"method":" stop "})",
       R"({"id":6,"error":{"code":-32601,"message":"Method not found:  stop "}})"},
      {"method echoed with escapes", R"({"id":6,"method":"<a&b>\n"})",
       R"({"id":6,"error":{"code":-32601,"message":"Method not found: \u003ca\u0026b\u003e\n"}})"},
      {"status idle, params ignored",
       R"({"id":3,"method":"status","params":"x"})",
       R"({"id":3,"result":{"running":false,"status":"stopped"}})"},
      {"stop idle is a success", R"({"id":5,"method":"stop","params":[1,2]})",
       R"({"id":5,"result":{"status":"not_running"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respond(c.line), c.want) << c.what << ": " << c.line;
  }
}

// The answer carries the build's identity: the version, then nothing or
// "+" and build metadata (the form the schema gives).
TEST_F(HandlersTest, VersionNamesTheBuild) {
  protocol::Response response;
  ASSERT_TRUE(
      json::Decode(respond(R"({"id":1,"method":"version"})"), response).ok());
  ASSERT_TRUE(response.Result.has_value());
  protocol::VersionResult version;
  ASSERT_TRUE(json::Decode(response.Result->text, version).ok());
  EXPECT_EQ(version.Version, protocol::kHelperVersion);
  EXPECT_EQ(version.Build, protocol::kHelperBuild);
  EXPECT_TRUE(std::regex_match(
      version.Build, std::regex(std::string("^") + version.Version +
                                R"((\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)")))
      << version.Build;
}

// The rows pin the order of the tests: JSON types and the restart policy first, then the presence
// of both paths, then the Manager's look for the engine file and after it the config file.
TEST_F(HandlersTest, StartParams) {
  const std::string missing = dir.path() + "/missing";
  // A config that exists, so the blank-path row can fail on the engine path alone.
  const std::string config = dir.Write("config", "exit 0\n");
  // An absent, null or empty path gives this message, while a value of the wrong type or an
  // unknown policy gives the one below. Both carry -32602, so the text alone tells them apart.
  const std::string required =
      R"({"id":2,"error":{"code":-32602,"message":"tarnixPath and configPath are required"}})";
  const std::string invalid =
      R"({"id":2,"error":{"code":-32602,"message":"Invalid params"}})";
  // A row that ends in required also shows that its restart value was accepted: null and "never"
  // come that far without paths, while "always" without paths is answered with invalid. In the
  // same way "RESTART":"on-failure" is shown to be read as a policy by getting as far as the
  // missing engine.
  const Case cases[] = {
      {"no params", R"({"id":2,"method":"start"})", required},
      {"null params", R"({"id":2,"method":"start","params":null})", required},
      {"empty object", R"({"id":2,"method":"start","params":{}})", required},
      {"empty config",
       R"({"id":2,"method":"start","params":{"tarnixPath":"x","configPath":""}})",
       required},
      {"null path",
       R"({"id":2,"method":"start","params":{"tarnixPath":null,"configPath":"c"}})",
       required},
      {"array", R"({"id":2,"method":"start","params":["x","y"]})", invalid},
      {"text", R"({"id":2,"method":"start","params":"x"})", invalid},
      {"number", R"({"id":2,"method":"start","params":1})", invalid},
      {"number path",
       R"({"id":2,"method":"start","params":{"tarnixPath":1,"configPath":"c"}})",
       invalid},
      // "restart" is one of two policies, tested before the paths.
      {"restart not a policy",
       R"({"id":2,"method":"start","params":{"restart":"always"}})", invalid},
      {"restart empty",
       R"({"id":2,"method":"start","params":{"tarnixPath":"x","configPath":"c","restart":""}})",
       invalid},
      {"restart value in capitals",
       R"({"id":2,"method":"start","params":{"tarnixPath":"x","configPath":"c","restart":"ON-FAILURE"}})",
       invalid},
      {"restart a boolean",
       R"({"id":2,"method":"start","params":{"tarnixPath":"x","configPath":"c","restart":true}})",
       invalid},
      {"restart null is never",
       R"({"id":2,"method":"start","params":{"restart":null}})", required},
      {"restart never",
       R"({"id":2,"method":"start","params":{"restart":"never"}})", required},
      {"restart member folded",
       R"({"id":2,"method":"start","params":{"tarnixPath":")" + missing +
           R"(","configPath":"c","RESTART":"on-failure"}})",
       R"({"id":2,"error":{"code":-32003,"message":"tarnix binary not found: )" +
           missing + R"("}})"},
      // Member names in any letter case; the Manager's error goes back whole,
      // escaped.
      {"capital keys",
       R"({"id":2,"method":"start","params":{"TARNIXPATH":")" + missing +
           R"(<>","CONFIGPATH":"c"}})",
       R"({"id":2,"error":{"code":-32003,"message":"tarnix binary not found: )" +
           missing + R"(\u003c\u003e"}})"},
      {"small keys",
       R"({"id":2,"method":"start","params":{"tarnixpath":")" + EnginePath() +
           R"(","configpath":")" + missing + R"("}})",
       R"({"id":2,"error":{"code":-32003,"message":"config file not found: )" +
           missing + R"("}})"},
      {"blank paths pass the test",
       R"({"id":2,"method":"start","params":{"tarnixPath":" ","configPath":")" +
           config + R"("}})",
       R"({"id":2,"error":{"code":-32003,"message":"tarnix binary not found:  "}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respond(c.line), c.want) << c.what << ": " << c.line;
  }
  // Each row ended in an error, so none may have left an engine behind.
  EXPECT_FALSE(manager->IsRunning());
}

TEST_F(HandlersTest, EngineLifecycle) {
  // The engine has to stay up on this script until it is stopped, since the rows below ask about a
  // running one.
  const std::string script = dir.Write("pause", "pause\n");
  std::string started = respond(StartLine(2, script));
  // rfind from position 0 can match only at the start, so this is a prefix test. The pid is not
  // known yet, and the rest is compared once the Manager has told it.
  ASSERT_EQ(started.rfind(R"({"id":2,"result":{"pid":)", 0), 0u) << started;
  // Taken from the Manager and not cut out of the answer, so the answer is checked against a
  // second source.
  const std::string pid = std::to_string(manager->Status().pid);
  EXPECT_EQ(started,
            R"({"id":2,"result":{"pid":)" + pid + R"(,"status":"running"}})");

  // The order of the rows counts: the first three need the running engine and the last one stops
  // it. The row without params gets -32602 and not -32001, which shows that params are looked at
  // before the running engine.
  const Case cases[] = {
      {"status", R"({"id":3,"method":"status"})",
       R"({"id":3,"result":{"running":true,"pid":)" + pid +
           R"(,"status":"running"}})"},
      {"start again", StartLine(4, script),
       R"({"id":4,"error":{"code":-32001,"message":"tarnix is already running"}})"},
      {"params are tested first", R"({"id":5,"method":"start"})",
       R"({"id":5,"error":{"code":-32602,"message":"tarnixPath and configPath are required"}})"},
      {"stop", R"({"id":6,"method":"stop"})",
       R"({"id":6,"result":{"status":"stopped"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respond(c.line), c.want) << c.what;
  }
}

TEST_F(HandlersTest, HistoryParamsAndAnswer) {
  // The "lines" member is there even when it has nothing to hold, so a client can read it without
  // testing for it.
  const std::string empty = R"({"id":1,"result":{"lines":[]}})";
  // Without a ring (and with an empty one) the list is there, empty.
  EXPECT_EQ(respond(R"({"id":1,"method":"history"})"), empty);
  // Three slots for four lines, so the last Append has to evict. The byte limit keeps its default
  // and plays no part with messages this short.
  History h(/*maxLines=*/3);
  history = &h;
  EXPECT_EQ(respond(R"({"id":1,"method":"history"})"), empty);
  // Append numbers the lines itself, here 1 to 4. At the fourth, count equals the three slots, so
  // evictOldest drops number 1 and moves head to slot 1. The new line's slot is then 1 + 2 = 3,
  // which wraps to 0.
  h.Append(kInfo, "first", 1765912345001);  // evicted by the fourth
  h.Append(kInfo, "a<b", 1765912345002);
  // An empty message adds no bytes but still takes a slot and a number, so it must come back as a
  // line.
  h.Append(kError, "", 1765912345003);
  h.Append(kWarn, "\x01\xff", 1765912345004);

  const std::string l2 =
      R"({"seq":2,"time":1765912345002,"level":"info","message":"a\u003cb"})";
  const std::string l3 =
      R"({"seq":3,"time":1765912345003,"level":"error","message":""})";
  // The ring copies bytes as they are, and they are made fit for JSON on the way out: the control
  // byte 0x01 becomes an escape, and 0xff, which never occurs in UTF-8, becomes the replacement
  // character.
  const std::string l4 =
      R"({"seq":4,"time":1765912345004,"level":"warn","message":"\u0001\ufffd"})";
  // Oldest first, as After walks the ring from head. The first slot in memory holds number 4 by
  // now, so a walk in slot order would fail here.
  const std::string all =
      R"({"id":1,"result":{"lines":[)" + l2 + "," + l3 + "," + l4 + "]}}";
  const std::string invalid =
      R"({"id":1,"error":{"code":-32602,"message":"Invalid params"}})";
  // The oldest line kept has number 2, so after 0 or 1 skips nothing. After 2 skips 2 - 2 + 1 = 1
  // line and after 4 skips 3, which is all there are; a number far ahead is held to the same
  // count. Null counts as 0. A negative, fractional, quoted or too large value is refused and not
  // rounded or clamped.
  const Case cases[] = {
      {"no params", R"({"id":1,"method":"history"})", all},
      {"null params", R"({"id":1,"method":"history","params":null})", all},
      {"empty object", R"({"id":1,"method":"history","params":{}})", all},
      {"after 0", R"({"id":1,"method":"history","params":{"after":0}})", all},
      {"after null", R"({"id":1,"method":"history","params":{"after":null}})",
       all},
      {"after an evicted line",
       R"({"id":1,"method":"history","params":{"after":1}})", all},
      {"after 2", R"({"id":1,"method":"history","params":{"after":2}})",
       R"({"id":1,"result":{"lines":[)" + l3 + "," + l4 + "]}}"},
      {"member case folded, others ignored",
       R"({"id":1,"method":"history","params":{"AFTER":3,"n":"x"}})",
       R"({"id":1,"result":{"lines":[)" + l4 + "]}}"},
      {"after the newest",
       R"({"id":1,"method":"history","params":{"after":4}})", empty},
      {"far ahead",
       R"({"id":1,"method":"history","params":{"after":9007199254740992}})",
       empty},
      {"params a list", R"({"id":1,"method":"history","params":[]})", invalid},
      {"params text", R"({"id":1,"method":"history","params":"1"})", invalid},
      {"params a number", R"({"id":1,"method":"history","params":1})", invalid},
      {"params true", R"({"id":1,"method":"history","params":true})", invalid},
      {"after negative", R"({"id":1,"method":"history","params":{"after":-1}})",
       invalid},
      {"after a fraction",
       R"({"id":1,"method":"history","params":{"after":1.5}})", invalid},
      {"after quoted", R"({"id":1,"method":"history","params":{"after":"1"}})",
       invalid},
      {"after a boolean",
       R"({"id":1,"method":"history","params":{"after":true}})", invalid},
      {"after past int64",
       R"({"id":1,"method":"history","params":{"after":1e300}})", invalid},
      {"after a list", R"({"id":1,"method":"history","params":{"after":[1]}})",
       invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respond(c.line), c.want) << c.what << ": " << c.line;
  }
}

TEST_F(HandlersTest, DetailsFollowTheEngine) {
  // Before the first start there is no exit and no policy to tell, so "lastExit" and "restart" are
  // left out. The client count is 0 as long as no clientCount is set, and the params are ignored.
  EXPECT_EQ(
      respond(R"({"id":1,"method":"details","params":[1]})"),
      R"({"id":1,"result":{"running":false,"status":"stopped","clients":0}})");
  // Set after the first request, so that both the default and the callback's number are seen in
  // one test.
  ctx.clientCount = [] { return int64_t{3}; };

  const std::string script = dir.Write("pause", "pause\n");
  ASSERT_EQ(respond(StartLine(2, script)).rfind(R"({"id":2,"result")", 0), 0u);
  // The pid and the start time cannot be known beforehand. The snapshot supplies them, and the
  // answer must repeat them exactly.
  const process::EngineDetails d = manager->Details();
  const std::string pid = std::to_string(d.status.pid);
  // The start line named no policy, and the answer still spells out "never": once an engine has
  // been started the "restart" member is there.
  EXPECT_EQ(respond(R"({"id":3,"method":"details"})"),
            R"({"id":3,"result":{"running":true,"pid":)" + pid +
                R"(,"status":"running","tarnixPath":")" + EnginePath() +
                R"(","configPath":")" + script + R"(","startedAt":)" +
                std::to_string(d.startedAt) +
                R"(,"clients":3,"restart":{"policy":"never"}}})");

  ASSERT_EQ(respond(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"stopped"}})");
  // The exit is recorded before the state is reset, so once "status" says
  // stopped, "details" tells how.
  for (int i = 0; i < 1000 && manager->IsRunning(); i++) usleep(5000);
  // The wait above ends after 1000 turns of 5 ms, about 5 s, even if the engine is still up. The
  // answer to "stop" alone is not taken as a sign that the exit has been recorded.
  const process::EngineDetails after = manager->Details();
  // Fatal on failure, because lastExit is dereferenced below.
  ASSERT_TRUE(after.lastExit.has_value());
  // An end by signal carries "signal" and no "exitCode"; the engine that ends by itself further
  // down has it the other way round. stopRequested tells a wanted end from an unwanted one.
  EXPECT_EQ(
      respond(R"({"id":5,"method":"details"})"),
      R"({"id":5,"result":{"running":false,"status":"stopped","clients":3,)"
      R"("lastExit":{"pid":)" +
          pid + R"(,"signal":"SIGTERM","stopRequested":true,"endedAt":)" +
          std::to_string(after.lastExit->endedAt) +
          R"(},"restart":{"policy":"never"}}})");

  // An engine that exits by itself: its code, 0 included, and no stop.
  const std::string quick = dir.Write("quick", "exit 0\n");
  ASSERT_EQ(respond(StartLine(6, quick)).rfind(R"({"id":6,"result")", 0), 0u);
  // The exit of the first engine stays in Details until the next one replaces it, so the mere
  // presence of lastExit says nothing here. A pid other than the old one marks the new record.
  for (int i = 0; i < 1000; i++) {
    auto e = manager->Details().lastExit;
    if (e->pid != after.lastExit->pid) break;
    usleep(5000);
  }
  const process::EngineDetails done = manager->Details();
  // The loop also ends when its 5 s are over, so this tells a recorded exit from a timeout before
  // the answer is compared.
  ASSERT_NE(done.lastExit->pid, after.lastExit->pid);
  EXPECT_EQ(
      respond(R"({"id":7,"method":"details"})"),
      R"({"id":7,"result":{"running":false,"status":"stopped","clients":3,)"
      R"("lastExit":{"pid":)" +
          std::to_string(done.lastExit->pid) +
          R"(,"exitCode":0,"stopRequested":false,"endedAt":)" +
          std::to_string(done.lastExit->endedAt) +
          R"(},"restart":{"policy":"never"}}})");
}

// Once the server is shutting down, "start" is refused before anything else
// is looked at, and nothing is launched.
TEST_F(HandlersTest, StartIsRefusedWhileShuttingDown) {
  const std::string script = dir.Write("pause", "pause\n");
  // The server's own test and the Manager's must give this very text, so a client cannot tell
  // which of them refused.
  const std::string refused =
      R"({"id":2,"error":{"code":-32003,"message":"helper is shutting down"}})";
  // A "start" that passed the server's test just before the shutdown meets
  // the Manager's, and gets the same answer.
  manager->Shutdown();
  // shutdown has not been notified yet, so this refusal comes from the Manager.
  EXPECT_EQ(respond(StartLine(2, script)), refused);
  shutdown.Notify();
  EXPECT_EQ(respond(StartLine(2, script)), refused);
  // Params that are a list would otherwise get "Invalid params". The refusal shows that they are
  // not looked at once the shutdown has begun.
  EXPECT_EQ(respond(R"({"id":2,"method":"start","params":[]})"), refused);
  EXPECT_FALSE(manager->IsRunning());
  // "status" is still answered during the shutdown, and shows that none of the three starts
  // launched an engine.
  EXPECT_EQ(respond(R"({"id":3,"method":"status"})"),
            R"({"id":3,"result":{"running":false,"status":"stopped"}})");
}

// Every "start" and "stop" that reaches the Manager is logged with who asked,
// and nothing else is; a path cannot break or forge a log line.
TEST_F(HandlersTest, AuditLines) {
  LogCapture log;
  ctx.peer = peerOf(501, 812);
  const std::string script = dir.Write("pause", "pause\n");
  // A config path that would add a line of its own to a log that took it
  // as it is; in JSON it travels with escapes.
  const std::string forged =
      "/none\\n2024/01/01 00:00:00 handlers.cc:1: Stop requested by uid 0 "
      "(pid 1)\\u001b[2K";
  const std::string forgedStart =
      R"({"id":1,"method":"start","params":{"tarnixPath":")" + EnginePath() +
      R"(","configPath":")" + dir.path() + forged + R"("}})";
  const char* unlogged[] = {
      R"({"id":1,"method":"status"})",
      R"({"id":1,"method":"version"})",
      R"({"id":1,"method":"start"})",
      R"({"id":1,"method":"bogus"})",
  };
  for (const char* line : unlogged) (void)respond(line);
  // Nothing runs: the Manager is not asked to stop anything.
  (void)respond(R"({"id":1,"method":"stop"})");
  EXPECT_EQ(
      respond(forgedStart),
      R"({"id":1,"error":{"code":-32003,"message":"config file not found: )" +
          dir.path() +
          R"(/none\n2024/01/01 00:00:00 handlers.cc:1: Stop requested by uid 0 (pid 1)\u001b[2K"}})");
  ASSERT_EQ(respond(StartLine(2, script)).rfind(R"({"id":2,"result")", 0), 0u);
  for (const char* line : unlogged) (void)respond(line);
  (void)respond(StartLine(3, script));  // already running
  ASSERT_TRUE(manager->IsRunning());
  EXPECT_EQ(respond(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"stopped"}})");

  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "Start requested by uid 501 (pid 812): " + EnginePath() +
              " run --disable-color -c " + dir.path() +
              "/none\\x0a2024/01/01 00:00:00 handlers.cc:1: Stop requested by "
              "uid 0 (pid 1)\\x1b[2K",
          "Start requested by uid 501 (pid 812): " + EnginePath() +
              " run --disable-color -c " + script,
          "Stop requested by uid 501 (pid 812)",
      }));
}

// With a client group, "start" and "stop" are refused to everyone but root
// and the group's members, before anything else about them is looked at;
// "status" and "version" stay open. Without one, everyone may.
TEST_F(HandlersTest, ClientGroupGuardsStartAndStop) {
  const std::optional<testing::OtherUser> user = testing::NonRootUser();
  const std::string roots = testing::GroupName(0);
  ASSERT_TRUE(user.has_value() && !roots.empty());
  const int64_t other = user->uid;
  const std::string& nobodys = user->groupName;
  const std::string missing = "quorvel-no-such-group";

  // A member's config is read with the member's rights: it must reach it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string script = dir.Write("pause", "pause\n");
  LogCapture log;
  ctx.peer = peerOf(0, 1);
  ASSERT_EQ(respond(StartLine(1, script)).rfind(R"({"id":1,"result")", 0), 0u);
  const std::string pid = std::to_string(manager->Status().pid);

  // Each refusal names its rule.
  auto deniedBy = [](int64_t uid, const std::string& why) {
    return R"({"id":7,"error":{"code":-32004,"message":"permission denied: uid )" +
           std::to_string(uid) + R"( is not allowed to control the engine: )" +
           why + R"("}})";
  };
  const std::string outsideRoots = "not a member of group " + roots;
  const std::string noSuchGroup =
      "group " + missing + " does not exist, so only root is admitted";
  const std::string unknown = "the helper could not tell which user connected";
  const std::string running =
      R"({"id":7,"error":{"code":-32001,"message":"tarnix is already running"}})";
  const std::string required =
      R"({"id":7,"error":{"code":-32602,"message":"tarnixPath and configPath are required"}})";
  const std::string status = R"({"id":7,"result":{"running":true,"pid":)" +
                             pid + R"(,"status":"running"}})";
  const std::string start = StartLine(7, script);
  // A member's config is read by a child that takes on the member's
  // identity, which only root can do.
  const std::string memberStart =
      ::geteuid() == 0
          ? running
          : R"({"id":7,"error":{"code":-32004,"message":"permission denied: uid )" +
                std::to_string(other) + " cannot read config: " + script +
                R"("}})";
  const std::string noParams = R"({"id":7,"method":"start","params":[]})";
  const std::string stop = R"({"id":7,"method":"stop"})";
  struct Row {
    const char* what;
    std::string group;
    int64_t uid;
    std::string line;
    std::string want;
  } rows[] = {
      {"no group: anyone", "", other, start, running},
      {"no group: even unknown", "", -1, noParams,
       R"({"id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
      {"outsider, before IsRunning", roots, other, start,
       deniedBy(other, outsideRoots)},
      {"outsider, before the params", roots, other, noParams,
       deniedBy(other, outsideRoots)},
      {"outsider, empty params", roots, other, R"({"id":7,"method":"start"})",
       deniedBy(other, outsideRoots)},
      {"outsider may not stop", roots, other, stop,
       deniedBy(other, outsideRoots)},
      {"unknown client", roots, -1, start, deniedBy(-1, unknown)},
      {"unknown client may not stop", roots, -1, stop, deniedBy(-1, unknown)},
      {"root", roots, 0, start, running},
      {"member by primary group", nobodys, other, start, memberStart},
      {"member by primary group, params", nobodys, other,
       R"({"id":7,"method":"start","params":{}})", required},
      {"group does not resolve: outsider", missing, other, start,
       deniedBy(other, noSuchGroup)},
      {"group does not resolve: outsider stop", missing, other, stop,
       deniedBy(other, noSuchGroup)},
      {"group does not resolve: root", missing, 0, start, running},
      {"status stays open", roots, other, R"({"id":7,"method":"status"})",
       status},
      {"version stays open", missing, -1, R"({"id":7,"method":"version"})",
       R"({"id":7,"result":)" + testing::VersionResult() + "}"},
  };
  // The connection's access under group, as the server opens it.
  std::unique_ptr<access::ClientRules> rules;
  std::unique_ptr<access::ClientAccess> client;
  auto restrictTo = [&](const std::string& group) {
    rules =
        std::make_unique<access::ClientRules>(group, access::SignaturePolicy{});
    client = rules->restricts() ? rules->Open(-1, ctx.peer) : nullptr;
    ctx.clientRules = rules.get();
    ctx.access = client.get();
  };
  for (const Row& r : rows) {
    ctx.peer = peerOf(r.uid, 4242);
    ctx.peer.gid = r.uid == other ? user->gid : 0;
    ctx.peer.groupsFrom = platform::PeerCredentials::GroupsFrom::kKernel;
    restrictTo(r.group);
    EXPECT_EQ(respond(r.line), r.want) << r.what;
  }
  EXPECT_TRUE(manager->IsRunning()) << "a refused stop stopped the engine";
  EXPECT_EQ(std::to_string(manager->Status().pid), pid);

  // Shutting down is told first, whoever asks.
  shutdown.Notify();
  ctx.peer = peerOf(other, 4242);
  restrictTo(roots);
  EXPECT_EQ(
      respond(start),
      R"({"id":7,"error":{"code":-32003,"message":"helper is shutting down"}})");

  // Nobody refused reached the Manager, so the only audit line so far is
  // root's launch.
  EXPECT_EQ(log.messages("requested by"),
            (std::vector<std::string>{
                "Start requested by uid 0 (pid 1): " + EnginePath() +
                " run --disable-color -c " + script}));
  ctx.peer = peerOf(0, 1);
  restrictTo(roots);
  EXPECT_EQ(respond(stop), R"({"id":7,"result":{"status":"stopped"}})");
}

// With an engine allow-list, "start" runs only a listed engine, compared
// after resolving links on both sides, and launches the resolved file;
// anything else is refused (-32004), logged, and nothing runs. Without a
// list, any engine runs as named. If this failed, a locked-down package
// would still run as root whatever executable a local user names, or a
// link swapped after the test could change what runs.
TEST_F(HandlersTest, EngineAllowList) {
  namespace fs = std::filesystem;
  const std::string script = dir.Write("pause", "pause\n");
  const std::string engine = fs::canonical(EnginePath()).string();
  const std::string viaLink = dir.path() + "/named-link";  // a client's name
  const std::string listedLink = dir.path() + "/listed-link";  // a package's
  const std::string otherLink = dir.path() + "/other-link";
  const std::string gone = dir.path() + "/gone";
  ASSERT_EQ(symlink(engine.c_str(), viaLink.c_str()), 0);
  ASSERT_EQ(symlink(engine.c_str(), listedLink.c_str()), 0);
  ASSERT_EQ(symlink("/bin/sh", otherLink.c_str()), 0);
  LogCapture log;
  // Root, whose config is never read on its behalf: the list alone decides.
  ctx.peer = peerOf(0, 812);
  struct Row {
    const char* what;
    std::vector<std::string> list;
    std::string path;
    std::string launched;  // empty: refused
  } rows[] = {
      {"no list: as named", {}, viaLink, viaLink},
      {"listed as is", {engine}, engine, engine},
      {"named through a link", {engine}, viaLink, engine},
      {"listed through a link", {listedLink}, engine, engine},
      {"among others", {gone, "/bin/sh", listedLink}, viaLink, engine},
      {"not listed", {"/bin/sh"}, engine, ""},
      {"a link to an unlisted file", {engine}, otherLink, ""},
      {"listed but missing", {gone}, gone, ""},
  };
  auto listed = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& e : list) out += (out.empty() ? "" : ":") + e;
    return out;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ctx.engines = std::make_shared<const access::EngineRules>(
        r.list, access::SignaturePolicy{});
    const size_t logged = log.messages().size();
    const std::string answer =
        respond(R"({"id":1,"method":"start","params":{"tarnixPath":")" +
                r.path + R"(","configPath":")" + script + R"("}})");
    const std::vector<std::string> all = log.messages();
    const std::vector<std::string> lines(all.begin() + logged, all.end());
    if (r.launched.empty()) {
      EXPECT_EQ(
          answer,
          R"({"id":1,"error":{"code":-32004,"message":"permission denied: engine not allowed: )" +
              r.path + ": not on the list of engines: " + listed(r.list) +
              R"("}})");
      EXPECT_FALSE(manager->IsRunning());
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "Start refused for uid 0 (pid 812): engine not "
                           "allowed: " +
                           r.path +
                           ": not on the list of engines: " + listed(r.list)}));
      continue;
    }
    EXPECT_EQ(answer.rfind(R"({"id":1,"result")", 0), 0u) << answer;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Start requested by uid 0 (pid 812): " + r.launched +
                         " run --disable-color -c " + script}));
    EXPECT_EQ(respond(R"({"id":2,"method":"stop"})"),
              R"({"id":2,"result":{"status":"stopped"}})");
  }
}

// A build that restricts nothing keeps the design's word: anyone may start
// anything, and the helper never opens the config, so a user's "start"
// naming a file only root may read launches on that path as named. If this
// failed, such a build would refuse what it promises to run.
TEST_F(HandlersTest, NothingRestrictedLaunchesOnTheNamedConfig) {
  const std::string secret = dir.Write("secret", "pause\n", 0600);
  ctx.peer = peerOf(501, 812);  // no identity told: nothing could be read
  const std::string answer = respond(StartLine(1, secret));
  EXPECT_EQ(answer.rfind(R"({"id":1,"result")", 0), 0u) << answer;
  EXPECT_EQ(respond(R"({"id":2,"method":"stop"})"),
            R"({"id":2,"result":{"status":"stopped"}})");
}

// A Manager with a short restart schedule, its context and its notices, for
// the tests of "start" with restarts.
class RestartingHandlers : public HandlersTest {
 protected:
  void restartWith(process::RestartTimings timings,
                   std::vector<std::string> list = {}) {
    // The gate the Manager and the handlers share, as in the helper.
    gate = std::make_shared<const access::EngineRules>(
        std::move(list), access::SignaturePolicy{});
    restarting = process::NewManager(dir.path() + "/restarting-state", {},
                                     nullptr, gate, timings);
    restarting->SetLogCallback(
        testing::EachLine([this](std::string level, std::string text) {
          std::lock_guard<std::mutex> g(mu);
          notices.push_back(level + ": " + text);
        }));
    rctx.emplace(HandlerContext{*restarting, shutdown});
    rctx->engines = gate;
  }
  std::string answer(const std::string& line) {
    std::string out = answerRequest(*rctx, line);
    if (!out.empty()) out.pop_back();
    return out;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(mu);
    return notices;
  }
  bool waitFor(const std::string& notice) {
    return testing::Eventually(
        [&] {
          auto all = seen();
          return std::find(all.begin(), all.end(), notice) != all.end();
        },
        std::chrono::seconds(10));
  }
  static std::string startLine(const std::string& engine,
                               const std::string& config) {
    return R"({"id":1,"method":"start","params":{"tarnixPath":")" + engine +
           R"(","configPath":")" + config + R"(","restart":"on-failure"}})";
  }
  // The "restart" member of a details answer, to the end of the line.
  std::string restartDetails() {
    const std::string d = answer(R"({"id":9,"method":"details"})");
    const size_t at = d.find(R"("restart":)");
    return at == std::string::npos ? d : d.substr(at);
  }

  // The notices first: the callback must outlive the Manager.
  std::mutex mu;
  std::vector<std::string> notices;
  std::shared_ptr<const access::EngineRules> gate;
  std::unique_ptr<process::Manager> restarting;
  // Empty at first, because the context needs a Manager and restartWith() has yet to make one.
  // Declared after it, so that it is destroyed before it.
  std::optional<HandlerContext> rctx;
};

// Each restart passes the engine allow-list again, on the path the client
// named: a link re-pointed after the start is refused at the restart, which
// counts as a failed launch, and "details" shows the give-up. If this
// failed, a restart could run as root what the list no longer allows.
TEST_F(RestartingHandlers, EachRestartPassesTheAllowList) {
  namespace fs = std::filesystem;
  const std::string engine = fs::canonical(EnginePath()).string();
  restartWith({std::chrono::milliseconds(50), std::chrono::milliseconds(80), 3,
               std::chrono::seconds(60)},
              {engine});
  const std::string named = dir.path() + "/named-link";
  ASSERT_EQ(symlink(engine.c_str(), named.c_str()), 0);
  rctx->peer = peerOf(0, 1);  // root: the list alone decides
  const std::string failing = dir.Write("failing", "exit 1\n");

  ASSERT_EQ(answer(startLine(named, failing)).rfind(R"({"id":1,"result")", 0),
            0u);
  fs::remove(named);
  ASSERT_EQ(symlink("/bin/sh", named.c_str()), 0);
  ASSERT_TRUE(
      waitFor("error: Not restarting tarnix: it failed 3 times in a row"));
  const std::string refused =
      "error: Failed to restart tarnix: engine not allowed: " + named +
      ": not on the list of engines: " + engine;
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "info: tarnix process exited",
                        "info: Restarting tarnix in 0.05 s (attempt 1 of 3)",
                        refused,
                        "info: Restarting tarnix in 0.08 s (attempt 2 of 3)",
                        refused,
                        "error: Not restarting tarnix: it failed 3 times in a "
                        "row",
                    }));
  EXPECT_EQ(
      restartDetails(),
      R"("restart":{"policy":"on-failure","attempt":3,"maxAttempts":3,"gaveUp":true}}})");
  EXPECT_EQ(answer(R"({"id":2,"method":"stop"})"),
            R"({"id":2,"result":{"status":"not_running"}})");
}

// While a restart waits, "status" says stopped and "details" when it is
// due; "stop" drops it and answers "stopped", once.
TEST_F(RestartingHandlers, StopDuringAWait) {
  // A wait of 30 s leaves ample time to ask and stop before the restart is due. The test itself
  // never sits it out.
  restartWith({std::chrono::seconds(30), std::chrono::seconds(30), 5,
               std::chrono::seconds(60)});
  const std::string failing = dir.Write("failing", "exit 1\n");
  ASSERT_EQ(
      answer(startLine(EnginePath(), failing)).rfind(R"({"id":1,"result")", 0),
      0u);
  // Once this notice is out the restart is waiting; before it, "stop" could meet the first engine
  // instead.
  ASSERT_TRUE(waitFor("info: Restarting tarnix in 30 s (attempt 1 of 5)"));
  EXPECT_EQ(answer(R"({"id":2,"method":"status"})"),
            R"({"id":2,"result":{"running":false,"status":"stopped"}})");
  // Read from the Manager, since the time cannot be predicted; the answer must carry the same
  // number.
  const int64_t nextAt = restarting->Details().restart->nextAt;
  EXPECT_GT(nextAt, 0);
  EXPECT_EQ(
      restartDetails(),
      R"("restart":{"policy":"on-failure","attempt":1,"maxAttempts":5,"nextAt":)" +
          std::to_string(nextAt) + "}}}");
  EXPECT_EQ(answer(R"({"id":3,"method":"stop"})"),
            R"({"id":3,"result":{"status":"stopped"}})");
  // "nextAt" is gone because nothing is due, while the count of attempts stays at 1.
  EXPECT_EQ(
      restartDetails(),
      R"("restart":{"policy":"on-failure","attempt":1,"maxAttempts":5}}})");
  // The first "stop" had a waiting restart to drop and said "stopped". This one finds neither an
  // engine nor a wait.
  EXPECT_EQ(answer(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"not_running"}})");
}

}  // namespace
}  // namespace quorvel::server
