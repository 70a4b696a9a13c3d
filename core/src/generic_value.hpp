#pragma once
// A generic data value: null, boolean, 64-bit integer (signed or unsigned),
// 64-bit float, text, list, or map from text with its keys ordered by key text.
// It is what free-form parameters of the deployment spec (init step `with`)
// and field-error parameters hold. Kept free of any JSON library so that the
// spec records stay cheap to include; the JSON code converts at its edges.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace korvan::core {

class GenericValue {
 public:
  using List = std::vector<GenericValue>;
  using Map = std::map<std::string, GenericValue, std::less<>>;
  // Non-negative integers are held as uint64, negative ones as int64, so equal
  // numbers compare equal whatever their source.
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Map>;

  GenericValue() = default;
  GenericValue(std::nullptr_t) {}
  GenericValue(bool b) : v_(b) {}
  GenericValue(int i) : GenericValue(static_cast<std::int64_t>(i)) {}
  GenericValue(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  GenericValue(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  GenericValue(std::uint64_t u) : v_(u) {}
  GenericValue(double d) : v_(d) {}
  GenericValue(std::string s) : v_(std::move(s)) {}
  GenericValue(const char* s) : v_(std::string(s)) {}
  GenericValue(List l) : v_(std::move(l)) {}
  GenericValue(Map m) : v_(std::move(m)) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_int() const { return v_.index() == 2 || v_.index() == 3; }
  bool is_float() const { return v_.index() == 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_list() const { return v_.index() == 6; }
  bool is_map() const { return v_.index() == 7; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* as_negative() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const List* as_list() const { return std::get_if<List>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  List* as_list() { return std::get_if<List>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const GenericValue& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

}  // namespace korvan::core
