#pragma once
// Helpers for the agent's tests (included by *_test.cpp only).

#include <gtest/gtest.h>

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
