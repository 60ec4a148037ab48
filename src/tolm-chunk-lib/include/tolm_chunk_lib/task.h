#pragma once
// The task every asynchronous chunk operation returns: a coroutine on the
// caller's executor with a HalvoResult.

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"

namespace tolm_chunk_lib {

template <class T>
using Task = boost::asio::awaitable<tolm_base::HalvoResult<T>>;

}  // namespace tolm_chunk_lib
