#include "internal/json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal/json/utf8.h"

namespace quorvel::json {

namespace {

// What AppendString writes for an ASCII byte: the byte itself, or its
// escape. Eight bytes each, so that every byte is written with one store
// and no branch, and the output advances by len.
struct Piece {
  char text[7];
  uint8_t len;
};

constexpr std::array<Piece, 0x80> kAscii = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Piece, 0x80> t{};
  for (int c = 0; c < 0x80; c++) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    } else {
      t[c] = {{static_cast<char>(c)}, 1};
    }
  }
  const struct {
    char c, letter;
  } shortForms[] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                    {'\t', 't'}, {'"', '"'},  {'\\', '\\'}};
  for (auto [c, letter] : shortForms) t[c] = {{'\\', letter}, 2};
  return t;
}();

constexpr Piece kLineSeparator = {{'\\', 'u', '2', '0', '2', '8'}, 6};
constexpr Piece kParagraphSeparator = {{'\\', 'u', '2', '0', '2', '9'}, 6};
constexpr Piece kReplacement = {{'\\', 'u', 'f', 'f', 'f', 'd'}, 6};

// Word-at-a-time test for the bytes kAscii does not write as themselves,
// and those from 0x80 up: in the result the top bit of each such byte is
// set. A byte above a marked one may be marked too (a borrow runs
// upwards), so only the lowest mark is exact, and that is the only one
// used. The pairs < > and " & are each tested at once: they differ in one
// bit, which is set before comparing.
constexpr uint64_t needsLook(uint64_t w) {
  using namespace detail::swar;
  return anyBelowOrHigh(w, 0x20) | anyEqual(w | kOnes * 0x02, '>') |
         anyEqual(w | kOnes * 0x04, '&') | anyEqual(w, '\\');
}

// Words are scanned where the first byte in memory is the lowest in the
// word; elsewhere every byte takes the one-at-a-time path.
constexpr bool kWordScan = std::endian::native == std::endian::little;

uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Sixteen bytes at a time where the compiler has vector types (GCC and
// Clang: SSE2 on x86-64, NEON on arm64), which the long plain runs of
// engine output are mostly made of. It tests the same bytes as needsLook,
// but only says whether any of the sixteen needs a look; the word loop
// then finds which.
#if defined(__GNUC__)
constexpr bool kVectorScan = true;
using Bytes16 = signed char __attribute__((vector_size(16)));
bool needsLook16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  // As signed bytes, those from 0x80 up are negative: one comparison finds
  // them together with the controls.
  const Bytes16 marks =
      (v < 0x20) | ((v | 0x02) == '>') | ((v | 0x04) == '&') | (v == '\\');
  uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}
#else
constexpr bool kVectorScan = false;
bool needsLook16(const unsigned char*) { return true; }
#endif

// Where the run of bytes that need nothing, starting at p, ends: found a
// word at a time, so it may stop short, at the start of a word that needs
// a look. Needs kWordScan.
const unsigned char* plainRunEnd(const unsigned char* p,
                                 const unsigned char* begin,
                                 const unsigned char* end) {
  if constexpr (kVectorScan) {
    while (end - p >= 16 && !needsLook16(p)) p += 16;
  }
  while (end - p >= 8 && needsLook(load8(p)) == 0) p += 8;
  if (p == end || end - p >= 8) return p;
  if (end - begin >= 8) {
    // The last word, overlapping what is known to be plain, takes the run
    // to the end of the text when it needs nothing either.
    return needsLook(load8(end - 8)) == 0 ? end : p;
  }
  // A text shorter than a word.
  while (p < end && *p < 0x80 && kAscii[*p].len == 1) ++p;
  return p;
}

}  // namespace

// Long runs of bytes that need nothing are found a word at a time and
// copied in one go; elsewhere each ASCII byte is written from kAscii
// without a branch, and only bytes from 0x80 up take a branch of their own
// (to check their UTF-8). The output collects in a small buffer that goes
// to out in few appends, so an escape costs a store rather than a call into
// the string.
void AppendString(std::string& out, std::string_view s) {
  // Most texts need no escape at all: room for them plus the quotes.
  detail::reserveFor(out, s.size() + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();

  // A run longer than kDirect goes to out directly. The buffer is emptied
  // whenever less than kRoom is left: enough for one run copied through
  // it, or for what one turn of the word loop writes (eight ASCII pieces,
  // then one character from 0x80 up).
  constexpr size_t kDirect = 64;
  constexpr size_t kRoom = 8 * sizeof(Piece) + sizeof(Piece);
  char buf[512];
  char* d = buf;
  char* const full = buf + sizeof buf - kRoom;
  auto flush = [&] {
    out.append(buf, static_cast<size_t>(d - buf));
    d = buf;
  };
  auto ascii = [&](unsigned char c) {
    std::memcpy(d, &kAscii[c], sizeof(Piece));
    d += kAscii[c].len;
  };
  // The character from 0x80 up at p: copied when it is valid UTF-8 (U+2028
  // and U+2029 escaped), each invalid byte written as \ufffd.
  auto nonAscii = [&] {
    const size_t n = detail::Utf8SequenceLength(p, end);
    const Piece* e = &kReplacement;
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      e = p[2] == 0xA8 ? &kLineSeparator : &kParagraphSeparator;
    } else if (n != 0) {
      std::memcpy(d, p, end - p >= 4 ? 4 : n);
      d += n;
      p += n;
      return;
    }
    std::memcpy(d, e, sizeof(Piece));
    d += e->len;
    p += n != 0 ? n : 1;
  };

  if constexpr (kWordScan) {
    // The common case, a text that needs nothing, goes straight to out.
    if (plainRunEnd(p, p, end) == end) {
      out.push_back('"');
      out.append(s);
      out.push_back('"');
      return;
    }
  }
  const auto* const begin = p;
  *d++ = '"';
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      if (d > full) flush();
      const uint64_t w = load8(p);
      if (needsLook(w) == 0) {
        const unsigned char* q = plainRunEnd(p + 8, begin, end);
        const auto n = static_cast<size_t>(q - p);
        if (n > kDirect) {
          flush();
          out.append(reinterpret_cast<const char*>(p), n);
        } else {
          std::memcpy(d, p, n);
          d += n;
        }
        p = q;
        continue;
      }
      // Up to eight ASCII bytes, then the byte from 0x80 up, if any.
      const uint64_t high = w & detail::swar::kHighs;
      const int k = high == 0 ? 8 : std::countr_zero(high) / 8;
      for (int i = 0; i < k; i++) ascii(p[i]);
      p += k;
      // Then every character from 0x80 up that follows.
      while (p < end && *p >= 0x80) {
        if (d > full) flush();
        nonAscii();
      }
    }
  }
  while (p < end) {
    if (d > full) flush();
    if (*p < 0x80) {
      ascii(*p++);
    } else {
      nonAscii();
    }
  }
  *d++ = '"';
  flush();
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
