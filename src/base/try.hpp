#pragma once

// Propagation of `std::expected` failures. Both forms are declarations, so they read the
// same in plain functions and in coroutines:
//
//   QUILLOP_TRY(auto text, fs::read_file(path));
//   QUILLOP_CO_TRY(auto task, co_await store.load_task(id));
//   QUILLOP_TRY_VOID(write_file(path, text));
//
// On failure the enclosing function returns (or co_returns) `std::unexpected(error)`; the
// error converts to the enclosing function's error type.

#include <expected>
#include <utility>

#define QUILLOP_TRY_CONCAT_INNER(a, b) a##b
#define QUILLOP_TRY_CONCAT(a, b) QUILLOP_TRY_CONCAT_INNER(a, b)
#define QUILLOP_TRY_TEMP QUILLOP_TRY_CONCAT(quillop_try_result_, __LINE__)

#define QUILLOP_TRY(declaration, expression)                                 \
  auto QUILLOP_TRY_TEMP = (expression);                                      \
  if (!QUILLOP_TRY_TEMP) return std::unexpected(std::move(QUILLOP_TRY_TEMP).error()); \
  declaration = std::move(*QUILLOP_TRY_TEMP)

#define QUILLOP_TRY_VOID(expression)                                         \
  do {                                                                       \
    auto quillop_try_void_result = (expression);                             \
    if (!quillop_try_void_result)                                            \
      return std::unexpected(std::move(quillop_try_void_result).error());    \
  } while (false)

#define QUILLOP_CO_TRY(declaration, expression)                              \
  auto QUILLOP_TRY_TEMP = (expression);                                      \
  if (!QUILLOP_TRY_TEMP) co_return std::unexpected(std::move(QUILLOP_TRY_TEMP).error()); \
  declaration = std::move(*QUILLOP_TRY_TEMP)

#define QUILLOP_CO_TRY_VOID(expression)                                      \
  do {                                                                       \
    auto quillop_try_void_result = (expression);                             \
    if (!quillop_try_void_result)                                            \
      co_return std::unexpected(std::move(quillop_try_void_result).error()); \
  } while (false)
