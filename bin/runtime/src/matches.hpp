#pragma once
// The parse result of one command: the typed values of its arguments by
// identifier (defaults already supplied) and at most one chosen subcommand with
// its own parse result. The conversion (convert.hpp) moves values out of it
// into the records of cli.hpp.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::cli {

// Text and paths are text; unsigned integers and counts are numbers; flags are
// booleans.
using ArgValue = std::variant<std::string, std::uint64_t, bool>;

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) = default;
  ArgMatches& operator=(ArgMatches&&) = default;

  void set(std::string id, std::vector<ArgValue> values) { values_[std::move(id)] = std::move(values); }
  bool contains(std::string_view id) const { return values_.find(id) != values_.end(); }
  const std::vector<ArgValue>* get(std::string_view id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Moves the values of `id` out; absent when the argument has none.
  std::optional<std::vector<ArgValue>> take(std::string_view id) {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    auto out = std::move(it->second);
    values_.erase(it);
    return out;
  }

  void set_subcommand(std::string name, ArgMatches matches) {
    subcommand_name_ = std::move(name);
    subcommand_ = std::make_unique<ArgMatches>(std::move(matches));
  }
  bool has_subcommand() const { return subcommand_ != nullptr; }
  const std::string& subcommand_name() const { return subcommand_name_; }
  ArgMatches* subcommand() { return subcommand_.get(); }
  const ArgMatches* subcommand() const { return subcommand_.get(); }
  // Moves the chosen subcommand out: its name and parse result.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand() {
    if (!subcommand_) return std::nullopt;
    std::pair<std::string, ArgMatches> out{std::move(subcommand_name_), std::move(*subcommand_)};
    subcommand_.reset();
    subcommand_name_.clear();
    return out;
  }

 private:
  std::map<std::string, std::vector<ArgValue>, std::less<>> values_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

}  // namespace korvan::cli
