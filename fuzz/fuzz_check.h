// Shared pieces of the fuzz targets: a check that stops the run with the
// input and the output that broke a promise, and a UTF-8 decoder and a JSON
// text escaper written apart from the JSON codec's own, plainly and byte by
// byte from the wire's rules, so the codec is not checked against itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

// Prints what went wrong, with the bytes involved escaped, and aborts, so
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(std::string_view what, std::string_view input,
                              std::string_view output) {
  auto show = [](std::string_view s) {
    std::string o;
    for (unsigned char c : s.substr(0, 2000)) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        o += static_cast<char>(c);
      } else {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        o += b;
      }
    }
    return o;
  };
  std::fprintf(stderr, "FUZZ CHECK FAILED: %.*s\n  input:  %s\n  output: %s\n",
               static_cast<int>(what.size()), what.data(), show(input).c_str(),
               show(output).c_str());
  std::abort();
}

// Decodes well-formed UTF-8 into code points; false at the first byte that
// starts no well-formed sequence (a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF or a sequence cut short).
inline bool DecodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (b < 0x80) {
      n = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    out.push_back(cp);
    i += n;
  }
  return true;
}

// s as a quoted JSON text by the wire's rules: \" and \\, the short
// escapes \b \f \n \r \t, \u00XX (lowercase) for the other bytes below 0x20
// and for < > &, \u2028 and \u2029, \ufffd for each byte not part of a
// well-formed UTF-8 sequence, and every other byte as it is.
inline std::string EscapeJsonText(std::string_view s) {
  std::string out = "\"";
  std::vector<char32_t> cps;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (i + n > s.size() || !DecodeUtf8(s.substr(i, n), cps) ||
          cps.size() != 1) {
        out += "\\ufffd";
        i++;
      } else if (cps[0] == 0x2028 || cps[0] == 0x2029) {
        out += cps[0] == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", b);
      out += u;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

}  // namespace quorvel::fuzz
