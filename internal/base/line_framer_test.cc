#include "internal/base/line_framer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::base {
namespace {

std::vector<std::string> drain(LineFramer& f, bool* overlong) {
  std::vector<std::string> out;
  while (auto line = f.NextLine(overlong)) out.emplace_back(*line);
  f.Compact();
  return out;
}

// Lines split anywhere come out whole, an empty line included.
TEST(LineFramerTest, WholeLinesFromAnySplit) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":2}\nlast\n";
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    LineFramer f(64);
    bool overlong = false;
    f.Feed(stream.substr(0, cut));
    std::vector<std::string> got = drain(f, &overlong);
    EXPECT_EQ(f.HasLine(), false);
    f.Feed(stream.substr(cut));
    EXPECT_EQ(f.HasLine(), cut < stream.size());
    for (std::string& l : drain(f, &overlong)) got.push_back(std::move(l));
    EXPECT_EQ(got,
              (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}", "last"}))
        << "cut at " << cut;
    EXPECT_FALSE(overlong);
    EXPECT_EQ(f.pending(), 0u);
  }
}

// The bound, at its edge: a line of exactly maxLine bytes passes, one more
// fails, and a line still without its line feed fails as soon as it holds
// more than maxLine bytes. The lines before an overlong one come out
// first. Were the edge off by one, the server would refuse a request line
// of exactly its limit (or buffer one byte past it).
TEST(LineFramerTest, TheBoundAtItsEdge) {
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    bool overlong;
  } cases[] = {
      {"exactly the bound", "12345678\n", {"12345678"}, false},
      {"one over", "123456789\n", {}, true},
      {"lines before one over", "a\nb\n123456789\nc\n", {"a", "b"}, true},
      {"unterminated, at the bound", "a\n12345678", {"a"}, false},
      {"unterminated, one over", "a\n123456789", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineFramer f(8);
    bool overlong = false;
    f.Feed(c.bytes);
    EXPECT_EQ(drain(f, &overlong), c.lines);
    EXPECT_EQ(overlong, c.overlong);
    // For good: more bytes frame nothing more.
    if (c.overlong) {
      f.Feed("\nz\n");
      EXPECT_FALSE(f.NextLine(&overlong).has_value());
      EXPECT_TRUE(overlong);
    }
  }
}

}  // namespace
}  // namespace quorvel::base
