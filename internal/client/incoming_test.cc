#include "internal/client/incoming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::client {
namespace {

std::vector<std::string> drain(LineFramer& f, bool* overlong) {
  std::vector<std::string> out;
  while (auto line = f.NextLine(overlong)) out.emplace_back(*line);
  f.Compact();
  return out;
}

// Lines split anywhere come out whole; a line past the bound fails the
// stream, found before its line feed arrives.
TEST(LineFramerTest, WholeLinesFromAnySplitAndABound) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":2}\nlast\n";
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    LineFramer f;
    bool overlong = false;
    f.Feed(stream.substr(0, cut));
    std::vector<std::string> got = drain(f, &overlong);
    f.Feed(stream.substr(cut));
    for (std::string& l : drain(f, &overlong)) got.push_back(std::move(l));
    EXPECT_EQ(got,
              (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}", "last"}))
        << "cut at " << cut;
    EXPECT_FALSE(overlong);
    EXPECT_EQ(f.pending(), 0u);
  }

  LineFramer f(8);
  bool overlong = false;
  f.Feed("12345678\n123");
  EXPECT_EQ(drain(f, &overlong), std::vector<std::string>{"12345678"});
  EXPECT_FALSE(overlong);
  f.Feed("456789");  // nine bytes and no line feed yet
  EXPECT_TRUE(drain(f, &overlong).empty());
  EXPECT_TRUE(overlong);
}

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
    Incoming in;
    EXPECT_EQ(Classify(c.line, &in), c.want) << c.line;
  }
  Incoming in;
  ASSERT_EQ(Classify(R"({"method":"log","params":{"level":"warn",)"
                     R"("message":"a\u0000b \ud83d\ude00"}})",
                     &in),
            LineKind::kLog);
  EXPECT_EQ(in.Log.Params.Level, "warn");
  EXPECT_EQ(in.Log.Params.Message, std::string("a\0b \xF0\x9F\x98\x80", 8));
}

}  // namespace
}  // namespace quorvel::client
