// json::Value: any JSON value held in memory.
//
// A Value is null, a boolean, a number (double), a text, a list of values or
// an object (a map from text to values, kept and written in ascending byte
// order of its keys). Nesting 10000 levels deep is valid input, and the
// threads that handle clients run on small stacks, so copying, comparing,
// destroying and encoding a Value use explicit work lists: their stack use
// does not grow with the nesting depth.
//
// A Value is a plain value type with no internal locking; distinct Values may
// be used from different threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data(std::in_place_type<bool>, b) {}
  Value(double d) : data(std::in_place_type<double>, d) {}
  // Integers become numbers (doubles), as every JSON number read does.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i)
      : data(std::in_place_type<double>, static_cast<double>(i)) {}
  Value(std::string s) : data(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : data(std::in_place_type<std::string>, s) {}
  Value(const char* s) : data(std::in_place_type<std::string>, s) {}
  Value(Array a) : data(std::in_place_type<Array>, std::move(a)) {}
  Value(Object o) : data(std::in_place_type<Object>, std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept : data(std::move(other.data)) {
    other.data = std::monostate();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool isNull() const { return kind() == Kind::kNull; }

  // Typed access: a pointer to the held value, or nullptr when this Value is
  // of another kind.
  const bool* asBool() const { return std::get_if<bool>(&data); }
  bool* asBool() { return std::get_if<bool>(&data); }
  const double* asNumber() const { return std::get_if<double>(&data); }
  double* asNumber() { return std::get_if<double>(&data); }
  const std::string* asString() const {
    return std::get_if<std::string>(&data);
  }
  std::string* asString() { return std::get_if<std::string>(&data); }
  const Array* asArray() const { return std::get_if<Array>(&data); }
  Array* asArray() { return std::get_if<Array>(&data); }
  const Object* asObject() const { return std::get_if<Object>(&data); }
  Object* asObject() { return std::get_if<Object>(&data); }

  // The member named key of an object; nullptr when this is no object or
  // has no such member.
  const Value* find(std::string_view key) const;

  // Deep equality; numbers compare as doubles (so 0 == -0, NaN != NaN).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Index order matches Kind.
  std::variant<std::monostate, bool, double, std::string, Array, Object> data;

  bool isContainer() const {
    return kind() == Kind::kArray || kind() == Kind::kObject;
  }
  // Empties every nested container of this one, outermost first, so that
  // each is destroyed holding only leaves.
  void flattenForDestruction() noexcept;
};

}  // namespace quorvel::json
