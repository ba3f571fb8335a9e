// A fatal check for test coroutines, where ASSERT_* cannot be used (it returns, a coroutine must
// co_return).
#pragma once

#include <gtest/gtest.h>

// Records the failure with `msg` and leaves the coroutine when `cond` does not hold.
#define CO_REQUIRE(cond, msg)                            \
  do {                                                   \
    if (!(cond)) {                                       \
      ADD_FAILURE() << "failed: " #cond << " " << (msg); \
      co_return;                                         \
    }                                                    \
  } while (0)
