#include "tolm_asio/blocking.h"

#include <algorithm>
#include <thread>

namespace tolm_asio {

boost::asio::thread_pool& blocking_pool() {
  // Disk and database calls wait far more than they compute: more threads
  // than cores keep the executor's requests flowing.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

}  // namespace tolm_asio
