// How a plain record describes its JSON form.
//
// A record lists its members once, in the order in which they are written:
//
//   struct StartParams {
//     std::string TarnixPath;
//     std::string ConfigPath;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(
//           json::Member("tarnixPath", &StartParams::TarnixPath),
//           json::Member("configPath", &StartParams::ConfigPath));
//     }
//   };
//
// Keys are ASCII and need no escaping. Field types: any integer type
// (int64_t in practice), bool, double, std::string, Value, RawJSON, another
// record, std::vector<V> (a list), std::map<std::string, V> and
// std::optional<V> of any of these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::json {

// Pre-encoded JSON text, written verbatim: the writer trusts it to hold
// exactly one valid JSON value (empty text is written as null). Reading
// stores the exact text of the value found, after checking it.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

enum class MemberOption {
  kAlways,
  // Leave the member out when it is 0, false, empty text or nothing (an
  // empty std::optional, a null Value, an empty RawJSON). Lists, maps and
  // records are values and always written, empty or not.
  kOmitEmpty,
};
inline constexpr MemberOption kOmitEmpty = MemberOption::kOmitEmpty;

template <class T, class F>
struct MemberInfo {
  using Record = T;
  using Field = F;
  std::string_view key;
  F T::*field;
  bool omitEmpty;
};

template <class T, class F>
constexpr MemberInfo<T, F> Member(std::string_view key, F T::*field,
                                  MemberOption option = MemberOption::kAlways) {
  return {key, field, option == MemberOption::kOmitEmpty};
}

// A type that describes itself with jsonFields().
template <class T>
concept Record = requires {
  T::jsonFields();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class V>
struct IsList<std::vector<V>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
// Only the default order: members are written in byte order of their keys.
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

}  // namespace detail
}  // namespace quorvel::json
