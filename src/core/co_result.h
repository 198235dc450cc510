#pragma once

#include "core/result.h"

// The coroutine forms: `co_return` the error of a Status or Result expression (which may
// co_await). The value is held by value, never by a reference into a coroutine temporary.
#define KESTRO_CO_RETURN_IF_ERROR(expr)                                    \
  do {                                                                     \
    auto kestro_status_ = (expr);                                          \
    if (!kestro_status_.ok()) co_return std::move(kestro_status_).error(); \
  } while (0)

// `KESTRO_CO_ASSIGN_OR_RETURN(auto x, co_await Compute());` declares x from the Result's value or
// co_returns its error.
#define KESTRO_CO_ASSIGN_OR_RETURN(lhs, expr) \
  KESTRO_CO_ASSIGN_OR_RETURN_IMPL_(KESTRO_CONCAT_(kestro_result_, __LINE__), lhs, expr)
#define KESTRO_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) co_return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
