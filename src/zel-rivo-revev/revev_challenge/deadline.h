#pragma once
// Runs an operation against a deadline. The operation runs as a task of its
// own on a strand; when the deadline passes first, the caller gets Timeout at
// once and the operation is asked to stop (terminal cancellation) and ends
// on its own, holding only what it owns. A peer or a chain node that never
// answers therefore cannot hold the caller, nor the lock the caller holds.

#include <chrono>
#include <string>
#include <utility>

#include "tolm_asio/before_deadline.h"
#include "tolm_base/base/result.h"

namespace zel_rivo_revev::revev_challenge::detail {

// The operation a maker returns may refer to the maker's captures: both live
// in this frame, which lives as long as the operation runs.
template <class R, class MakeOp>
boost::asio::awaitable<R> run_made(MakeOp make_op) {
  auto op = make_op();
  R r = co_await std::move(op);
  co_return r;
}

template <class T, class MakeOp>
boost::asio::awaitable<tolm_base::HalvoResult<T>> run_with_deadline(MakeOp make_op, std::chrono::milliseconds limit,
                                                                    std::string what) {
  using R = tolm_base::HalvoResult<T>;
  auto op = run_made<R>(std::move(make_op));
  auto race = tolm_asio::before_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
  auto got = co_await std::move(race);
  if (got) co_return std::move(*got);
  co_return tolm_base::HalvoError(
      tolm_base::HalvoErrorCode::Timeout,
      what + " timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace zel_rivo_revev::revev_challenge::detail
