#include "internal/json/reader.h"

#include <fast_float/fast_float.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/json/utf8.h"

namespace quorvel::json::detail {

namespace {

// Bytes that may stand in a text as they are and need no further look:
// printable ASCII other than the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainTextByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

// Advances p over plain text bytes (see kPlainTextByte), eight at a time
// where it can.
const char* skipPlainText(const char* p, const char* end) {
  using namespace swar;
  uint64_t w;
  while (end - p >= 8 &&
         (std::memcpy(&w, p, 8), (anyBelowOrHigh(w, 0x20) | anyEqual(w, '"') |
                                  anyEqual(w, '\\')) == 0)) {
    p += 8;
  }
  while (p < end && kPlainTextByte[static_cast<unsigned char>(*p)]) p++;
  return p;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (p + 4 <= end), or -1.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

std::string describeByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xF] + "'";
}

// At most the first 40 bytes of a literal, for messages.
std::string excerpt(std::string_view lit) {
  if (lit.size() <= 40) return std::string(lit);
  return std::string(lit.substr(0, 40)) + "...";
}

// The JSON type a value starting with c has, for type errors.
std::string_view kindOf(char c) {
  switch (c) {
    case '"':
      return "text";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return isDigit(c) || c == '-' ? "number" : "";
  }
}

// The code point of the next character of s at i, advancing i. A byte that
// starts no well-formed sequence yields a value no character has.
uint32_t nextRune(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    i++;
    return *p;
  }
  const size_t n = Utf8SequenceLength(
      p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (n == 0) {
    i++;
    return 0x110000u + *p;
  }
  i += n;
  return static_cast<uint32_t>(Utf8Decode(p, n));
}

uint32_t simpleFold(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return r;
}

}  // namespace

bool equalFold(std::string_view name, std::string_view key) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < key.size()) {
    if (simpleFold(nextRune(name, i)) != simpleFold(nextRune(key, j))) {
      return false;
    }
  }
  return i == name.size() && j == key.size();
}

bool Reader::fail(std::string message) {
  if (!failed) {
    failed = true;
    errorText = std::move(message);
  }
  return false;
}

bool Reader::failAt(std::string_view context) {
  if (p >= end) return fail("unexpected end of JSON input");
  std::string m = "invalid character " + describeByte(*p) + " ";
  m += context;
  return fail(std::move(m));
}

std::string describeField(std::string_view want, std::string_view field) {
  std::string m(want);
  if (!field.empty()) {
    m += " field \"";
    m += field;
    m += '"';
  }
  return m;
}

bool Reader::failType(std::string_view want, std::string_view field) {
  const char c = peek();
  const std::string_view found = kindOf(c);
  if (found.empty()) return failAt("looking for beginning of value");
  std::string m = "cannot decode ";
  m += found;
  m += " into ";
  m += describeField(want, field);
  return fail(std::move(m));
}

void Reader::skipSpace() {
  while (p < end && isSpace(*p)) p++;
}

char Reader::peek() {
  skipSpace();
  return p < end ? *p : '\0';
}

bool Reader::finish() {
  skipSpace();
  if (p != end) return failAt("after top-level value");
  return true;
}

bool Reader::enter() {
  if (++depth > kMaxDepth) {
    return fail("exceeded max depth of nested arrays and objects");
  }
  return true;
}

bool Reader::expectLiteral(std::string_view word) {
  for (char w : word) {
    if (p >= end || *p != w) {
      std::string context = "in literal ";
      context += word;
      return failAt(context);
    }
    p++;
  }
  return true;
}

bool Reader::readNull() {
  skipSpace();
  return expectLiteral("null");
}

bool Reader::readBool(bool& out, std::string_view field) {
  const char c = peek();
  if (c == 't') {
    out = true;
    return expectLiteral("true");
  }
  if (c == 'f') {
    out = false;
    return expectLiteral("false");
  }
  return failType("boolean", field);
}

bool Reader::scanNumber(std::string_view& literal, bool& integral) {
  const char* start = p;
  integral = true;
  if (*p == '-') p++;
  if (p < end && *p == '0') {
    p++;
  } else if (p < end && isDigit(*p)) {
    while (p < end && isDigit(*p)) p++;
  } else {
    return failAt("in numeric literal");
  }
  if (p < end && *p == '.') {
    integral = false;
    p++;
    if (p >= end || !isDigit(*p)) {
      return failAt("after decimal point in numeric literal");
    }
    while (p < end && isDigit(*p)) p++;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    if (p >= end || !isDigit(*p)) {
      return failAt("in exponent of numeric literal");
    }
    while (p < end && isDigit(*p)) p++;
  }
  literal = std::string_view(start, static_cast<size_t>(p - start));
  return true;
}

bool Reader::readInteger(bool& negative, uint64_t& magnitude,
                         std::string_view field) {
  const char c = peek();
  if (c != '-' && !isDigit(c)) return failType("integer", field);
  std::string_view lit;
  bool integral;
  if (!scanNumber(lit, integral)) return false;
  if (!integral) {
    return fail("cannot decode number " + excerpt(lit) + " into " +
                describeField("integer", field));
  }
  negative = lit[0] == '-';
  const std::string_view digits = lit.substr(negative ? 1 : 0);
  auto r =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ec != std::errc()) {
    return fail("number " + excerpt(lit) + " out of range for " +
                describeField("integer", field));
  }
  return true;
}

bool Reader::readDouble(double& out, std::string_view field) {
  const char c = peek();
  if (c != '-' && !isDigit(c)) return failType("number", field);
  std::string_view lit;
  bool integral;
  if (!scanNumber(lit, integral)) return false;
  // fast_float rounds correctly and ignores the locale, on every platform
  // (floating-point std::from_chars is missing from the macOS C++ library
  // for the systems we ship to). A literal too large for a double comes
  // back infinite, one too small as a zero of its sign; releases from 4.0
  // on (Homebrew's) also say result_out_of_range for both, older ones
  // (Debian 12's 3.9) do not. The value decides either way: a zero is
  // kept, anything else out of range is refused (the value starts infinite,
  // so one that was left unwritten is refused too).
  double value = std::numeric_limits<double>::infinity();
  auto r = fast_float::from_chars(lit.data(), lit.data() + lit.size(), value);
  const bool read =
      r.ec == std::errc() || r.ec == std::errc::result_out_of_range;
  if (!read || r.ptr != lit.data() + lit.size()) {
    return fail("invalid number " + excerpt(lit));
  }
  if (std::isinf(value) || (r.ec != std::errc() && value != 0)) {
    return fail("number " + excerpt(lit) + " out of range");
  }
  out = value;
  return true;
}

bool Reader::scanString() {
  p++;  // opening quote
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p++;
      return true;
    }
    if (c == '\\') {
      p++;
      if (p >= end) break;
      switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p++;
          continue;
        case 'u':
          p++;
          for (int i = 0; i < 4; i++, p++) {
            if (p >= end || hexValue(*p) < 0) {
              return failAt("in \\u hexadecimal character escape");
            }
          }
          continue;
        default:
          return failAt("in string escape code");
      }
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return failAt("in string literal");
    }
    p++;
  }
  return fail("unexpected end of JSON input");
}

bool Reader::readString(std::string& out, std::string_view field) {
  if (peek() != '"') return failType("text", field);
  p++;
  const char* start = p;
  p = skipPlainText(p, end);
  out.assign(start, p);
  if (p < end && *p == '"') {
    p++;
    return true;
  }
  return decodeString(out);
}

bool Reader::decodeString(std::string& out) {
  const auto* uend = reinterpret_cast<const unsigned char*>(end);
  while (p < end) {
    const char* run = p;
    p = skipPlainText(p, end);
    out.append(run, p);
    if (p >= end) break;
    const char c = *p;
    if (c == '"') {
      p++;
      return true;
    }
    if (c == '\\') {
      p++;
      if (!decodeEscape(out)) return false;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (*u < 0x20) return failAt("in string literal");
    // Non-ASCII: copy a well-formed sequence, replace each other byte.
    const size_t n = Utf8SequenceLength(u, uend);
    if (n == 0) {
      utf8Append(out, kReplacementChar);
      p++;
    } else {
      out.append(p, n);
      p += static_cast<ptrdiff_t>(n);
    }
  }
  return fail("unexpected end of JSON input");
}

bool Reader::decodeEscape(std::string& out) {
  if (p >= end) return fail("unexpected end of JSON input");
  const char e = *p++;
  if (e == 'u') return decodeUnicodeEscape(out);
  // The one-letter escapes, and the byte each stands for.
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
  const size_t at = kLetters.find(e);
  if (at == std::string_view::npos) {
    p--;
    return failAt("in string escape code");
  }
  out.push_back(kBytes[at]);
  return true;
}

bool Reader::decodeUnicodeEscape(std::string& out) {
  const int32_t cp = end - p >= 4 ? hex4(p) : -1;
  if (cp < 0) {
    // Point at the offending byte for the message.
    while (p < end && hexValue(*p) >= 0) p++;
    return failAt("in \\u hexadecimal character escape");
  }
  p += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only together with a low one right after it;
    // otherwise it stands alone and the next escape is read anew.
    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const int32_t low = hex4(p + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        p += 6;
        utf8Append(out, 0x10000u + (static_cast<uint32_t>(cp - 0xD800) << 10) +
                            static_cast<uint32_t>(low - 0xDC00));
        return true;
      }
    }
    utf8Append(out, kReplacementChar);
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    utf8Append(out, kReplacementChar);
  } else {
    utf8Append(out, static_cast<uint32_t>(cp));
  }
  return true;
}

bool Reader::readName(std::string_view& name) {
  if (p >= end || *p != '"') {
    return failAt("looking for beginning of object key string");
  }
  p++;
  const char* start = p;
  p = skipPlainText(p, end);
  if (p < end && *p == '"') {
    name = std::string_view(start, static_cast<size_t>(p - start));
    p++;
  } else {
    nameScratch.assign(start, p);
    if (!decodeString(nameScratch)) return false;
    name = nameScratch;
  }
  skipSpace();
  if (p >= end || *p != ':') return failAt("after object key");
  p++;
  return true;
}

bool Reader::beginObject(std::string_view want, std::string_view field) {
  if (peek() != '{') return failType(want, field);
  if (!enter()) return false;
  p++;
  return true;
}

Reader::Step Reader::nextMember(bool& first, std::string_view& name) {
  skipSpace();
  if (p < end && *p == '}') {
    p++;
    leave();
    return Step::kEnd;
  }
  if (!first) {
    if (p >= end || *p != ',') {
      failAt("after object key:value pair");
      return Step::kFail;
    }
    p++;
    skipSpace();
  }
  first = false;
  return readName(name) ? Step::kItem : Step::kFail;
}

bool Reader::beginArray(std::string_view field) {
  if (peek() != '[') return failType("list", field);
  if (!enter()) return false;
  p++;
  return true;
}

Reader::Step Reader::nextItem(bool& first) {
  skipSpace();
  if (p < end && *p == ']') {
    p++;
    leave();
    return Step::kEnd;
  }
  if (!first) {
    if (p >= end || *p != ',') {
      failAt("after array element");
      return Step::kFail;
    }
    p++;
    skipSpace();
  }
  first = false;
  return Step::kItem;
}

bool Reader::walkScalar(Value* slot) {
  const char c = *p;
  if (c == '"') {
    if (slot == nullptr) return scanString();
    *slot = Value(std::string());
    return readString(*slot->asString(), {});
  }
  if (c == '-' || isDigit(c)) {
    if (slot == nullptr) {
      std::string_view lit;
      bool integral;
      return scanNumber(lit, integral);
    }
    double d;
    if (!readDouble(d, {})) return false;
    *slot = Value(d);
    return true;
  }
  if (c == 't' || c == 'f') {
    bool b = c == 't';
    if (!expectLiteral(b ? "true" : "false")) return false;
    if (slot != nullptr) *slot = Value(b);
    return true;
  }
  if (c == 'n') {
    if (!expectLiteral("null")) return false;
    if (slot != nullptr) *slot = Value();
    return true;
  }
  return failAt("looking for beginning of value");
}

bool Reader::walkValue(Value* target) {
  // One frame per list or object that is open: the container being filled
  // (null while skipping) and whether it is an object.
  struct Frame {
    Value* container;
    bool isObject;
  };
  std::vector<Frame> open;
  std::string name;
  Value* slot = target;  // where the next value goes; null while skipping

  // Places the reader at the next member's value or element of the
  // innermost open container, setting slot; first: nothing read yet.
  auto nextSlot = [&](Frame& f, bool first) {
    if (!first) p++;  // the comma
    if (f.isObject) {
      skipSpace();
      if (p >= end || *p != '"') {
        return failAt("looking for beginning of object key string");
      }
      if (f.container == nullptr) {
        if (!scanString()) return false;
      } else if (!readString(name, {})) {
        return false;
      }
      skipSpace();
      if (p >= end || *p != ':') return failAt("after object key");
      p++;
      if (f.container != nullptr) {
        // A repeated name lands in the same slot: the later value wins.
        slot = &f.container->asObject()->try_emplace(name).first->second;
      }
    } else if (f.container != nullptr) {
      slot = &f.container->asArray()->emplace_back();
    }
    return true;
  };

  for (;;) {
    // One value starts here.
    skipSpace();
    if (p >= end) return fail("unexpected end of JSON input");
    const char c = *p;
    if (c == '{' || c == '[') {
      if (!enter()) return false;
      p++;
      const bool isObject = c == '{';
      if (slot != nullptr) {
        *slot = isObject ? Value(Value::Object()) : Value(Value::Array());
      }
      skipSpace();
      if (p < end && *p == (isObject ? '}' : ']')) {
        p++;
        leave();
      } else {
        open.push_back({slot, isObject});
        if (!nextSlot(open.back(), true)) return false;
        continue;
      }
    } else if (!walkScalar(slot)) {
      return false;
    }

    // A value is complete: close what ends here, then find the next slot.
    for (;;) {
      if (open.empty()) return true;
      skipSpace();
      Frame& f = open.back();
      if (p < end && *p == (f.isObject ? '}' : ']')) {
        p++;
        leave();
        open.pop_back();
        continue;
      }
      if (p >= end || *p != ',') {
        return failAt(f.isObject ? "after object key:value pair"
                                 : "after array element");
      }
      if (!nextSlot(f, false)) return false;
      break;
    }
  }
}

}  // namespace quorvel::json::detail
