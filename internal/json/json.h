// The JSON codec of the control protocol and the engine state file.
//
// Writing is compact, members in the order of the record's fields, maps in
// ascending byte order of their keys, texts escaped per writer.h. It fails
// only for values JSON cannot hold (a NaN or infinite number).
//
// Reading takes exactly one value with optional white space (space, tab,
// CR, LF) around it, into a fresh all-zero record:
//   - a member name matches a key exactly or else under simple case folding;
//     other members are ignored; a member given twice takes its later value;
//   - a missing member leaves its field at zero, and so does null (0, false,
//     empty text, nothing, an all-zero record); null for the whole record
//     gives an all-zero record;
//   - a value of the wrong type fails the whole read: an integer field takes
//     only an integer literal within its range (no fraction, exponent or
//     quotes), a text field only text, a boolean field only true or false, a
//     record or map only an object, a list field only a list;
//   - a Value takes anything: objects, lists, numbers as doubles (too large
//     fails, too small reads as 0), texts, booleans, null.
// Escapes are decoded, surrogate pairs included; an unpaired surrogate and
// each byte that is not well-formed UTF-8 become U+FFFD; a raw byte below
// 0x20 inside text fails. Nesting deeper than 10000 lists and objects fails.
//
// Neither direction throws (short of allocation failure) or recurses in
// proportion to the nesting of the data, so any input is safe on a small
// thread stack. All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"
#include "internal/json/value.h"
#include "internal/json/writer.h"

namespace quorvel::json {

namespace detail {

// ----- Writing -----

// What a value usually takes once written; texts needing escapes and
// generic values may take more.
template <class T>
size_t sizeHint(const T& v) {
  if constexpr (Record<T>) {
    size_t n = 2;
    std::apply(
        [&](const auto&... m) {
          ((n += m.key.size() + 4 + sizeHint(v.*(m.field))), ...);
        },
        T::jsonFields());
    return n;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.size();
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? sizeHint(*v) : 4;
  } else if constexpr (IsStringMap<T>::value) {
    size_t n = 2;
    for (const auto& [key, value] : v) n += key.size() + 4 + sizeHint(value);
    return n;
  } else if constexpr (IsList<T>::value) {
    size_t n = 2;
    for (const auto& item : v) n += 1 + sizeHint(item);
    return n;
  } else {
    return 24;  // numbers, booleans, generic values
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (Integer<T> || std::is_same_v<T, bool> ||
                std::is_same_v<T, double>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, Value>) {
      return !v.has_value() || v->isNull();  // JSON null is nothing too
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else {
    return false;  // records and maps are values even when empty
  }
}

template <class T>
base::Error writeValue(std::string& out, const T& v);

template <class T, class M>
void writeMember(std::string& out, const T& record, const M& m, bool& first,
                 base::Error& err) {
  if (!err.ok() || (m.omitEmpty && isEmpty(record.*(m.field)))) return;
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(m.key);
  out.append("\":", 2);
  err = writeValue(out, record.*(m.field));
}

template <class T>
base::Error writeValue(std::string& out, const T& v) {
  if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    base::Error err;
    std::apply(
        [&](const auto&... m) { (writeMember(out, v, m, first, err), ...); },
        T::jsonFields());
    if (!err.ok()) return err;
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      out.append("true", 4);
    } else {
      out.append("false", 5);
    }
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      appendInteger(out, v);
    } else {
      appendUnsigned(out, v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return appendNumber(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return appendValue(out, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) {
      out.append("null", 4);
    } else {
      out.append(v.text);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out.append("null", 4);
    } else {
      return writeValue(out, *v);
    }
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (base::Error err = writeValue(out, value); !err.ok()) return err;
    }
    out.push_back('}');
  } else if constexpr (IsList<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (base::Error err = writeValue(out, item); !err.ok()) return err;
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return {};
}

// ----- Reading -----

template <class T>
bool readValue(Reader& r, T& out, std::string_view field);

// Decodes the value of the member at position index of T's field list.
template <class T, class Fields, size_t... I>
bool readMemberAt(Reader& r, T& record, const Fields& fields, size_t index,
                  std::index_sequence<I...>) {
  bool ok = true;
  ((I == index ? (ok = readValue(r, record.*(std::get<I>(fields).field),
                                 std::get<I>(fields).key))
               : false),
   ...);
  return ok;
}

// The position of the member whose key matches name (exactly, or failing
// that under case folding), or -1.
template <class Fields, size_t... I>
int findMember(const Fields& fields, std::string_view name,
               std::index_sequence<I...>) {
  int found = -1;
  ((found < 0 && std::get<I>(fields).key == name ? found = int{I} : 0), ...);
  ((found < 0 && equalFold(name, std::get<I>(fields).key) ? found = int{I} : 0),
   ...);
  return found;
}

template <class T>
bool readRecord(Reader& r, T& out, std::string_view field) {
  static constexpr auto fields = T::jsonFields();
  constexpr auto indices =
      std::make_index_sequence<std::tuple_size_v<decltype(fields)>>();
  if (!r.beginObject("record", field)) return false;
  bool first = true;
  std::string_view name;
  for (;;) {
    switch (r.nextMember(first, name)) {
      case Reader::Step::kEnd:
        return true;
      case Reader::Step::kFail:
        return false;
      case Reader::Step::kItem:
        break;
    }
    const int at = findMember(fields, name, indices);
    const bool ok =
        at < 0 ? r.skipValue()
               : readMemberAt(r, out, fields, static_cast<size_t>(at), indices);
    if (!ok) return false;
  }
}

template <class T>
bool readInteger(Reader& r, T& out, std::string_view field) {
  bool negative;
  uint64_t magnitude;
  if (!r.readInteger(negative, magnitude, field)) return false;
  bool fits;
  if (negative) {
    // -2^63 is the smallest int64_t; -0 reads as 0.
    fits = magnitude <= uint64_t{1} << 63 &&
           (magnitude == 0 || std::is_signed_v<T>);
    if (fits) {
      const int64_t v = magnitude == uint64_t{1} << 63
                            ? INT64_MIN
                            : -static_cast<int64_t>(magnitude);
      fits = std::in_range<T>(v);
      if (fits) out = static_cast<T>(v);
    }
  } else {
    fits = std::in_range<T>(magnitude);
    if (fits) out = static_cast<T>(magnitude);
  }
  if (!fits) {
    return r.fail("number out of range for " + describeField("integer", field));
  }
  return true;
}

template <class T>
bool readValue(Reader& r, T& out, std::string_view field) {
  if (r.peek() == 'n') {
    // null leaves every kind of field at its zero value.
    out = T{};
    return r.readNull();
  }
  if constexpr (Record<T>) {
    out = T{};
    return readRecord(r, out, field);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.readBool(out, field);
  } else if constexpr (Integer<T>) {
    return readInteger(r, out, field);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.readDouble(out, field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.readString(out, field);
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.readValue(out);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    const char* start = r.position();
    if (!r.skipValue()) return false;
    out.text.assign(start, r.position());
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return readValue(r, out.emplace(), field);
  } else if constexpr (IsStringMap<T>::value) {
    out.clear();
    if (!r.beginObject("map", field)) return false;
    bool first = true;
    std::string_view name;
    for (;;) {
      switch (r.nextMember(first, name)) {
        case Reader::Step::kEnd:
          return true;
        case Reader::Step::kFail:
          return false;
        case Reader::Step::kItem:
          break;
      }
      auto& [key, value] = *out.try_emplace(std::string(name)).first;
      if (!readValue(r, value, key)) return false;
    }
  } else if constexpr (IsList<T>::value) {
    out.clear();
    if (!r.beginArray(field)) return false;
    bool first = true;
    for (;;) {
      switch (r.nextItem(first)) {
        case Reader::Step::kEnd:
          return true;
        case Reader::Step::kFail:
          return false;
        case Reader::Step::kItem:
          break;
      }
      if (!readValue(r, out.emplace_back(), field)) return false;
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// Appends v's JSON form to out. On failure out is left as it was.
template <class T>
base::Error AppendTo(std::string& out, const T& v) {
  const size_t mark = out.size();
  detail::reserveFor(out, detail::sizeHint(v));
  base::Error err = detail::writeValue(out, v);
  if (!err.ok()) out.resize(mark);
  return err;
}

// v's JSON form.
template <class T>
base::Result<std::string> Encode(const T& v) {
  std::string out;
  if (base::Error err = AppendTo(out, v); !err.ok()) return err;
  return out;
}

namespace detail {

// Sets v to all-zero, keeping the memory its texts, lists and maps hold.
template <class T>
void clearKeeping(T& v) {
  if constexpr (Record<T>) {
    std::apply([&](const auto&... m) { (clearKeeping(v.*(m.field)), ...); },
               T::jsonFields());
  } else if constexpr (std::is_same_v<T, std::string> || IsList<T>::value ||
                       IsStringMap<T>::value) {
    v.clear();
  } else {
    v = T{};
  }
}

}  // namespace detail

// Reads text into out, which is reset to all-zero first and left all-zero
// when the read fails.
template <class T>
base::Error Decode(std::string_view text, T& out) {
  out = T{};
  detail::Reader r(text);
  if (!detail::readValue(r, out, {}) || !r.finish()) {
    out = T{};
    return r.takeError();
  }
  return {};
}

// As Decode, for a record read again and again (a client's line after
// line): out is cleared to all-zero keeping the memory of its texts, lists
// and maps, so that reading into it again allocates only for what grew.
// Every field of a record must be one of its jsonFields.
template <class T>
base::Error DecodeReusing(std::string_view text, T& out) {
  detail::clearKeeping(out);
  detail::Reader r(text);
  if (!detail::readValue(r, out, {}) || !r.finish()) {
    detail::clearKeeping(out);
    return r.takeError();
  }
  return {};
}

template <class T>
base::Result<T> Decode(std::string_view text) {
  T out{};
  if (base::Error err = Decode(text, out); !err.ok()) return err;
  return out;
}

// Reads any JSON value.
inline base::Result<Value> Parse(std::string_view text) {
  return Decode<Value>(text);
}

}  // namespace quorvel::json
