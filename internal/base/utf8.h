// UTF-8 well-formedness, the one definition the daemon log and the JSON
// codec share: what the one treats as a character the other does too.
//
// A well-formed sequence is one of Unicode's shortest forms of a scalar
// value: no stray continuation byte, no overlong form (C0, C1, E0 80..9F,
// F0 80..8F), no encoded surrogate (ED A0..BF), nothing above U+10FFFF
// (F4 90.., F5..FF), nothing cut short. Pure functions, safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::base {

// The length (2 to 4) of the well-formed multi-byte sequence that starts at
// p, or 0 when the bytes at p start none. p[0] must be 0x80 or above and
// p < end; no byte at or after end is read.
inline size_t Utf8SequenceLength(const unsigned char* p,
                                 const unsigned char* end) {
  const unsigned char b0 = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 < 0xC2) {
    return 0;  // a continuation byte, or the lead of an overlong form
  } else if (b0 <= 0xDF) {
    len = 2;
  } else if (b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The code point of the well-formed sequence of length n (1 to 4) at p.
inline char32_t Utf8Decode(const unsigned char* p, size_t n) {
  switch (n) {
    case 2:
      return (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
      return (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 |
             (p[2] & 0x3F);
    case 4:
      return (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
             (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    default:
      return p[0];
  }
}

}  // namespace quorvel::base
