/*
 * Carries a value or an Error out of a function, so that failures travel as return values. The
 * general form keeps both cases in one variant and tells them apart by index; the void form keeps
 * just an optional Error, empty on success. Callers test ok() before reading value() or error().
 * The macros at the end make that test and move the error out to the enclosing function's own
 * result.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace kestro::core {

// A value of type T or an Error. Construct from either; test with ok().
template <typename T>
class [[nodiscard]] Result {
 public:
  // The alternative is chosen by position, so conversions between T and Error cannot affect which
  // one is built.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}          // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}    // NOLINT
  // Takes anything T can be built from, such as a string literal for Result<std::string>. The
  // excluded types have their own constructors; without the last exclusion, copying a non-const
  // Result could pick this template over the copy constructor.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Sentinel> &&
           !std::is_same_v<std::decay_t<U>, Result<T>>) Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Refers into the expiring Result: `auto x = *Compute();` moves the value out, but a reference
  // bound to it would dangle.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  Result(const Sentinel& s) : err_(Error(s)) {}    // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when !ok(), since a success holds no Error to refer to.
  const Error& error() const& {
    assert(!ok());
    return *err_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace kestro::core

#define KESTRO_CONCAT_INNER_(a, b) a##b
#define KESTRO_CONCAT_(a, b) KESTRO_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define KESTRO_RETURN_IF_ERROR(expr)                                    \
  do {                                                                  \
    auto&& kestro_status_ = (expr);                                     \
    if (!kestro_status_.ok()) return std::move(kestro_status_).error(); \
  } while (0)

// `KESTRO_ASSIGN_OR_RETURN(auto x, Compute());` declares x from the Result's value or returns
// its error.
#define KESTRO_ASSIGN_OR_RETURN(lhs, expr) \
  KESTRO_ASSIGN_OR_RETURN_IMPL_(KESTRO_CONCAT_(kestro_result_, __LINE__), lhs, expr)
// Expands to several statements, because a variable declared in lhs must stay visible afterwards.
// It therefore cannot be the unbraced body of an if.
#define KESTRO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
