// The request path's bound on what error answers echo.
#include "internal/server/requests.h"

#include <string>

#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::server {
namespace {

const std::string kMark = "\xE2\x80\xA6";  // "…"

TEST(CutEchoTest, CutsAtASequenceBoundaryAndMarksTheCut) {
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", "abc", 4, "abc"},
      {"exactly the bound", "abcd", 4, "abcd"},
      {"empty", "", 0, ""},
      {"ascii", "abcdef", 3, "abc" + kMark},
      {"nothing kept", "abc", 0, kMark},
      // "é" is C3 A9: a cut between them keeps neither.
      {"inside two bytes", "a\xC3\xA9z", 2, "a" + kMark},
      {"before a lead byte", "a\xC3\xA9z", 1, "a" + kMark},
      {"after a sequence", "a\xC3\xA9z", 3, "a\xC3\xA9" + kMark},
      // U+1F600 is F0 9F 98 80: cut after its third byte, all four go.
      {"inside four bytes", "ab\xF0\x9F\x98\x80z", 5, "ab" + kMark},
      // Not UTF-8: a run of continuation bytes costs at most three.
      {"stray continuation bytes", std::string(8, '\x80'), 5,
       std::string(2, '\x80') + kMark},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutEcho(c.text, c.max), c.want) << c.what;
  }
}

// Whatever a client sends, an error answer echoes a bounded part of it,
// with the cut shown: a 1 MiB method name of "<" (which the JSON writer
// makes six times longer) and an engine path longer than any message.
TEST(CutEchoTest, ErrorAnswersEchoABoundedPrefix) {
  testing::TempDir dir;
  auto manager = process::NewManager(dir.path() + "/state");
  base::Notification shutdown;
  HandlerContext ctx{*manager, shutdown};

  const std::string method((1 << 20) - 64, '<');
  const std::string answer =
      answerRequest(ctx, R"({"id":1,"method":")" + method + R"("})");
  std::string escaped;
  for (size_t i = 0; i < kMaxMethodEchoBytes; i++) escaped += "\\u003c";
  EXPECT_EQ(answer,
            R"({"id":1,"error":{"code":-32601,"message":"Method not found: )" +
                escaped + kMark + "\"}}\n");

  const std::string path = dir.path() + "/" + std::string(8000, 'p');
  const std::string start = answerRequest(
      ctx, R"({"id":2,"method":"start","params":{"tarnixPath":")" + path +
               R"(","configPath":")" + path + R"("}})");
  auto resp = json::Decode<protocol::Response>(start);
  ASSERT_TRUE(resp.ok()) << start;
  ASSERT_TRUE(resp->Error.has_value()) << start;
  const std::string& message = resp->Error->Message;
  EXPECT_LE(message.size(), kMaxErrorMessageBytes + kMark.size());
  ASSERT_GE(message.size(), kMark.size());
  EXPECT_EQ(message.substr(message.size() - kMark.size()), kMark) << message;
}

}  // namespace
}  // namespace quorvel::server
