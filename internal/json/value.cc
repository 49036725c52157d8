#include "internal/json/value.h"

#include <utility>

namespace quorvel::json {

namespace {

// A copy of v without its contents when v is a list or an object: leaves
// are copied whole, containers come back empty and of the same kind.
Value shallowCopy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kArray:
      return Value(Value::Array());
    case Value::Kind::kObject:
      return Value(Value::Object());
    case Value::Kind::kNull:
      return Value();
    case Value::Kind::kBool:
      return Value(*v.asBool());
    case Value::Kind::kNumber:
      return Value(*v.asNumber());
    case Value::Kind::kString:
      return Value(*v.asString());
  }
  return Value();
}

bool nests(const Value& v) {
  return v.kind() == Value::Kind::kArray || v.kind() == Value::Kind::kObject;
}

}  // namespace

Value::Value(const Value& other) {
  if (!other.isContainer()) {
    data = other.data;
    return;
  }
  // Each work item is a source container and its empty copy; filling the
  // copy queues the source's nested containers in turn.
  std::vector<std::pair<const Value*, Value*>> work;
  data = shallowCopy(other).data;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* in = src->asArray()) {
      Array& out = *dst->asArray();
      // Reserved up front, so the addresses queued below stay valid.
      out.reserve(in->size());
      for (const Value& v : *in) {
        out.push_back(shallowCopy(v));
        if (nests(v)) work.emplace_back(&v, &out.back());
      }
    } else {
      const Object& members = *src->asObject();
      Object& out = *dst->asObject();
      for (const auto& [key, v] : members) {
        auto it = out.emplace_hint(out.end(), key, shallowCopy(v));
        if (nests(v)) work.emplace_back(&v, &it->second);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: other may live inside this value.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old contents stay alive until other (which may live inside them)
    // has been moved from.
    Value old(std::move(*this));
    data = std::move(other.data);
    other.data = std::monostate();
  }
  return *this;
}

Value::~Value() {
  if (isContainer()) flattenForDestruction();
}

void Value::flattenForDestruction() noexcept {
  std::vector<Value> pending;
  auto takeNested = [&pending](Value& v) {
    if (Array* a = v.asArray()) {
      for (Value& child : *a) {
        if (child.isContainer()) pending.push_back(std::move(child));
      }
    } else if (Object* o = v.asObject()) {
      for (auto& entry : *o) {
        if (entry.second.isContainer()) {
          pending.push_back(std::move(entry.second));
        }
      }
    }
  };
  takeNested(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeNested(v);
    // v is destroyed here holding leaves only.
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = asObject();
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (*x->asBool() != *y->asBool()) return false;
        break;
      case Value::Kind::kNumber:
        if (*x->asNumber() != *y->asNumber()) return false;
        break;
      case Value::Kind::kString:
        if (*x->asString() != *y->asString()) return false;
        break;
      case Value::Kind::kArray: {
        const Value::Array& xa = *x->asArray();
        const Value::Array& ya = *y->asArray();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); i++)
          work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::kObject: {
        const Value::Object& xo = *x->asObject();
        const Value::Object& yo = *y->asObject();
        if (xo.size() != yo.size()) return false;
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end();
             ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          work.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace quorvel::json
