#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool_core.h"
#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"

namespace tolm_sql {
namespace detail {
Lease::~Lease() {
  if (taken) return;
  if (auto p = pool.lock()) {
    p->put_back(std::move(conn));
  } else if (conn) {
    boost::asio::post(tolm_asio::blocking_pool(), [c = std::move(conn)] {});
  }
}

// The channel lives on the process-wide blocking pool, not on the opener's
// io_context: a connection handed back late (after a background rollback)
// must find a live channel even when that io_context is gone.
PoolCore::PoolCore(MysqlConnectOptions options, PoolSettings settings, LogTargets targets)
    : options_(std::move(options)),
      settings_(settings),
      targets_(targets),
      url_(options_.display_url()),
      channel_(tolm_asio::blocking_pool().get_executor(), settings.max_connections),
      unissued_(settings.max_connections) {
  options_.connect_timeout = settings.acquire_timeout;
}

bool PoolCore::expired(const RawConn& c) const {
  auto now = std::chrono::steady_clock::now();
  return c.broken || c.in_call || now - c.created >= settings_.max_lifetime ||
         now - c.idle_since >= settings_.idle_timeout;
}

void PoolCore::dispose(std::unique_ptr<RawConn> conn) {
  if (!conn) return;
  open_.fetch_sub(1);
  // Closing talks to the server: not on the caller's (maybe executor) thread.
  boost::asio::post(tolm_asio::blocking_pool(), [c = std::move(conn)] {});
}

void PoolCore::put_back(std::unique_ptr<RawConn> conn) {
  if (conn && expired(*conn)) {
    dispose(std::move(conn));
  }
  auto lease = std::make_shared<Lease>();
  lease->pool = weak_from_this();
  if (conn) idle_.fetch_add(1);
  bool had_conn = conn != nullptr;
  lease->conn = std::move(conn);
  // The channel holds as many leases as the pool has slots, so this cannot
  // fail while the slot counting is right.
  if (!channel_.try_send(boost::system::error_code{}, lease)) {
    lease->taken = true;
    if (had_conn) idle_.fetch_sub(1);
    dispose(std::move(lease->conn));
    TOLM_ERROR(targets_.helper, "pool {} lost a slot: channel full", url_);
  }
}

void PoolCore::release(std::unique_ptr<RawConn> conn) {
  if (conn) conn->idle_since = std::chrono::steady_clock::now();
  put_back(std::move(conn));
}

Task<std::unique_ptr<RawConn>> PoolCore::open_one(std::string_view log_target) {
  const MysqlConnectOptions& o = options_;
  auto fn = [&o, log_target] { return raw_connect(o, site::kGetConn, site::kGetConn, log_target); };
  auto r = co_await tolm_asio::run_blocking(std::move(fn));
  if (r.ok()) {
    open_.fetch_add(1);
    (*r)->reopen_options = &options_;
  }
  co_return r;
}

Task<std::unique_ptr<RawConn>> PoolCore::take(std::shared_ptr<Lease> lease, std::string_view log_target) {
  lease->taken = true;
  std::unique_ptr<RawConn> conn = std::move(lease->conn);
  if (conn) idle_.fetch_sub(1);
  if (conn && expired(*conn)) dispose(std::move(conn));
  if (conn) {
    conn->reopen_options = &options_;
    conn->handed_out = settings_.test_before_acquire;
    conn->peek_before_use = false;
  }
  if (conn && settings_.test_before_acquire) {
    // Only a connection that sat idle long, or failed last time, is pinged,
    // in the same run as the first statement; only one idle for a while has
    // its socket looked at: one just handed back was sound a moment ago.
    auto idle = std::chrono::steady_clock::now() - conn->idle_since;
    conn->check_before_use = conn->suspect || idle >= settings_.ping_after_idle;
    conn->peek_before_use = idle >= settings_.peek_after_idle;
  }
  if (conn) co_return conn;
  auto opened = co_await open_one(log_target);
  // A failed open gives the slot back, so a waiter behind us may try again.
  if (!opened.ok()) put_back(nullptr);
  co_return opened;
}

Task<std::unique_ptr<RawConn>> PoolCore::acquire(std::string_view log_target) {
  std::shared_ptr<Lease> got;
  channel_.try_receive([&got](boost::system::error_code, std::shared_ptr<Lease> l) { got = std::move(l); });
  if (got) co_return co_await take(std::move(got), log_target);
  {
    std::unique_lock lock(mu_);
    if (unissued_ > 0) {
      --unissued_;
      lock.unlock();
      auto lease = std::make_shared<Lease>();
      lease->pool = weak_from_this();
      co_return co_await take(std::move(lease), log_target);
    }
  }
  // The receive is never cancelled: this Boost's channel leaves a buffered
  // channel refusing every later send once its last waiting receive is
  // cancelled, which lost every slot after one time-out. A waiter that gives
  // up stays queued instead and hands the lease it gets on at once.
  struct Wait {
    std::mutex mu;
    bool done = false;
    boost::system::error_code ec;
    std::shared_ptr<Lease> lease;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<Wait>();
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, settings_.acquire_timeout);
  channel_.async_receive(boost::asio::bind_executor(
      ex, [w, timer](boost::system::error_code ec, std::shared_ptr<Lease> lease) {
        std::lock_guard lock(w->mu);
        // Abandoned: the lease goes out of scope after the lock and its
        // slot back to the pool.
        if (w->done) return;
        w->done = true;
        w->ec = ec;
        w->lease = std::move(lease);
        timer->cancel();
      }));
  if (between_receive_and_wait_for_test) between_receive_and_wait_for_test();
  // The lease may come before this coroutine waits: on another thread, just
  // after the receive began. Its cancel would then find no wait, and the
  // lease would sit undelivered for the whole acquire time-out while others
  // queue behind it. So the wait begins under the same lock as the cancel,
  // and not at all once the lease is in.
  auto start = [w, timer](auto handler) {
    std::unique_lock lock(w->mu);
    if (w->done) {
      lock.unlock();
      boost::asio::post(timer->get_executor(),
                        [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    timer->async_wait(std::move(handler));
  };
  using Token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  const Token token = boost::asio::as_tuple(boost::asio::use_awaitable);
  (void)co_await boost::asio::async_initiate<const Token&, void(boost::system::error_code)>(std::move(start), token);
  std::shared_ptr<Lease> got_lease;
  boost::system::error_code got_ec;
  bool delivered = false;
  {
    std::lock_guard lock(w->mu);
    delivered = w->done;
    w->done = true;
    got_ec = w->ec;
    got_lease = std::move(w->lease);
  }
  if (delivered) {
    if (!got_ec && got_lease) co_return co_await take(std::move(got_lease), log_target);
    MysqlClientError e;
    e.text = got_ec ? got_ec.message() : "pool closed";
    co_return map_sql_error(std::move(e), sql_info(site::kGetConn, url_), log_target);
  }
  MysqlClientError e;
  e.text = fmt::format("pool timed out after {} s waiting for a connection", settings_.acquire_timeout.count());
  co_return map_sql_error(std::move(e), sql_info(site::kGetConn, url_), log_target);
}

Task<void> PoolCore::warm_up() {
  const MysqlConnectOptions& o = options_;
  auto t = targets_.error;
  auto fn = [&o, t] { return raw_connect(o, site::kPoolOptions, site::kPoolOpen, t); };
  auto r = co_await tolm_asio::run_blocking(std::move(fn));
  if (!r.ok()) co_return std::move(r).error();
  {
    std::lock_guard lock(mu_);
    --unissued_;
  }
  open_.fetch_add(1);
  release(std::move(*r));
  co_return tolm_base::halvo_ok();
}

}  // namespace detail

Task<PoolHandle> PoolHandle::open(MysqlConnectOptions options, PoolSettings settings, LogTargets targets) {
  TOLM_INFO(targets.helper, "open pool {} max_connections {}", options.display_url(), settings.max_connections);
  if (settings.max_connections == 0) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "RevevSqlPool::open/max_connections error: must be at least 1");
  }
  auto core = std::make_shared<detail::PoolCore>(std::move(options), settings, targets);
  HALVO_CO_CHECK(co_await core->warm_up());
  co_return PoolHandle(std::move(core), targets);
}

PoolHandle PoolHandle::with_targets(LogTargets targets) const { return PoolHandle(core_, targets); }

Task<Connection> PoolHandle::get_conn() const {
  if (!core_) co_return HalvoError(HalvoErrorCode::NotInit, "RevevSqlPool::get_conn error: pool not open");
  auto core = core_;
  auto targets = targets_;
  HALVO_CO_TRY(auto raw, co_await core->acquire(targets.error));
  co_return Connection(std::move(raw), core, core->options().database, targets);
}

const std::string& PoolHandle::url() const {
  static const std::string empty;
  return core_ ? core_->url() : empty;
}

const std::optional<std::string>& PoolHandle::database() const {
  static const std::optional<std::string> none;
  return core_ ? core_->options().database : none;
}

PoolHandle::Info PoolHandle::info() const { return core_ ? core_->info() : Info{}; }

}  // namespace tolm_sql
