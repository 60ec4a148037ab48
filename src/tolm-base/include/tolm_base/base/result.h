/*
 * Carries either a value or an error back up the call chain. A caller tests ok() before reading
 * value() or error(), because each accessor only asserts that its side is the one held. The TRY
 * and CHECK macros do that test: they evaluate the expression once, then leave the function with
 * the error or carry on. An error converts implicitly, so it passes between functions whose value
 * types differ.
 */
#pragma once
// HalvoResult<T>: a value or a HalvoError. Every fallible function of ours
// returns one; nothing throws across our function boundaries.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolm_base/base/error.h"

namespace tolm_base {

template <class T>
class [[nodiscard]] HalvoResult {
  static_assert(!std::is_reference_v<T>, "HalvoResult holds values");
  static_assert(!std::is_same_v<std::decay_t<T>, HalvoError>, "a result of an error is an error");

 public:
  using value_type = T;

  // Asio's co_spawn needs a default value as a placeholder for the result of
  // an awaitable; an unset result reads as this error.
  HalvoResult() : v_(std::in_place_index<1>, HalvoError(HalvoErrorCode::NotInit, "HalvoResult: no value")) {}

  // Leaves copies and moves of a HalvoResult, and errors, to the other constructors. An error code
  // counts as a value only when T is HalvoErrorCode, so a bare code can't slip in as a number or
  // another T.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, HalvoResult> &&
                                 !std::is_same_v<std::decay_t<U>, HalvoError> &&
                                 (std::is_same_v<T, HalvoErrorCode> ||
                                  (!std::is_same_v<std::decay_t<U>, HalvoErrorCode> &&
                                   !std::is_same_v<std::decay_t<U>, HalvoErrorCode::Kind>)),
                             int> = 0>
  // NOLINTNEXTLINE(google-explicit-constructor)
  HalvoResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  HalvoResult(HalvoError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Refers into this object, so the result must outlive the reference; moving the value out leaves
  // ok() true.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const HalvoError& error() const& { assert(!ok()); return std::get<1>(v_); }
  HalvoError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  // Index 0 is the value, index 1 the error; ok() relies on this order.
  std::variant<T, HalvoError> v_;
};

template <>
class [[nodiscard]] HalvoResult<void> {
 public:
  using value_type = void;
  // Default construction means success here, whereas the primary template starts as a NotInit
  // error.
  HalvoResult() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  HalvoResult(HalvoError error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const HalvoError& error() const& { assert(!ok()); return err_; }
  HalvoError&& error() && { assert(!ok()); return std::move(err_); }

 private:
  HalvoError err_;
  bool failed_ = false;
};

inline HalvoResult<void> halvo_ok() { return {}; }

}  // namespace tolm_base

#define HALVO_CONCAT_INNER(a, b) a##b
#define HALVO_CONCAT(a, b) HALVO_CONCAT_INNER(a, b)

// HALVO_TRY(auto v, expr);  binds the value or returns the error.
#define HALVO_TRY(decl, expr) HALVO_TRY_IMPL(decl, expr, HALVO_CONCAT(halvo_try_, __LINE__))
// Expands to several statements so that decl stays in scope afterwards; it therefore needs braces
// under an if, and two uses can't share a source line.
#define HALVO_TRY_IMPL(decl, expr, tmp)          \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// HALVO_CHECK(expr);  returns the error of a result whose value is not needed.
#define HALVO_CHECK(expr) HALVO_CHECK_IMPL(expr, HALVO_CONCAT(halvo_chk_, __LINE__))
// The do/while makes this one statement, usable as an unbraced if body.
#define HALVO_CHECK_IMPL(expr, tmp) \
  do {                              \
    auto tmp = (expr);              \
    if (!tmp.ok()) return std::move(tmp).error(); \
  } while (0)

// Coroutine forms.
#define HALVO_CO_TRY(decl, expr) HALVO_CO_TRY_IMPL(decl, expr, HALVO_CONCAT(halvo_cotry_, __LINE__))
// A coroutine may not use plain return, hence co_return.
#define HALVO_CO_TRY_IMPL(decl, expr, tmp)          \
  auto tmp = (expr);                                \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define HALVO_CO_CHECK(expr) HALVO_CO_CHECK_IMPL(expr, HALVO_CONCAT(halvo_cochk_, __LINE__))
#define HALVO_CO_CHECK_IMPL(expr, tmp)                 \
  do {                                                 \
    auto tmp = (expr);                                 \
    if (!tmp.ok()) co_return std::move(tmp).error();  \
  } while (0)
