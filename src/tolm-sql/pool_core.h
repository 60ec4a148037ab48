#pragma once
// The pool's inner state, shared by the pool handle and every connection
// taken from it.

#include <atomic>
#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>

#include "mysql_raw.h"
#include "tolm_sql/pool.h"

namespace tolm_sql::detail {

class PoolCore;

// One slot of the pool in transit: an idle connection, or none (the holder
// may open one). A lease dropped before it was taken gives its slot back, so a
// hand-over lost to a time-out never shrinks the pool.
struct Lease {
  std::weak_ptr<PoolCore> pool;
  std::unique_ptr<RawConn> conn;
  bool taken = false;
  ~Lease();
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Lease>)>;

  PoolCore(MysqlConnectOptions options, PoolSettings settings, LogTargets targets);

  // `log_target` takes the error lines of this hand-out.
  Task<std::unique_ptr<RawConn>> acquire(std::string_view log_target);
  // Back into the pool; a broken or too old connection is closed instead and
  // its slot goes back.
  void release(std::unique_ptr<RawConn> conn);
  // Opens a connection now and parks it idle (the check at opening).
  Task<void> warm_up();

  const MysqlConnectOptions& options() const { return options_; }
  const PoolSettings& settings() const { return settings_; }
  const std::string& url() const { return url_; }
  const LogTargets& targets() const { return targets_; }
  PoolHandle::Info info() const { return {open_.load(), idle_.load()}; }

  // Gives a slot back (with or without its connection).
  void put_back(std::unique_ptr<RawConn> conn);

  // Runs in a waiter between the start of its receive and the start of its
  // wait (tests).
  std::function<void()> between_receive_and_wait_for_test;

 private:
  Task<std::unique_ptr<RawConn>> take(std::shared_ptr<Lease> lease, std::string_view log_target);
  Task<std::unique_ptr<RawConn>> open_one(std::string_view log_target);
  void dispose(std::unique_ptr<RawConn> conn);
  bool expired(const RawConn& c) const;

  MysqlConnectOptions options_;
  PoolSettings settings_;
  LogTargets targets_;
  std::string url_;
  Channel channel_;
  std::mutex mu_;
  uint32_t unissued_;
  std::atomic<uint32_t> open_{0};
  std::atomic<uint32_t> idle_{0};
};

}  // namespace tolm_sql::detail
