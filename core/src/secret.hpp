#pragma once
// A secret value (token, password, key). Its text form is "***" so it cannot
// leak into logs or error messages by accident; `expose()` is the one way out.

#include <ostream>
#include <string>
#include <utility>

namespace korvan::core {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret& other) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "***"; }

 private:
  std::string value_;
};

}  // namespace korvan::core
