#pragma once
// The Asio executor of a stack, for the code that runs coroutines on it
// (TCP connections and loops). Kept apart from yro_stack.h so that only
// that code sees Asio.

#include <boost/asio/any_io_executor.hpp>

namespace tolm_yro::stack {

class StackExecutor {
 public:
  explicit StackExecutor(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  const boost::asio::any_io_executor& get() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace tolm_yro::stack
