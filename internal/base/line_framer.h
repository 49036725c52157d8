// LineFramer: cuts a byte stream into lines, with a bound.
//
// The one framing of the control protocol's line-delimited JSON, on both
// sides: the server's reader frames what a client sends, the client library
// what the helper sends, the tests what either sends. Feed() appends what a
// read returned; NextLine() hands out complete lines (without the line
// feed) until none is left; Compact() then lets go of the bytes handed out.
// A line that grows past the bound fails NextLine() for good: the stream
// cannot be framed again. No I/O and no lock: one thread uses a framer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

class LineFramer {
 public:
  // maxLine: the longest line taken, its line feed left out. Once empty
  // after Compact, a buffer that grew past retainBytes (one long line) is
  // given back.
  explicit LineFramer(size_t maxLine, size_t retainBytes = 1 << 20)
      : bound(maxLine), retain(retainBytes) {}

  void Feed(std::string_view bytes) { buf.append(bytes); }

  // Whether a complete line is held (NextLine would return one).
  bool HasLine();

  // The next complete line, valid until Feed() or Compact(); nothing when
  // none is complete. Sets *overlong (and returns nothing) once the line
  // due next exceeds the bound, whether its line feed has come or not.
  std::optional<std::string_view> NextLine(bool* overlong);

  void Compact();

  // Bytes fed but not yet handed out.
  size_t pending() const { return buf.size() - start; }

 private:
  size_t bound;
  size_t retain;
  std::string buf;
  size_t start = 0;    // first byte not yet handed out
  size_t scanned = 0;  // bytes from start known to hold no line feed
};

}  // namespace quorvel::base
