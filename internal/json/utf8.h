// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::json::detail {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that
// starts at p, or 0 when the bytes at p start none: a stray continuation
// byte, an overlong form (C0, C1, E0 80..9F, F0 80..8F), an encoded surrogate
// (ED A0..BF), a code point above U+10FFFF (F4 90.., F5..FF) or a sequence
// cut short. p[0] must be 0x80 or above and p < end.
inline size_t utf8SequenceLength(const unsigned char* p,
                                 const unsigned char* end) {
  const unsigned char b0 = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of length n at p.
inline uint32_t utf8Decode(const unsigned char* p, size_t n) {
  switch (n) {
    case 2:
      return (uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
      return (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 |
             (p[2] & 0x3F);
    case 4:
      return (uint32_t{p[0]} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 |
             (uint32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    default:
      return p[0];
  }
}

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
