// The JSON writer's building blocks: texts, numbers and generic values.
//
// Output is compact (no white space between tokens). Texts are escaped as
// the wire format requires: \" and \\, the short escapes \b \f \n \r \t,
// \u00XX (lowercase hex) for every other byte below 0x20 and for < > &,
// \u2028 and \u2029 for those two characters, and \ufffd for each byte
// that is not part of a well-formed UTF-8 sequence. Every other byte,
// including '/', 0x7F and valid non-ASCII characters, is copied unchanged.
//
// All functions only append to the caller's string and are safe to call
// from any thread on distinct strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/value.h"

namespace quorvel::json {

// Appends s as a quoted, escaped JSON text.
void AppendString(std::string& out, std::string_view s);

namespace detail {

// Makes room for extra more bytes in out, at least doubling its capacity
// when it grows, so that repeated appends stay linear.
inline void reserveFor(std::string& out, size_t extra) {
  const size_t need = out.size() + extra;
  if (need > out.capacity()) {
    out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
  }
}

void appendInteger(std::string& out, int64_t v);
void appendUnsigned(std::string& out, uint64_t v);

// Appends d in the shortest form that reads back as the same double: plain
// decimal for magnitudes in [1e-6, 1e21) (integral values without a
// fraction: 3, 1e20 as 100000000000000000000), otherwise with an exponent
// (1e+21, 1.5e-07). Fails, appending nothing, for NaN and the infinities,
// which JSON cannot hold.
base::Error appendNumber(std::string& out, double d);

// Appends v; objects in ascending byte order of their keys. Fails for a
// NaN or infinite number anywhere inside; out is then partly written and
// the caller discards it. Uses no recursion.
base::Error appendValue(std::string& out, const Value& v);

}  // namespace detail
}  // namespace quorvel::json
