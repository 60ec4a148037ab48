#pragma once
// The awaitable result of the cache interfaces (named-data cache, tracker).

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"

namespace tolm_util::cache {

template <class T>
using Task = boost::asio::awaitable<tolm_base::HalvoResult<T>>;

}  // namespace tolm_util::cache
