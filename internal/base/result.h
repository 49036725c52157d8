// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace quorvel::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : val(std::move(value)) {}     // NOLINT: implicit by design
  // An ok Error would leave ok() false with no failure to report; the assert catches that only in
  // builds without NDEBUG.
  Result(Error error) : err(std::move(error)) {  // NOLINT
    assert(!err.ok() && "a Result holding an error needs a failed Error");
  }

  bool ok() const { return val.has_value(); }
  const Error& error() const { return err; }

  // Unchecked: undefined behaviour on a failed Result, so test ok() first.
  T& value() & { return *val; }
  const T& value() const& { return *val; }
  // Moves the value out but leaves val engaged, so ok() stays true.
  T&& value() && { return std::move(*val); }
  T* operator->() { return &*val; }
  const T* operator->() const { return &*val; }
  T& operator*() & { return *val; }
  const T& operator*() const& { return *val; }

 private:
  std::optional<T> val;
  Error err;
};

}  // namespace quorvel::base
