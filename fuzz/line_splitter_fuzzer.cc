// Fuzzes the splitter that cuts the engine's output into lines, against a
// plain model of its rules, with the stream cut into reads of fuzzed sizes.
//
// The input is a small program, so that lines around the 65,535-byte bound
// take a few bytes to describe:
//   byte 0            how many read sizes follow (1 + byte % 4)
//   2 bytes each      a read size, 1 + the little-endian value (1..65536),
//                     raised for long streams to 1/4096 of their length
//   then              the stream: byte 0xF5, a 2-byte count and a byte C
//                     stand for count copies of C; every other byte stands
//                     for itself
// Every line or piece must be what the model gives, in order, whatever the
// read sizes, and none longer than the bound. Each line is also written as
// JSON text, as its notification carries it, and must come out as the
// plain byte-by-byte escaper of fuzz_check.h writes it.
//
// If it failed, engine output would be lost, merged, split where it must
// not be, or held without bound, depending on how the reads fell; or a
// line would reach the clients escaped otherwise than the wire requires.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/json/writer.h"
#include "internal/process/line_splitter.h"

namespace quorvel::fuzz {
namespace {

constexpr size_t kMax = process::LineSplitter::kMaxLine;
constexpr unsigned char kRun = 0xF5;

// The rules, applied to the whole stream at once: each line feed ends a
// segment, and so does the end of the stream for bytes after the last one.
// A segment longer than the bound gives pieces of exactly the bound while
// more than the bound is left; what remains loses one carriage return at
// its end and is a line (possibly empty), except that an empty last segment
// gives nothing.
std::vector<std::string> model(std::string_view stream) {
  std::vector<std::string> lines;
  auto segment = [&](std::string_view s) {
    while (s.size() > kMax) {
      lines.emplace_back(s.substr(0, kMax));
      s.remove_prefix(kMax);
    }
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    lines.emplace_back(s);
  };
  size_t start = 0;
  for (size_t lf; (lf = stream.find('\n', start)) != std::string_view::npos;
       start = lf + 1) {
    segment(stream.substr(start, lf - start));
  }
  if (start < stream.size()) segment(stream.substr(start));
  return lines;
}

std::string describe(const std::vector<std::string>& lines) {
  std::string d;
  for (const auto& l : lines) {
    d += "[" + std::to_string(l.size()) + " bytes";
    if (!l.empty()) d += ", ends " + std::to_string(int{l.back()});
    d += "]";
  }
  return d;
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::fuzz;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < 1) return 0;
  size_t pos = 0;
  const size_t nSizes = 1 + data[pos++] % 4;
  if (size < pos + 2 * nSizes) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < nSizes; i++, pos += 2) {
    sizes.push_back(1 + (data[pos] | size_t{data[pos + 1]} << 8));
  }
  std::string stream;
  while (pos < size) {
    if (data[pos] == kRun && pos + 3 < size) {
      const size_t count = data[pos + 1] | size_t{data[pos + 2]} << 8;
      stream.append(count, static_cast<char>(data[pos + 3]));
      pos += 4;
    } else {
      stream.push_back(static_cast<char>(data[pos++]));
    }
  }

  std::vector<std::string> got;
  bool tooLong = false;
  auto emit = [&](std::string_view line) {
    if (line.size() > kMax) tooLong = true;
    got.emplace_back(line);
  };
  // Long streams go in fewer, larger reads, or each run would take
  // seconds; short ones may still go a byte at a time.
  const size_t minRead = stream.size() / 4096 + 1;
  quorvel::process::LineSplitter splitter;
  std::string_view rest(stream);
  for (size_t i = 0; !rest.empty(); i++) {
    const size_t n =
        std::min(rest.size(), std::max(minRead, sizes[i % sizes.size()]));
    splitter.Feed(rest.substr(0, n), emit);
    rest.remove_prefix(n);
  }
  splitter.Finish(emit);

  if (tooLong) Fail("a piece longer than the bound", in, describe(got));
  const std::vector<std::string> want = model(stream);
  if (got != want) {
    Fail("lines differ from the rules", in,
         "got " + describe(got) + " want " + describe(want));
  }
  for (const std::string& line : got) {
    std::string text;
    quorvel::json::AppendString(text, line);
    if (text != EscapeJsonText(line)) {
      Fail("line escaped otherwise than the rules say", line, text);
    }
  }
  return 0;
}
