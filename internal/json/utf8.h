// UTF-8 helpers of the JSON reader and writer. Which bytes form a
// character is base::Utf8SequenceLength's to say, as for the daemon log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/utf8.h"

namespace quorvel::json::detail {

using base::Utf8Decode;
using base::Utf8SequenceLength;

// Appends code point cp (at most U+10FFFF, not a surrogate) as UTF-8.
inline void utf8Append(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Word-at-a-time scanning: texts are mostly plain ASCII, and testing eight
// bytes at once for the few that need attention keeps the per-byte cost of
// the hot paths (one encode per line of engine output) low.
namespace swar {

inline constexpr uint64_t kOnes = 0x0101010101010101u;
inline constexpr uint64_t kHighs = 0x8080808080808080u;

// Both tests mark a byte by setting its top bit. The lowest mark is exact;
// marks above it may be false, as a borrow runs upwards.
//
// Non-zero when some byte of w is below n (n <= 0x80) or 0x80 and above.
constexpr uint64_t anyBelowOrHigh(uint64_t w, uint8_t n) {
  return ((w - kOnes * n) | w) & kHighs;
}
// Non-zero when some byte of w equals c.
constexpr uint64_t anyEqual(uint64_t w, uint8_t c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

}  // namespace swar

}  // namespace quorvel::json::detail
