#include "mysql_raw.h"

#include <fmt/core.h>
#include <mysql.h>
#include <poll.h>
#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tolm_asio/executor_threads.h"

namespace tolm_sql::detail {

namespace asio = boost::asio;

// ---- the socket as the reactor knows it ------------------------------------------
//
// A wait used to register the socket with the reactor and remove it again,
// and to race a timer against it. Now the socket stays registered with the
// execution context it was last used on, for the life of the connection, and
// the client's time-outs are enforced by one watchdog thread for every
// connection: a wait past its deadline is cancelled, and the call is told
// that its time ran out, as a timer would have told it.

struct WaitRegistry {
  std::mutex mu;
  bool alive = true;
  std::unordered_set<SocketWaiter*> members;
};

// One per execution context that connections waited on. A context that
// shuts down (an io_context of a test, a thread pool) drops the
// registrations first, so no connection keeps a descriptor of a reactor that
// is gone.
class WaitService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<WaitRegistry>& registry() const { return reg_; }

 private:
  void shutdown() override;
  std::shared_ptr<WaitRegistry> reg_ = std::make_shared<WaitRegistry>();
};

asio::execution_context::id WaitService::id;

struct SocketWaiter {
  // Guards the descriptor's operations and the wait state, between the
  // connection's holder, the watchdog and a context that shuts down.
  std::mutex mu;
  std::atomic<asio::execution_context*> ctx{nullptr};
  // The holder's alone.
  std::shared_ptr<WaitRegistry> reg;
  std::optional<asio::posix::stream_descriptor> sd;
  int fd = -1;
  bool waiting = false;
  bool expired = false;
  std::chrono::steady_clock::time_point deadline{};
  // The connection's shortest time-out: how often the watchdog looks.
  std::atomic<int64_t> shortest_ms{1000};

  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // The descriptor for a wait on `ex`; false when `socket` cannot be waited
  // on there.
  bool attach(const asio::any_io_executor& ex, int socket);
  // Off the reactor (before the socket closes, or the connection goes).
  void detach();
  // With `mu` held.
  void drop_descriptor() {
    ctx.store(nullptr, std::memory_order_release);
    if (sd) {
      (void)sd->release();
      sd.reset();
    }
    fd = -1;
  }
  void expire_if_due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu);
    if (!waiting || expired || now < deadline) return;
    expired = true;
    boost::system::error_code ec;
    if (sd) sd->cancel(ec);
  }
};

void WaitService::shutdown() {
  std::lock_guard lock(reg_->mu);
  reg_->alive = false;
  for (SocketWaiter* w : reg_->members) {
    std::lock_guard wl(w->mu);
    w->drop_descriptor();
  }
  reg_->members.clear();
}

// Looks at every connection's wait a few times per shortest time-out. It
// lives as long as the process: connections may outlive any static.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();
    return *w;
  }
  void add(SocketWaiter* w) {
    std::lock_guard lock(mu_);
    all_.insert(w);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }
  void remove(SocketWaiter* w) {
    std::lock_guard lock(mu_);
    all_.erase(w);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (all_.empty()) {
        cv_.wait(lock);
        continue;
      }
      int64_t shortest = 1000;
      for (SocketWaiter* w : all_) shortest = std::min(shortest, w->shortest_ms.load(std::memory_order_relaxed));
      auto period = std::chrono::milliseconds(std::clamp<int64_t>(shortest / 8, 20, 1000));
      cv_.wait_for(lock, period);
      auto now = std::chrono::steady_clock::now();
      for (SocketWaiter* w : all_) w->expire_if_due(now);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<SocketWaiter*> all_;
  bool started_ = false;
};

SocketWaiter::SocketWaiter() { Watchdog::get().add(this); }

SocketWaiter::~SocketWaiter() {
  detach();
  Watchdog::get().remove(this);
}

void SocketWaiter::detach() {
  std::shared_ptr<WaitRegistry> old = std::move(reg);
  if (!old) return;
  std::lock_guard lock(old->mu);
  std::lock_guard wl(mu);
  drop_descriptor();
  old->members.erase(this);
}

bool SocketWaiter::attach(const asio::any_io_executor& ex, int socket) {
  asio::execution_context& here = asio::query(ex, asio::execution::context);
  // The usual case: the same context and socket as last time. The context
  // cannot be shutting down while it runs this caller.
  if (ctx.load(std::memory_order_acquire) == &here && fd == socket) return true;
  detach();
  if (socket < 0) return false;
  // The descriptor first: it brings up the context's reactor, so the
  // registry, made after it, shuts down before it and drops every
  // registration while the reactor still takes them.
  std::optional<asio::posix::stream_descriptor> fresh(std::in_place, ex);
  std::shared_ptr<WaitRegistry> r = asio::use_service<WaitService>(here).registry();
  std::lock_guard lock(r->mu);
  if (!r->alive) return false;
  std::lock_guard wl(mu);
  boost::system::error_code ec;
  fresh->assign(socket, ec);
  if (ec) return false;
  sd = std::move(fresh);
  fd = socket;
  r->members.insert(this);
  reg = std::move(r);
  ctx.store(&here, std::memory_order_release);
  return true;
}

struct StmtCache {
  using Entry = std::pair<std::string, MYSQL_STMT*>;
  std::list<Entry> lru;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_text;

  MYSQL_STMT* find(const std::string& sql) {
    auto it = by_text.find(sql);
    if (it == by_text.end()) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }
  void add(const std::string& sql, MYSQL_STMT* s) {
    if (lru.size() >= kStmtCacheSize) {
      auto& last = lru.back();
      by_text.erase(last.first);
      mysql_stmt_close(last.second);
      lru.pop_back();
    }
    lru.emplace_front(sql, s);
    by_text.emplace(lru.front().first, lru.begin());
  }
  // Drops (and closes) one statement after it failed.
  void drop(MYSQL_STMT* s) {
    for (auto it = lru.begin(); it != lru.end(); ++it) {
      if (it->second == s) {
        by_text.erase(it->first);
        mysql_stmt_close(s);
        lru.erase(it);
        return;
      }
    }
    mysql_stmt_close(s);
  }
  void clear() {
    for (auto& e : lru) mysql_stmt_close(e.second);
    lru.clear();
    by_text.clear();
  }
  ~StmtCache() { clear(); }
};

namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Every session runs strict (a value too long for its column is an error,
// not a silent cut) and reads a double quote as a string quote, whatever the
// server's defaults are.
constexpr const char* kSessionSetup =
    "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,"
    "NO_ENGINE_SUBSTITUTION'";

bool is_client_error(unsigned errnum) { return errnum >= 2000 && errnum < 3000; }

MysqlClientError conn_error(RawConn& c) {
  MysqlClientError e;
  e.errnum = mysql_errno(c.mysql);
  e.sqlstate = mysql_sqlstate(c.mysql);
  e.text = mysql_error(c.mysql);
  e.kind = is_client_error(e.errnum) ? MysqlClientError::Other : MysqlClientError::Server;
  if (e.kind == MysqlClientError::Other) c.broken = true;
  c.suspect = true;
  return e;
}

MysqlClientError stmt_error(RawConn& c, MYSQL_STMT* s) {
  MysqlClientError e;
  e.errnum = mysql_stmt_errno(s);
  e.sqlstate = mysql_stmt_sqlstate(s);
  e.text = mysql_stmt_error(s);
  e.kind = is_client_error(e.errnum) ? MysqlClientError::Other : MysqlClientError::Server;
  if (e.kind == MysqlClientError::Other) c.broken = true;
  c.suspect = true;
  return e;
}

MysqlClientError other_error(std::string text) {
  MysqlClientError e;
  e.kind = MysqlClientError::Other;
  e.text = std::move(text);
  return e;
}

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// A cached statement lent to one call: its stored result is freed when the
// call ends, and a statement that failed is closed rather than kept.
class Lent {
 public:
  Lent(RawConn& c, MYSQL_STMT* s) : c_(c), s_(s) {}
  Lent(Lent&& o) noexcept : c_(o.c_), s_(o.s_) { o.s_ = nullptr; }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() {
    if (!s_) return;
    if (failed_)
      c_.stmts->drop(s_);
    else
      mysql_stmt_free_result(s_);
  }
  MYSQL_STMT* get() const { return s_; }
  HalvoError fail(const std::string& info) {
    failed_ = true;
    return map_sql_error(stmt_error(c_, s_), info, c_.log_target);
  }

 private:
  RawConn& c_;
  MYSQL_STMT* s_;
  bool failed_ = false;
};

// The values of one statement as bound for the client: the arrays the bind
// points into live as long as the execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
};

// Checks the placeholders against the values and binds them.
HalvoResult<void> bind_params(RawConn& c, Lent& s, const Statement& st, ParamBinds& pb, const std::string& info) {
  if (mysql_stmt_param_count(s.get()) != st.params.size()) {
    return map_sql_error(other_error(fmt::format("statement has {} placeholders but {} values",
                                                 mysql_stmt_param_count(s.get()), st.params.size())),
                         info, c.log_target);
  }
  pb.binds.resize(st.params.size());
  pb.lengths.resize(st.params.size());
  pb.nulls.assign(st.params.size(), 0);
  for (size_t i = 0; i < st.params.size(); ++i) {
    MYSQL_BIND& b = pb.binds[i];
    std::memset(&b, 0, sizeof(b));
    const SqlValue& v = st.params[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
      pb.nulls[i] = 1;
      b.is_null = &pb.nulls[i];
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(iv);
    } else if (auto* uv = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(uv);
      b.is_unsigned = 1;
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(sv->data());
      pb.lengths[i] = sv->size();
      b.buffer_length = pb.lengths[i];
      b.length = &pb.lengths[i];
    } else {
      const auto& bytes = std::get<SqlBytes>(v).data;
      b.buffer_type = MYSQL_TYPE_BLOB;
      // An empty vector has no buffer, and the client sends a bind without a
      // buffer as NULL: an empty value must stay an empty value.
      static uint8_t empty_blob = 0;
      b.buffer = bytes.empty() ? &empty_blob : const_cast<uint8_t*>(bytes.data());
      pb.lengths[i] = bytes.size();
      b.buffer_length = pb.lengths[i];
      b.length = &pb.lengths[i];
    }
  }
  if (!pb.binds.empty() && mysql_stmt_bind_param(s.get(), pb.binds.data()) != 0) return s.fail(info);
  return {};
}

bool is_integer_type(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool is_binary_type(const MYSQL_FIELD& f) {
  // charsetnr 63 is "binary": blobs and varbinary; everything else reads as text.
  return f.charsetnr == 63 && !is_integer_type(f.type);
}

std::shared_ptr<std::vector<std::string>> column_names(const MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name);
  return names;
}

// Opens the client handle of `c` (a fresh one, or in place of a dead one).
HalvoResult<void> open_handle(RawConn& c, const MysqlConnectOptions& o, int options_site, int connect_site) {
  library_init();
  c.mysql = mysql_init(nullptr);
  if (!c.mysql) {
    return map_sql_error(other_error("out of memory"), sql_info(options_site, o.display_url()), c.log_target);
  }
  auto secs = [](std::chrono::seconds s) { return static_cast<unsigned>(std::max<int64_t>(1, s.count())); };
  unsigned timeout = secs(o.connect_timeout);
  unsigned read_timeout = secs(o.read_timeout);
  unsigned write_timeout = secs(o.write_timeout);
  c.waiter->shortest_ms.store(int64_t{1000} * std::min(read_timeout, write_timeout), std::memory_order_relaxed);
  // Off: no TLS (a loopback server needs none). Required: TLS or no
  // connection, with the server's certificate and name checked.
  my_bool tls = o.ssl == SslMode::Required ? 1 : 0;
  bool failed = mysql_optionsv(c.mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
                mysql_optionsv(c.mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout) != 0 ||
                mysql_optionsv(c.mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout) != 0 ||
                mysql_optionsv(c.mysql, MYSQL_OPT_SSL_ENFORCE, &tls) != 0 ||
                mysql_optionsv(c.mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &tls) != 0 ||
                mysql_optionsv(c.mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
                mysql_optionsv(c.mysql, MYSQL_INIT_COMMAND, kSessionSetup) != 0 ||
                // Statements run through the client's non-blocking calls,
                // driven by the caller's executor (connect, ping and close
                // still block, on a thread of their own).
                mysql_options(c.mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0;
  if (!failed && tls && !o.ssl_ca.empty()) failed = mysql_optionsv(c.mysql, MYSQL_OPT_SSL_CA, o.ssl_ca.c_str()) != 0;
  if (failed) return map_sql_error(conn_error(c), sql_info(options_site, o.display_url()), c.log_target);
  const char* db = o.database && !o.database->empty() ? o.database->c_str() : nullptr;
  if (!mysql_real_connect(c.mysql, o.host.c_str(), o.user.c_str(), o.password.c_str(), db, o.port, nullptr, 0)) {
    auto e = conn_error(c);
    e.kind = MysqlClientError::Other;
    return map_sql_error(std::move(e), sql_info(connect_site, o.display_url()), c.log_target);
  }
  c.broken = false;
  c.suspect = false;
  return {};
}

// The rows (or, with `exec`, the counts) of a plain query whose result was
// stored. Its columns read as the prepared form reads them (integers as
// integers, binary columns as bytes, the rest as text).
HalvoResult<std::vector<SqlRow>> text_result(RawConn& c, MYSQL_RES* stored, size_t limit, const std::string& info,
                                             ExecResult* exec) {
  std::vector<SqlRow> rows;
  std::unique_ptr<MYSQL_RES, ResCloser> res(stored);
  if (!res) {
    if (mysql_field_count(c.mysql) != 0) return map_sql_error(conn_error(c), info, c.log_target);
    if (exec) {
      exec->rows_affected = mysql_affected_rows(c.mysql);
      exec->last_insert_id = mysql_insert_id(c.mysql);
      if (exec->rows_affected == static_cast<uint64_t>(-1)) exec->rows_affected = 0;
    }
    return rows;
  }
  if (exec) {
    exec->rows_affected = mysql_affected_rows(c.mysql);
    if (exec->rows_affected == static_cast<uint64_t>(-1)) exec->rows_affected = 0;
    return rows;
  }
  unsigned ncols = mysql_num_fields(res.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  auto names = column_names(fields, ncols);
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<SqlValue> values(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (!r[i]) continue;
      std::string_view text(r[i], lengths[i]);
      if (is_integer_type(fields[i].type)) {
        if (fields[i].flags & UNSIGNED_FLAG) {
          uint64_t v = 0;
          std::from_chars(text.data(), text.data() + text.size(), v);
          values[i] = v;
        } else {
          int64_t v = 0;
          std::from_chars(text.data(), text.data() + text.size(), v);
          values[i] = v;
        }
      } else if (is_binary_type(fields[i])) {
        values[i] = SqlBytes{std::vector<uint8_t>(text.begin(), text.end())};
      } else {
        values[i] = std::string(text);
      }
    }
    rows.emplace_back(names, std::move(values));
    if (limit != 0 && rows.size() >= limit) break;
  }
  return rows;
}

// The rows of an executed statement whose result was stored (`meta` is its
// result metadata).
HalvoResult<std::vector<SqlRow>> stmt_rows(Lent& s, MYSQL_RES* meta, size_t limit, const std::string& info) {
  std::vector<SqlRow> rows;
  unsigned ncols = mysql_stmt_field_count(s.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto names = column_names(fields, ncols);
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols), errors(ncols);
  std::vector<uint64_t> ints(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(b));
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
    if (is_integer_type(fields[i].type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
    } else {
      // Length first (truncated fetch), the bytes with fetch_column below.
      b.buffer_type = is_binary_type(fields[i]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = nullptr;
      b.buffer_length = 0;
    }
  }
  if (mysql_stmt_bind_result(s.get(), binds.data()) != 0) return s.fail(info);
  for (;;) {
    int rc = mysql_stmt_fetch(s.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return s.fail(info);
    std::vector<SqlValue> values(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) continue;
      if (is_integer_type(fields[i].type)) {
        if (binds[i].is_unsigned)
          values[i] = ints[i];
        else
          values[i] = static_cast<int64_t>(ints[i]);
        continue;
      }
      std::string buf(lengths[i], '\0');
      if (lengths[i] > 0) {
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof(one));
        unsigned long got = 0;
        one.buffer_type = binds[i].buffer_type;
        one.buffer = buf.data();
        one.buffer_length = lengths[i];
        one.length = &got;
        if (mysql_stmt_fetch_column(s.get(), &one, i, 0) != 0) return s.fail(info);
      }
      if (binds[i].buffer_type == MYSQL_TYPE_BLOB)
        values[i] = SqlBytes{std::vector<uint8_t>(buf.begin(), buf.end())};
      else
        values[i] = std::move(buf);
    }
    rows.emplace_back(names, std::move(values));
    if (limit != 0 && rows.size() >= limit) break;
  }
  return rows;
}

// ---- statements driven by the caller's executor --------------------------------
//
// A client call started with its _start form runs until it would wait on the
// socket; it then says what it waits for (readable, writable, a time-out in
// ms), the caller's executor waits for that without a thread, and the _cont
// form carries the call on. The read and write time-outs of the connection
// hold as they do for the blocking calls: the client asks for them with each
// wait and fails the call when one passes.

// The quick wait. A short statement on a near server is answered within some
// tens of microseconds, and handing that wait to the reactor costs more than
// the wait: the descriptor is armed again, the reactor's thread wakes, and
// the scheduler wakes one more thread to run the reactor while this one runs
// the rest of the statement. So a read wait first looks at the socket from
// its own thread for a short while and takes a fast answer in place. It does
// so only while no more connections wait than the executor runs threads:
// past that, those threads have answers to serve already, and one held on
// its own socket would keep them waiting.
constexpr std::chrono::microseconds kQuickWait{100};

// Connections in a wait now, in the whole process; counted for the life of a
// wait_io, so it holds over the reactor's wait too.
std::atomic<unsigned> waits_now{0};

class WaitCount {
 public:
  WaitCount() : now_(waits_now.fetch_add(1, std::memory_order_relaxed) + 1) {}
  ~WaitCount() { waits_now.fetch_sub(1, std::memory_order_relaxed); }
  WaitCount(const WaitCount&) = delete;
  WaitCount& operator=(const WaitCount&) = delete;
  // This wait included.
  unsigned now() const { return now_; }

 private:
  unsigned now_;
};

unsigned quick_wait_limit() {
  static const unsigned limit = tolm_asio::executor_threads();
  return limit;
}

// Waits for what a suspended call asked for: the MYSQL_WAIT_* that happened.
asio::awaitable<int> wait_io(RawConn& c, int status) {
  const int on_socket = (status & MYSQL_WAIT_WRITE)  ? MYSQL_WAIT_WRITE
                        : (status & MYSQL_WAIT_READ) ? MYSQL_WAIT_READ
                                                     : MYSQL_WAIT_EXCEPT;
  const auto what = on_socket == MYSQL_WAIT_WRITE  ? asio::posix::descriptor_base::wait_write
                    : on_socket == MYSQL_WAIT_READ ? asio::posix::descriptor_base::wait_read
                                                   : asio::posix::descriptor_base::wait_error;
  const WaitCount waiting;
  if (on_socket == MYSQL_WAIT_READ && waiting.now() <= quick_wait_limit() &&
      readable_soon(static_cast<int>(mysql_get_socket(c.mysql)), kQuickWait)) {
    co_return on_socket;
  }
  auto ex = co_await asio::this_coro::executor;
  SocketWaiter& w = *c.waiter;
  // Not a socket to wait on: the call goes on and meets the fault itself.
  if (!w.attach(ex, static_cast<int>(mysql_get_socket(c.mysql)))) co_return on_socket;
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (status & MYSQL_WAIT_TIMEOUT) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(c.mysql));
  }
  SocketWaiter* wp = &w;
  auto start = [wp, what, deadline](auto handler) {
    std::lock_guard lock(wp->mu);
    wp->waiting = true;
    wp->expired = false;
    wp->deadline = deadline;
    wp->sd->async_wait(what, std::move(handler));
  };
  // Left set when the caller goes away in the middle: the connection is then
  // closed, not handed out again half way through a statement.
  c.in_call = true;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  const Token token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<const Token&, void(boost::system::error_code)>(std::move(start), token);
  c.in_call = false;
  bool expired = false;
  {
    std::lock_guard lock(w.mu);
    w.waiting = false;
    expired = w.expired;
    w.expired = false;
  }
  co_return expired ? MYSQL_WAIT_TIMEOUT : on_socket;
}

// mysql_real_query to its end: 0, or nonzero after a failure.
asio::awaitable<int> async_real_query(RawConn& c, const char* sql, size_t len) {
  int err = 0;
  int status = mysql_real_query_start(&err, c.mysql, sql, len);
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_real_query_cont(&err, c.mysql, got);
  }
  co_return err;
}

asio::awaitable<MYSQL_RES*> async_store_result(RawConn& c) {
  MYSQL_RES* res = nullptr;
  int status = mysql_store_result_start(&res, c.mysql);
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_store_result_cont(&res, c.mysql, got);
  }
  co_return res;
}

asio::awaitable<int> async_stmt_prepare(RawConn& c, MYSQL_STMT* s, const std::string& sql) {
  int err = 0;
  int status = mysql_stmt_prepare_start(&err, s, sql.data(), sql.size());
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_stmt_prepare_cont(&err, s, got);
  }
  co_return err;
}

asio::awaitable<int> async_stmt_execute(RawConn& c, MYSQL_STMT* s) {
  int err = 0;
  int status = mysql_stmt_execute_start(&err, s);
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_stmt_execute_cont(&err, s, got);
  }
  co_return err;
}

asio::awaitable<int> async_stmt_store_result(RawConn& c, MYSQL_STMT* s) {
  int err = 0;
  int status = mysql_stmt_store_result_start(&err, s);
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_stmt_store_result_cont(&err, s, got);
  }
  co_return err;
}

// A statement without values as a plain query: one round trip, no prepare.
asio::awaitable<HalvoResult<std::vector<SqlRow>>> async_text_query(RawConn& c, const Statement& st, size_t limit,
                                                                    const std::string& info, ExecResult* exec) {
  const int failed = co_await async_real_query(c, st.sql.data(), st.sql.size());
  if (failed != 0) co_return map_sql_error(conn_error(c), info, c.log_target);
  MYSQL_RES* stored = co_await async_store_result(c);
  co_return text_result(c, stored, limit, info, exec);
}

// Prepares a statement (or takes it from the connection's cache) and runs it
// with its values bound. The binds live in `pb` until the call ends.
asio::awaitable<HalvoResult<Lent>> async_run_prepared(RawConn& c, const Statement& st, ParamBinds& pb,
                                                      const std::string& info) {
  MYSQL_STMT* cached = c.stmts->find(st.sql);
  if (!cached) {
    MYSQL_STMT* fresh = mysql_stmt_init(c.mysql);
    if (!fresh) co_return map_sql_error(conn_error(c), info, c.log_target);
    const int failed = co_await async_stmt_prepare(c, fresh, st.sql);
    if (failed != 0) {
      auto e = map_sql_error(stmt_error(c, fresh), info, c.log_target);
      mysql_stmt_close(fresh);
      co_return e;
    }
    c.stmts->add(st.sql, fresh);
    cached = fresh;
  }
  Lent s(c, cached);
  auto bound = bind_params(c, s, st, pb, info);
  if (!bound.ok()) co_return std::move(bound).error();
  const int failed = co_await async_stmt_execute(c, s.get());
  if (failed != 0) co_return s.fail(info);
  co_return std::move(s);
}

}  // namespace

bool readable_soon(int fd, std::chrono::microseconds bound) {
  if (fd < 0) return false;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Readable, hung up or failed: in every case the client's next read
    // meets it at once (a poll that failed meets nothing worse than a read
    // that would block, and waits again).
    if (::poll(&p, 1, 0) != 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The server's thread, woken by the statement just sent, is often
    // queued on this very core: let it run and answer.
    sched_yield();
  }
}

RawConn::RawConn() : stmts(std::make_unique<StmtCache>()), waiter(std::make_unique<SocketWaiter>()) {}

RawConn::~RawConn() {
  // Off the reactor before the socket closes; statements before their
  // connection.
  waiter.reset();
  stmts.reset();
  if (mysql) mysql_close(mysql);
}

HalvoResult<std::unique_ptr<RawConn>> raw_connect(const MysqlConnectOptions& o, int options_site, int connect_site,
                                                  std::string_view log_target) {
  auto c = std::make_unique<RawConn>();
  c->log_target = log_target;
  HALVO_CHECK(open_handle(*c, o, options_site, connect_site));
  return c;
}

asio::awaitable<HalvoResult<ExecResult>> async_execute(RawConn& c, const Statement& st, const std::string& info) {
  ExecResult r;
  if (st.params.empty()) {
    HALVO_CO_CHECK(co_await async_text_query(c, st, 0, info, &r));
    co_return r;
  }
  ParamBinds pb;
  HALVO_CO_TRY(Lent s, co_await async_run_prepared(c, st, pb, info));
  r.rows_affected = mysql_stmt_affected_rows(s.get());
  r.last_insert_id = mysql_stmt_insert_id(s.get());
  if (r.rows_affected == static_cast<uint64_t>(-1)) r.rows_affected = 0;
  // A statement that returns rows anyway: drain them so the connection stays usable.
  if (mysql_stmt_field_count(s.get()) > 0) {
    const int failed = co_await async_stmt_store_result(c, s.get());
    if (failed != 0) co_return s.fail(info);
  }
  co_return r;
}

asio::awaitable<HalvoResult<std::vector<SqlRow>>> async_query(RawConn& c, const Statement& st, size_t limit,
                                                               const std::string& info) {
  if (st.params.empty()) co_return co_await async_text_query(c, st, limit, info, nullptr);
  ParamBinds pb;
  HALVO_CO_TRY(Lent s, co_await async_run_prepared(c, st, pb, info));
  unsigned ncols = mysql_stmt_field_count(s.get());
  if (ncols == 0) co_return std::vector<SqlRow>{};
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(s.get()));
  if (!meta) co_return s.fail(info);
  const int failed = co_await async_stmt_store_result(c, s.get());
  if (failed != 0) co_return s.fail(info);
  co_return stmt_rows(s, meta.get(), limit, info);
}

asio::awaitable<HalvoResult<void>> async_simple(RawConn& c, const char* sql, const std::string& info) {
  const int failed = co_await async_real_query(c, sql, std::strlen(sql));
  if (failed != 0) co_return map_sql_error(conn_error(c), info, c.log_target);
  co_return tolm_base::halvo_ok();
}

HalvoResult<void> raw_simple(RawConn& c, const char* sql, const std::string& info) {
  if (mysql_real_query(c.mysql, sql, std::strlen(sql)) != 0) return map_sql_error(conn_error(c), info, c.log_target);
  return {};
}

asio::awaitable<bool> async_ping(RawConn& c) {
  int err = 0;
  int status = mysql_ping_start(&err, c.mysql);
  while (status != 0) {
    const int got = co_await wait_io(c, status);
    status = mysql_ping_cont(&err, c.mysql, got);
  }
  if (err != 0) {
    c.broken = true;
    co_return false;
  }
  c.suspect = false;
  co_return true;
}

namespace {

// True when the server has closed its end (a restart, a KILL) or sent
// something unasked: an idle connection has nothing to read. No round trip.
bool peer_spoke(RawConn& c) {
  int fd = static_cast<int>(mysql_get_socket(c.mysql));
  if (fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

HalvoResult<void> raw_reopen(RawConn& c) {
  if (!c.reopen_options) {
    return map_sql_error(other_error("connection lost"), sql_info(site::kGetConn, "connection"), c.log_target);
  }
  // The old handle and its statements go; a new one takes its place.
  c.waiter->detach();
  c.stmts->clear();
  mysql_close(c.mysql);
  c.mysql = nullptr;
  c.created = std::chrono::steady_clock::now();
  const MysqlConnectOptions& o = *c.reopen_options;
  return open_handle(c, o, site::kGetConn, site::kGetConn);
}

bool raw_check_needed(RawConn& c) {
  c.first_call = c.handed_out;
  c.handed_out = false;
  if (c.peek_before_use) {
    c.peek_before_use = false;
    if (!c.check_before_use && peer_spoke(c)) c.check_before_use = true;
  }
  return c.check_before_use;
}

size_t raw_cached_statements(const RawConn& c) { return c.stmts ? c.stmts->lru.size() : 0; }

}  // namespace tolm_sql::detail
