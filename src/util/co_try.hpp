// Early return of a failed Result from a coroutine, so each step of a
// file-store operation reads as one line.
#pragma once

#include <expected>
#include <utility>

// KORVANE_CO_TRY(expr): co_return the error of a failed Result<...>.
#define KORVANE_CO_TRY(...)                                          \
  if (auto korvane_try_ = (__VA_ARGS__); !korvane_try_.has_value()) \
  co_return std::unexpected(std::move(korvane_try_.error()))

// KORVANE_CO_LET(name, expr): `name` is the value of a successful Result.
#define KORVANE_CO_LET(name, ...)                                                       \
  auto name##_result_ = (__VA_ARGS__);                                                  \
  if (!name##_result_.has_value()) co_return std::unexpected(std::move(name##_result_.error())); \
  auto name = std::move(*name##_result_)
