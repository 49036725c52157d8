// The floor's JSON string escaper: the simplest fast loop a C programmer
// would write for the job, so that the floor's cost holds a codec of its
// own rather than the daemon's. One 256-entry table says which bytes are
// copied as they are; runs of those go out with one memcpy, every other
// byte is looked at alone. It writes exactly the daemon's bytes: the short
// escapes, \u00XX for the other controls and for < > &, valid UTF-8 copied
// (U+2028 and U+2029 escaped), each byte of invalid UTF-8 as \ufffd.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

#include "internal/base/utf8.h"

namespace quorvel::bench {

// The room FloorEscape needs for n bytes of text: every byte may become six,
// two quotes go around them, and an escape is stored as seven bytes at once.
constexpr size_t FloorEscapeBound(size_t n) { return 6 * n + 2 + 8; }

namespace floor_escape {

// Eight bytes; the seven of text are stored with one fixed-size copy, and
// the output advances by len.
struct Escape {
  char text[7];
  unsigned char len;  // 0: the byte is copied as it is
};
static_assert(sizeof(Escape) == 8);

inline constexpr std::array<Escape, 256> kTable = [] {
  std::array<Escape, 256> byte{};
  {
    const char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; c++) {
      byte[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0}, 6};
    }
    for (int c : {'<', '>', '&'}) {
      byte[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0}, 6};
    }
    const char shortForms[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                                  {'\r', 'r'}, {'\t', 't'}, {'"', '"'},
                                  {'\\', '\\'}};
    for (const auto& f : shortForms) {
      byte[static_cast<unsigned char>(f[0])] = {{'\\', f[1]}, 2};
    }
    // From 0x80 up: looked at as UTF-8 (len 0xFF marks them).
    for (int c = 0x80; c < 0x100; c++) byte[c] = {{}, 0xFF};
  }
  return byte;
}();

}  // namespace floor_escape

// Writes text as a JSON string, quotes included, at out, which has room for
// FloorEscapeBound(n) bytes; returns the end of what it wrote.
inline char* FloorEscape(char* out, const char* text, size_t n) {
  using floor_escape::kTable;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = p + n;
  const auto* run = p;  // the start of the bytes copied as they are
  *out++ = '"';
  while (p < end) {
    const floor_escape::Escape& e = kTable[*p];
    if (e.len == 0) {
      p++;
      continue;
    }
    std::memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    if (e.len != 0xFF) {
      std::memcpy(out, e.text, sizeof e.text);
      out += e.len;
      p++;
    } else {
      const size_t len = base::Utf8SequenceLength(p, end);
      if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 &&
          (p[2] == 0xA8 || p[2] == 0xA9)) {
        std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        out += 6;
      } else if (len != 0) {
        if (end - p >= 4) {
          std::memcpy(out, p, 4);
        } else {
          std::memcpy(out, p, len);
        }
        out += len;
      } else {
        std::memcpy(out, "\\ufffd", 6);
        out += 6;
      }
      p += len != 0 ? len : 1;
    }
    run = p;
  }
  std::memcpy(out, run, static_cast<size_t>(p - run));
  out += p - run;
  *out++ = '"';
  return out;
}

}  // namespace quorvel::bench
