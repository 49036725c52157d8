// UTF-8 well-formedness, the one definition the daemon log and the JSON
// codec share: what the one treats as a character the other does too.
//
// A well-formed sequence is one of Unicode's shortest forms of a scalar
// value: no stray continuation byte, no overlong form (C0, C1, E0 80..9F,
// F0 80..8F), no encoded surrogate (ED A0..BF), nothing above U+10FFFF
// (F4 90.., F5..FF), nothing cut short. Pure functions, safe anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::base {

namespace utf8_detail {

// Per first byte: the length of the sequence it leads (0: it leads none)
// and the bounds of the second byte, which rule out the overlong forms,
// the surrogates and what lies above U+10FFFF.
struct Lead {
  uint8_t len, lo, hi;
};
inline constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> t{};
  for (int b = 0xC2; b <= 0xF4; b++) {
    t[b] = {static_cast<uint8_t>(b <= 0xDF   ? 2
                                 : b <= 0xEF ? 3
                                             : 4),
            0x80, 0xBF};
  }
  t[0xE0].lo = 0xA0;
  t[0xED].hi = 0x9F;
  t[0xF0].lo = 0x90;
  t[0xF4].hi = 0x8F;
  return t;
}();

}  // namespace utf8_detail

// The length (2 to 4) of the well-formed multi-byte sequence that starts at
// p, or 0 when the bytes at p start none. p[0] must be 0x80 or above and
// p < end; no byte at or after end is read.
inline size_t Utf8SequenceLength(const unsigned char* p,
                                 const unsigned char* end) {
  const utf8_detail::Lead lead = utf8_detail::kLeads[p[0]];
  if (lead.len == 0 || end - p < lead.len) return 0;
  if (p[1] < lead.lo || p[1] > lead.hi) return 0;
  for (size_t i = 2; i < lead.len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return lead.len;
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
