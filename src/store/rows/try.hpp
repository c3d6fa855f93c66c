#pragma once
// Early returns for Result and Status inside functions that themselves return a Result or Status.

#include <utility>

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define ROWS_TRY(var, expr)                                          \
    auto var##_result = (expr);                                      \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)
// Returns the error of a Status (or a Result whose value is not needed).
#define ROWS_CHECK(expr)                               \
    do {                                               \
        auto st_ = (expr);                             \
        if (!st_) return std::unexpected(st_.error()); \
    } while (false)
