#include "internal/process/line_splitter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::process {
namespace {

constexpr size_t kMax = LineSplitter::kMaxLine;

std::string xs(size_t n) { return std::string(n, 'x'); }

// Feeds input in pieces of `piece` bytes (0: all at once), then ends it.
std::vector<std::string> split(const std::string& input, size_t piece) {
  std::vector<std::string> lines;
  LineSplitter s;
  auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  if (piece == 0) piece = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += piece) {
    s.Feed(std::string_view(input).substr(i, piece), emit);
  }
  s.Finish(emit);
  return lines;
}

std::string describe(const std::vector<std::string>& lines) {
  std::string d;
  for (const auto& l : lines) {
    d += "[" + (l.size() > 20 ? std::to_string(l.size()) + " bytes" : l) + "]";
  }
  return d;
}

TEST(LineSplitterTest, Rules) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\n", {"a"}},  // CR before LF dropped
      {"\n", {""}},      // empty lines are lines
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},  // CR elsewhere kept
      {"a\r\r\n", {"a\r"}},  // only one CR dropped
      {"\ra\n", {"\ra"}},
      {"z", {"z"}},            // last line without LF
      {"y\nz\r", {"y", "z"}},  // ... and its trailing CR dropped
      {"\r", {""}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},  // bytes as is
      {"\xff\xfe\n", {"\xff\xfe"}},
      // The bound: 65,535 bytes, counting a CR before the LF.
      {xs(kMax) + "\n", {xs(kMax)}},
      {xs(kMax), {xs(kMax)}},
      {xs(kMax - 1) + "\r\n", {xs(kMax - 1)}},
      {xs(kMax - 1) + "\r", {xs(kMax - 1)}},  // last line: CR dropped
      // Longer lines come out in pieces of exactly the bound; the rest is
      // a normal line.
      {xs(kMax + 1) + "\n", {xs(kMax), "x"}},
      {xs(kMax + 1), {xs(kMax), "x"}},
      {xs(kMax) + "\r\n", {xs(kMax), ""}},  // the CR counts, so it spills
      {xs(kMax) + "\r", {xs(kMax), ""}},    // likewise without a LF
      {xs(kMax) + "\ra\r\n", {xs(kMax), "\ra"}},
      {xs(2 * kMax) + "\n", {xs(kMax), xs(kMax)}},
      {xs(2 * kMax + 5) + "\nb\n", {xs(kMax), xs(kMax), xs(5), "b"}},
      {"a\n" + xs(kMax + 2) + "\n\n", {"a", xs(kMax), "xx", ""}},
  };
  for (const Case& c : cases) {
    // Where the reads happen to cut the stream must not matter.
    for (size_t piece : {0, 1, 7, 4096, 65536}) {
      auto got = split(c.input, piece);
      EXPECT_TRUE(got == c.lines)
          << "input " << describe({c.input}) << " piece " << piece << ": got "
          << describe(got) << " want " << describe(c.lines);
    }
  }
}

}  // namespace
}  // namespace quorvel::process
