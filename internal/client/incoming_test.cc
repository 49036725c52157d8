/*
 * Feeds Classify sample lines of every kind and checks the verdicts, then reads a log line with
 * escapes in its message to check the text kept in Log.
 */
#include "internal/client/incoming.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::client {
namespace {

TEST(ClassifyTest, EveryKindOfLine) {
  struct Case {
    const char* line;
    LineKind want;
  };
  const Case cases[] = {
      {R"({"method":"log","params":{"level":"info","message":"hi"}})",
       LineKind::kLog},
      // Its number was taken all the same: it counts.
      {R"({"method":"log","params":[1,2]})", LineKind::kLog},
      {R"({"id":3,"result":{"pid":12,"status":"started"}})",
       LineKind::kResponse},
      {R"({"id":3,"error":{"code":-32601,"message":"Method not found"}})",
       LineKind::kResponse},
      {R"({"error":{"code":-32005,"message":"Too many connections"}})",
       LineKind::kRefusal},
      {R"({"method":"news","params":"text"})", LineKind::kNotification},
      {R"({"id":3})", LineKind::kUnreadable},
      {R"({"id":"3","result":{}})", LineKind::kUnreadable},
      {"not json", LineKind::kUnreadable},
      {"", LineKind::kUnreadable},
      {"\xff\xfe", LineKind::kUnreadable},
  };
  for (const Case& c : cases) {
    // A fresh record per line, so that nothing an earlier line left behind can sway a verdict.
    Incoming in;
    EXPECT_EQ(Classify(c.line, &in), c.want) << c.line;
  }
  Incoming in;
  ASSERT_EQ(Classify(R"({"method":"log","params":{"level":"warn",)"
                     R"("message":"a\u0000b \ud83d\ude00"}})",
                     &in),
            LineKind::kLog);
  EXPECT_EQ(in.Log.Params.Level, "warn");
  // The length is given because the NUL would otherwise end the text: a, NUL, b and the space take
  // 4 bytes, and the surrogate pair becomes 4 bytes of UTF-8, 8 in all.
  EXPECT_EQ(in.Log.Params.Message, std::string("a\0b \xF0\x9F\x98\x80", 8));
}

}  // namespace
}  // namespace quorvel::client
