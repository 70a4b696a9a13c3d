#include "core/src/error.hpp"

#include <gtest/gtest.h>

#include "core/src/async.hpp"

namespace korvan::core {
namespace {

TEST(ErrorReport, RendersEachCauseForm) {
  struct Case {
    const char* name;
    Error err;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no cause", Error::make("boom"), "Error: boom\n"},
      {"one cause", Error::make("inner").with_context("outer"),
       "Error: outer\n\nCaused by:\n    inner\n"},
      {"two causes numbered", Error::make("c").with_context("b").with_context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {"multi-line single cause", Error::make("l1\nl2").with_context("outer"),
       "Error: outer\n\nCaused by:\n    l1\n    l2\n"},
      {"multi-line numbered cause", Error::make("x").with_context("l1\nl2").with_context("outer"),
       "Error: outer\n\nCaused by:\n    0: l1\n       l2\n    1: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_error_report(c.err), c.expected);
  }
}

TEST(ErrorReport, BacktraceOnlyWhenTheEnvironmentAsks) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    bool trace;
  };
  const Case cases[] = {{"unset", nullptr, false}, {"0", "0", false}, {"1", "1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv("KORVAN_BACKTRACE", c.env, 1);
    else ::unsetenv("KORVAN_BACKTRACE");
    Error e = Error::make("inner").with_context("outer");
    ::unsetenv("KORVAN_BACKTRACE");
    const std::string report = render_error_report(e);
    EXPECT_EQ(e.flat(), "outer: inner");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"inner"});
    const std::string head = "Error: outer\n\nCaused by:\n    inner\n";
    ASSERT_EQ(report.substr(0, head.size()), head);
    if (!c.trace) {
      EXPECT_EQ(report, head);
      continue;
    }
    const std::string rest = report.substr(head.size());
    ASSERT_EQ(rest.rfind("\nStack backtrace:\n", 0), 0u) << rest;
    EXPECT_NE(rest.find(" 0# "), std::string::npos) << rest;
    // This test's own function is among the frames.
    EXPECT_NE(rest.find("BacktraceOnlyWhenTheEnvironmentAsks"), std::string::npos) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_NE(rest[rest.size() - 2], '\n');
  }
}

// A frame whose text the frame above already ends with (a variant that
// quotes its lower error) is kept for codes but shown once.
TEST(ErrorReport, EachTextOnceInTheChain) {
  const auto ec = std::make_error_code(std::errc::connection_refused);
  struct Case {
    const char* name;
    Error err;
    std::string report;
    std::string flat;
  };
  std::vector<Case> cases = {
      {"quoted cause", Error::make("manifest unknown").with_context("OCI distribution error: manifest unknown"),
       "Error: OCI distribution error: manifest unknown\n", "OCI distribution error: manifest unknown"},
      {"quoted cause with its own cause",
       Error::make("refused", ec).with_context("connect").with_context("YAML: connect").with_context("outer"),
       "Error: outer\n\nCaused by:\n    0: YAML: connect\n    1: refused\n", "outer: YAML: connect: refused"},
      {"same text twice", Error::make("boom").with_context("boom"), "Error: boom\n", "boom"},
      {"an ending without the separator is not a repeat", Error::make("fail").with_context("outer fail"),
       "Error: outer fail\n\nCaused by:\n    fail\n", "outer fail: fail"},
      {"a repeat of a frame further up is kept", Error::make("x").with_context("y").with_context("a: x"),
       "Error: a: x\n\nCaused by:\n    0: y\n    1: x\n", "a: x: y: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_error_report(c.err), c.report);
    EXPECT_EQ(c.err.flat(), c.flat);
  }
  EXPECT_TRUE(cases[1].err.has(ec));
}

TEST(ErrorReport, TenCausesKeepTheFieldWidth) {
  Error e = Error::make("c10");
  for (int i = 9; i >= 0; --i) e = std::move(e).with_context("c" + std::to_string(i));
  std::string r = render_error_report(e);
  EXPECT_NE(r.find("\n    9: c10\n"), std::string::npos) << r;
}

TEST(Error, CodesAreFoundAnywhereInTheChain) {
  auto ec = std::make_error_code(std::errc::no_such_file_or_directory);
  Error e = Error::make("missing", ec).with_context("outer");
  EXPECT_TRUE(e.has(ec));
  EXPECT_EQ(e.find(std::generic_category()), ec);
  EXPECT_EQ(e.flat(), "outer: missing");
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(Error, AttachmentsTravelWithTheChainButAreNeverShown) {
  Error e = Error::make("tool failed").with_attachment("stdout", "line 1\n").with_context("outer");
  ASSERT_NE(e.attachment("stdout"), nullptr);
  EXPECT_EQ(*e.attachment("stdout"), "line 1\n");
  EXPECT_EQ(e.attachment("stderr"), nullptr);
  e = std::move(e).with_attachment("stdout", "replaced");
  EXPECT_EQ(*e.attachment("stdout"), "replaced");
  EXPECT_EQ(e.flat(), "outer: tool failed");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"tool failed"});
  EXPECT_EQ(render_error_report(e).find("replaced"), std::string::npos);
}

Result<int> half(int x) {
  if (x % 2) return Error::make("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = KORVAN_TRY(half(x));
  return KORVAN_TRY(half(h).context("second half"));
}

TEST(Result, TryPropagatesErrorsWithContext) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().flat(), "second half: odd");
}

Task<Result<int>> co_quarter(int x) {
  int h = KORVAN_CO_TRY(half(x));
  int v = co_await run_blocking([h] { return h * 10; });
  co_return v;
}

TEST(Async, RunBlockingAndCoTry) {
  EXPECT_EQ(*block_on(co_quarter(8)), 40);
  EXPECT_FALSE(block_on(co_quarter(3)));
}

}  // namespace
}  // namespace korvan::core
