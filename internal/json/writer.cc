#include "internal/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal/json/utf8.h"

namespace quorvel::json {

namespace {

// How AppendString treats each byte: copied as is, escaped, or the lead of
// a multi-byte sequence that must be checked.
enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = kEscape;
  for (int c = 0x80; c < 0x100; c++) t[c] = kNonAscii;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = kEscape;
  return t;
}();

// Whether any of the eight bytes in w is other than kPlain.
inline bool anyNeedsLook(uint64_t w) {
  using namespace detail::swar;
  return (anyBelowOrHigh(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\') |
          anyEqual(w, '<') | anyEqual(w, '>') | anyEqual(w, '&')) != 0;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char shortForm = 0;
  switch (c) {
    case '"':
      shortForm = '"';
      break;
    case '\\':
      shortForm = '\\';
      break;
    case '\b':
      shortForm = 'b';
      break;
    case '\f':
      shortForm = 'f';
      break;
    case '\n':
      shortForm = 'n';
      break;
    case '\r':
      shortForm = 'r';
      break;
    case '\t':
      shortForm = 't';
      break;
    default:
      break;
  }
  if (shortForm != 0) {
    const char esc[2] = {'\\', shortForm};
    out.append(esc, 2);
    return;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 6);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Most texts need no escape at all: room for them plus the quotes.
  detail::reserveFor(out, s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run),
               static_cast<size_t>(upTo - run));
  };
  while (p < end) {
    uint64_t w;
    while (end - p >= 8 && (std::memcpy(&w, p, 8), !anyNeedsLook(w))) p += 8;
    while (p < end && kByteClass[*p] == kPlain) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    const uint8_t cls = kByteClass[c];
    if (cls == kNonAscii) {
      const size_t n = detail::Utf8SequenceLength(p, end);
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
        // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
        flush(p);
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        run = p;
        continue;
      }
      if (n != 0) {
        p += n;
        continue;
      }
      flush(p);
      out.append("\\ufffd", 6);
      ++p;
      run = p;
      continue;
    }
    flush(p);
    appendAsciiEscape(out, c);
    ++p;
    run = p;
  }
  flush(p);
  out.push_back('"');
}

namespace detail {

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

base::Error appendNumber(std::string& out, double d) {
  if (std::isnan(d)) return base::Error::Msg("unsupported value: NaN");
  if (std::isinf(d)) {
    return base::Error::Msg(d > 0 ? "unsupported value: +Inf"
                                  : "unsupported value: -Inf");
  }
  // Scientific form with no precision gives the shortest digits that read
  // back as d, e.g. "-1.2345e+02".
  char sci[32];
  const char* sciEnd =
      std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific)
          .ptr;
  const double mag = std::fabs(d);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.append(sci, static_cast<size_t>(sciEnd - sci));
    return {};
  }
  // Rewrite those digits in plain notation.
  const char* p = sci;
  char buf[48];
  size_t n = 0;
  if (*p == '-') buf[n++] = *p++;
  char digits[24];
  size_t nd = 0;
  for (; p < sciEnd && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sciEnd, exp);
  const int nDigits = static_cast<int>(nd);
  if (exp >= 0) {
    // Integer part: the first exp+1 digits, padded with zeros.
    for (int i = 0; i <= exp; i++) buf[n++] = i < nDigits ? digits[i] : '0';
    if (nDigits > exp + 1) {
      buf[n++] = '.';
      for (int i = exp + 1; i < nDigits; i++) buf[n++] = digits[i];
    }
  } else {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = 0; i < -exp - 1; i++) buf[n++] = '0';
    for (int i = 0; i < nDigits; i++) buf[n++] = digits[i];
  }
  out.append(buf, n);
  return {};
}

base::Error appendValue(std::string& out, const Value& root) {
  // One frame per open list or object: where writing resumes once the
  // element just started is complete.
  struct Frame {
    const Value* container;
    size_t index;                        // lists: next element
    Value::Object::const_iterator next;  // objects: next member
  };
  std::vector<Frame> open;
  const Value* start = &root;  // a value to write before resuming a frame
  for (;;) {
    if (start != nullptr) {
      switch (start->kind()) {
        case Value::Kind::kNull:
          out.append("null", 4);
          break;
        case Value::Kind::kBool:
          if (*start->asBool()) {
            out.append("true", 4);
          } else {
            out.append("false", 5);
          }
          break;
        case Value::Kind::kNumber:
          if (base::Error err = appendNumber(out, *start->asNumber());
              !err.ok()) {
            return err;
          }
          break;
        case Value::Kind::kString:
          AppendString(out, *start->asString());
          break;
        case Value::Kind::kArray:
          out.push_back('[');
          open.push_back({start, 0, {}});
          break;
        case Value::Kind::kObject:
          out.push_back('{');
          open.push_back({start, 0, start->asObject()->begin()});
          break;
      }
      start = nullptr;
    }
    if (open.empty()) return {};
    Frame& top = open.back();
    if (const Value::Array* a = top.container->asArray()) {
      if (top.index == a->size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.index != 0) out.push_back(',');
      start = &(*a)[top.index++];
    } else {
      const Value::Object& o = *top.container->asObject();
      if (top.next == o.end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.next != o.begin()) out.push_back(',');
      AppendString(out, top.next->first);
      out.push_back(':');
      start = &top.next->second;
      ++top.next;
    }
  }
}

}  // namespace detail
}  // namespace quorvel::json
