// An access decision: a refusal unless a check said yes.
//
// Made only by its two named constructors; there is no default one, so no
// code path admits by leaving a value unset. Plain data, copied freely.
#pragma once

#include <optional>
#include <utility>

#include "internal/access/refusal.h"

namespace quorvel::access {

class [[nodiscard]] Decision {
 public:
  // A check passed.
  static Decision Admit() { return Decision(std::nullopt); }
  static Decision Refuse(Refusal why) { return Decision(std::move(why)); }

  bool admitted() const { return !refusal.has_value(); }
  // Why, for a refusal only.
  const Refusal& why() const { return *refusal; }

 private:
  explicit Decision(std::optional<Refusal> r) : refusal(std::move(r)) {}
  std::optional<Refusal> refusal;
};

// The first refusal of a, then b: both must admit.
inline Decision Both(const Decision& a, const Decision& b) {
  return a.admitted() ? b : a;
}

}  // namespace quorvel::access
