// Text that keeps the JSON escaper busy: a unit nearly every byte of which
// is an exception to plain copying. It holds the characters escaped as
// \u00XX (< > &), the quotation mark and the backslash, control bytes with
// and without a short escape, valid two-, three- and four-byte sequences,
// U+2028, and bytes that are not valid UTF-8 (a stray 0xFF, a lead byte cut
// short, an encoded surrogate, a four-byte sequence cut short). It holds no
// line feed, so a line made of it stays one line; the test engine floods
// with it and the JSON benchmarks encode it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testdata {

inline constexpr std::string_view kEscapeHeavyUnit =
    "<>&\"\\"               // < > &, the quotation mark, the backslash
    "\x01\b\f\r\t\x1f\x7f"  // controls; 0x7F stays as it is
    "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"  // U+00E9, U+20AC, U+1F600
    "\xe2\x80\xa8"                          // U+2028
    "\xff\xc3("                             // stray byte, lead cut short
    "\xed\xa0\x80\xf0\x9f"                  // a surrogate, a cut 4-byte lead
    "ab";

// n bytes of the unit repeated (the last copy cut where n ends).
inline std::string EscapeHeavyText(size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.append(kEscapeHeavyUnit);
  s.resize(n);
  return s;
}

}  // namespace quorvel::testdata
