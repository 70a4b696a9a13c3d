#pragma once
// Helpers for the agent's tests (included by *_test.cpp only).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// SCOPED_TRACE keeps a thread-local stack: never hold one across a co_await
// (the coroutine may resume on another worker). Put the case's name into the
// assertion messages instead.
//
// ASSERT_* returns from the enclosing function, which a coroutine cannot do;
// these record the failure and co_return instead.
#define KORVAN_CO_ASSERT_TRUE(cond)                             \
  do {                                                          \
    if (!(cond)) {                                              \
      ADD_FAILURE() << "Expected true: " #cond;                 \
      co_return;                                                \
    }                                                           \
  } while (0)
#define KORVAN_CO_ASSERT_FALSE(cond) KORVAN_CO_ASSERT_TRUE(!(cond))

namespace korvan::agent::fakes {

// Sets or unsets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    for (const auto& s : saved_)
      if (s.first == name) return;
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvan::agent::fakes
