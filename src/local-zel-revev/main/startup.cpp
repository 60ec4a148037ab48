#include "local_zel_revev/main/startup.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "chunk_cache/chunk_manager.h"
#include "chunk_cache/local_chunk_cache.h"
#include "local_zel_revev/main/daemon_clock.h"
#include "local_zel_revev/main/root_lock.h"
#include "local_zel_revev/revev_config/revev_config.h"
#include "tolm_asio/blocking.h"
#include "tolm_asio/fd_limit.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/service.h"
#include "tolm_mini/stack/shared_stack.h"
#include "tolm_util/util/path_util.h"
#include "zel_revev/http_cache/http_cache.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/local_tolm_client/local_tolm_client.h"
#include "zel_revev/local_tolm_stack_file_downloader/local_tolm_stack_file_downloader.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_revev/revev/on_challenge.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_base/zel/actions.h"
#include "zel_rivo_revev/meta_store/meta_store.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"
#include "zel_rivo_revev/zel/zel_chain.h"
#include "zel_rivo_base/zel/signature_provider.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_base/zel/zel_rpc.h"

namespace local_zel_revev::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using revev_config::RevevConfig;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using zel_revev::db_helper::DbConfig;
using zel_revev::db_helper::RevevSqlPool;

struct StopHandle::State {
  std::mutex mu;
  bool requested = false;
  std::shared_ptr<tolm_asio::HttpServer> server;
  uint64_t next_waiter = 0;
  std::map<uint64_t, std::function<void()>> waiters;
};

StopHandle::StopHandle() : state_(std::make_shared<State>()) {}

void StopHandle::stop() {
  std::shared_ptr<tolm_asio::HttpServer> server;
  std::map<uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mu);
    state_->requested = true;
    server = state_->server;
    waiters.swap(state_->waiters);
  }
  if (server) server->stop();
  for (auto& [id, f] : waiters) f();
}

uint64_t StopHandle::on_stop(std::function<void()> f) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->requested) {
      const uint64_t id = ++state_->next_waiter;
      state_->waiters.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void StopHandle::forget(uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->waiters.erase(id);
}

bool StopHandle::stop_requested() const {
  std::lock_guard lock(state_->mu);
  return state_->requested;
}

namespace {

// "host:port" of a database section, for messages: never the password.
std::string server_text(const DbConfig& db) {
  auto o = db.server_options();
  if (!o.ok()) return db.host;
  return fmt::format("{}:{}", o->host, o->port);
}

// Re-words a step's error so that it says where to look; code kept.
HalvoError step_error(const HalvoError& e, std::string text) {
  return HalvoError(e.code(), std::move(text) + ": " + e.msg());
}

asio::awaitable<void> sweep_crash_leftovers(std::shared_ptr<chunk_cache::LocalChunkCache> cache) {
  auto r = co_await cache->sweep_stale_temporaries();
  if (r.ok()) {
    TOLM_INFO(kTarget, "chunk cache: leftovers of interrupted writes swept; the directories hold {} bytes", *r);
  } else {
    TOLM_WARN(kTarget, "chunk cache: the sweep of interrupted writes failed: {}", r.error().to_string());
  }
}

// A step of the start-up raced against the stop: its result, or none when
// the stop was asked for first. The step runs as a task of its own on the
// daemon's executor (what it spawns runs there too); one left behind is not
// cancelled, it ends on its own with what it holds, or with the process.
template <class R>
asio::awaitable<std::optional<R>> unless_stopped(StopHandle stop, asio::awaitable<R> step) {
  auto ex = co_await asio::this_coro::executor;
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
  // Room for both reports: neither sender waits, and the loser's is
  // dropped with the channel.
  auto chan = std::make_shared<Chan>(ex, 2);
  asio::co_spawn(ex, std::move(step), [chan](std::exception_ptr e, R r) {
    if (e) r = R(HalvoError(HalvoErrorCode::Unknown, "a start-up step threw an exception"));
    (void)chan->try_send(boost::system::error_code{}, std::optional<R>(std::move(r)));
  });
  const uint64_t waiter = stop.on_stop([weak = std::weak_ptr<Chan>(chan)] {
    if (auto c = weak.lock()) (void)c->try_send(boost::system::error_code{}, std::optional<R>());
  });
  auto [ec, got] = co_await chan->async_receive(asio::as_tuple(asio::use_awaitable));
  stop.forget(waiter);
  if (ec || !got) co_return std::nullopt;
  co_return std::move(got);
}

// Every `every`, once `done` is not set: one line saying how long the
// database step has waited for its server. Runs on its timer's strand.
asio::awaitable<void> note_database_wait(std::shared_ptr<asio::steady_timer> timer,
                                         std::shared_ptr<std::atomic<bool>> done, std::string server,
                                         std::chrono::milliseconds every) {
  const auto began = std::chrono::steady_clock::now();
  const auto limit = zel_revev::db_helper::MysqlConnectOptions{}.connect_timeout;
  for (;;) {
    timer->expires_after(every);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || done->load()) co_return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    TOLM_WARN(kTarget, "start-up: still waiting for {}: {} s of the connect's {} s", server, waited.count(),
              limit.count());
  }
}

// A step that connects to a database server, with a line naming the server
// (never the password) when it starts and one every `every` while it waits:
// a server that takes the connection and never answers holds the step up to
// the connect's limit, 300 s, which would otherwise pass without a word.
template <class R>
asio::awaitable<R> noting_database_wait(asio::awaitable<R> step, std::string server, std::string what,
                                        std::chrono::milliseconds every) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto done = std::make_shared<std::atomic<bool>>(false);
  TOLM_INFO(kTarget, "start-up: connecting to {} to {} (the connect gives up after {} s)", server, what,
            zel_revev::db_helper::MysqlConnectOptions{}.connect_timeout.count());
  asio::co_spawn(strand, note_database_wait(timer, done, server, every), asio::detached);
  R r = co_await std::move(step);
  done->store(true);
  // On the timer's strand: the note is not touched from two threads at once.
  asio::post(strand, [timer] { timer->cancel(); });
  co_return r;
}

// For each chunk folder that was missing at start, the chunks the database
// lists whose recorded place is that folder: stored there, absent now.
asio::awaitable<HalvoResult<std::vector<size_t>>> chunks_of_missing_folders(
    std::shared_ptr<chunk_cache::LocalChunkCache> cache, std::shared_ptr<zel_revev::mysql_store::MysqlStore> store) {
  const auto& missing = cache->missing_at_open();
  std::vector<size_t> counts(missing.size(), 0);
  std::string after;
  for (;;) {
    HALVO_CO_TRY(auto page, co_await store->merkle_chunks_page(after, 4096));
    if (page.chunks.empty()) break;
    for (const auto& id : page.chunks) {
      const auto place = cache->recorded_place(id);
      for (size_t i = 0; place && i < missing.size(); ++i)
        if (*place == missing[i]) ++counts[i];
    }
    after = std::move(page.last_key);
  }
  co_return counts;
}

// A step of an object's own, holding the object: one that a stop leaves
// behind outlives the start-up's locals.
template <class R, class Owner>
asio::awaitable<R> step_holding(std::shared_ptr<Owner> owner, asio::awaitable<R> step) {
  (void)owner;
  co_return co_await std::move(step);
}

// The miner's long-running tasks: each started detached, counted until it
// returns.
class LoopGroup : public std::enable_shared_from_this<LoopGroup> {
 public:
  template <class MakeLoop>
  void spawn(asio::any_io_executor ex, std::string name, MakeLoop make_loop) {
    running_.fetch_add(1);
    auto self = shared_from_this();
    auto run = [self, name, make_loop]() -> asio::awaitable<void> {
      co_await make_loop();
      self->running_.fetch_sub(1);
      TOLM_INFO(kTarget, "{} loop ended", name);
    };
    asio::co_spawn(ex, std::move(run), asio::detached);
  }
  // The number of loops still running after at most `limit`.
  asio::awaitable<size_t> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (running_.load() > 0 && std::chrono::steady_clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return static_cast<size_t>(running_.load());
  }

 private:
  std::atomic<int> running_{0};
};

// What a stop or a failed step ends of what the start-up built: the object
// stack closed, the miner and the clock of its loops stopped. A stop ends
// them here and then waits (bounded) for the loops; after a failed step the
// destructor ends them, and the process ends.
class StartupTeardown {
 public:
  StartupTeardown() = default;
  StartupTeardown(const StartupTeardown&) = delete;
  StartupTeardown& operator=(const StartupTeardown&) = delete;
  ~StartupTeardown() { end(); }

  void end() {
    if (stack) std::exchange(stack, nullptr)->close();
    if (miner) miner->stop();
    if (clock) clock->stop();
  }
  asio::awaitable<void> stop(std::chrono::milliseconds loop_wait) {
    end();
    const size_t busy = co_await loops->wait(loop_wait);
    if (busy == 0) {
      TOLM_INFO(kTarget, "stopped: the miner's loops ended");
    } else {
      TOLM_WARN(kTarget, "stopped: {} of the miner's loops still busy after {} ms; they end with the process", busy,
                loop_wait.count());
    }
  }

  std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack;
  std::shared_ptr<zel_rivo_revev::revev_challenge::RivoRevev> miner;
  std::shared_ptr<DaemonClock> clock;
  std::shared_ptr<LoopGroup> loops = std::make_shared<LoopGroup>();
};

// The end of a start-up whose stop came while `step` was under way.
asio::awaitable<HalvoResult<void>> stopped_during_startup(StartupTeardown& teardown, std::string step,
                                                         std::chrono::milliseconds loop_wait) {
  TOLM_INFO(kTarget, "stopped during the start-up, while {}", step);
  co_await teardown.stop(loop_wait);
  co_return tolm_base::halvo_ok();
}

}  // namespace

fs::path daemon_root(const StartupOptions& options) {
  return options.stack_root.empty() ? tolm_util::util::get_tolm_root() : options.stack_root;
}

asio::awaitable<HalvoResult<void>> run_daemon(StartupOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // One daemon per root, before the database or a chunk folder is touched:
  // a second one would create tables, sweep the folders and write their
  // layouts under the first one's feet.
  std::shared_ptr<RootLock> root_lock = options.root_lock;
  if (!root_lock) {
    auto taken = RootLock::take(daemon_root(options));
    if (!taken.ok()) co_return step_error(taken.error(), "start-up stopped");
    root_lock = std::move(*taken);
  }
  // Whatever ends the start-up from here ends what it built so far; a stop
  // asked for while a step waits leaves that step.
  StartupTeardown teardown;
  const StopHandle stop = options.stop;
  auto stopped = [&](std::string step) {
    return stopped_during_startup(teardown, std::move(step), options.loop_stop_wait);
  };
  // Every client connection, chunk file and database connection takes a
  // descriptor: run with what the system allows, and size the HTTP
  // connection cap under it.
  const uint64_t nofile = tolm_asio::raise_open_file_limit();
  TOLM_INFO(kTarget, "start-up: open-file limit {}", nofile);

  // Configuration. A missing file is replaced by the template, which then
  // fails for want of chunk_path_list: the operator fills it in.
  fs::path conf_path = options.config_path.empty()
                           ? tolm_util::util::get_app_data_dir(revev_config::kAppDataName) / "conf.toml"
                           : options.config_path;
  auto load = [conf_path] { return RevevConfig::load_from(conf_path); };
  auto loading = co_await unless_stopped(stop, tolm_asio::run_blocking(std::move(load)));
  if (!loading) co_return co_await stopped("reading the configuration");
  auto loaded = std::move(*loading);
  if (!loaded.ok()) {
    co_return step_error(loaded.error(),
                         fmt::format("start-up stopped: the configuration file {} cannot be used (a template is "
                                     "written there when there is none); fill it in and start again",
                                     conf_path.string()));
  }
  const RevevConfig cfg = std::move(*loaded);
  TOLM_INFO(kTarget, "start-up: configuration read from {}", conf_path.string());
  // A misspelt key leaves its setting at the default: say so, and go on.
  for (const auto& k : cfg.unknown_keys) {
    TOLM_WARN(kTarget, "start-up: {} line {}: unknown key `{}` is ignored (misspelt? a setting it was meant for "
              "keeps its default)",
              conf_path.string(), k.line, k.key);
  }

  // The miner's database, then its pools.
  auto db = std::make_shared<const DbConfig>(cfg.db);
  auto server_of = [](std::string_view section, const DbConfig& c) {
    return fmt::format("the MySQL server of [{}] at {} (user {})", section, server_text(c), c.username);
  };
  auto creating = co_await unless_stopped(
      stop, noting_database_wait(step_holding(db, db->create_database()), server_of("db", cfg.db),
                                 "create database " + cfg.db.db_name, options.database_wait_note));
  if (!creating) co_return co_await stopped("creating the database");
  if (!creating->ok()) {
    co_return step_error(creating->error(), fmt::format("start-up stopped: the MySQL server of [db] at {} (user {}) "
                                                        "cannot be used to create database {}",
                                                        server_text(cfg.db), cfg.db.username, cfg.db.db_name));
  }
  TOLM_INFO(kTarget, "start-up: database {} ready on {}", cfg.db.db_name, server_text(cfg.db));
  auto opening = co_await unless_stopped(
      stop, noting_database_wait(step_holding(db, db->open_pool()), server_of("db", cfg.db),
                                 "open the pool of database " + cfg.db.db_name, options.database_wait_note));
  if (!opening) co_return co_await stopped("opening the [db] pool");
  auto main_pool = std::move(*opening);
  if (!main_pool.ok()) {
    co_return step_error(main_pool.error(), fmt::format("start-up stopped: the [db] pool of {} on {} cannot be opened",
                                                        cfg.db.db_name, server_text(cfg.db)));
  }
  std::optional<RevevSqlPool> second_pool;
  if (cfg.mycat) {
    auto mycat = std::make_shared<const DbConfig>(*cfg.mycat);
    auto opening_second = co_await unless_stopped(
        stop, noting_database_wait(step_holding(mycat, mycat->open_pool()), server_of("mycat", *cfg.mycat),
                                   "open the pool of database " + cfg.mycat->db_name, options.database_wait_note));
    if (!opening_second) co_return co_await stopped("opening the [mycat] pool");
    auto p = std::move(*opening_second);
    if (!p.ok()) {
      co_return step_error(p.error(), fmt::format("start-up stopped: the [mycat] pool of {} on {} cannot be opened",
                                                  cfg.mycat->db_name, server_text(*cfg.mycat)));
    }
    second_pool = std::move(*p);
  }
  TOLM_INFO(kTarget, "start-up: pools open ([db]{})", cfg.mycat ? " and [mycat]" : "");

  // The chunk cache, and in the background the sweep of what interrupted
  // writes left behind.
  std::vector<chunk_cache::local_chunk_cache::CachePathConfig> paths;
  for (const auto& p : cfg.chunk_path_list) {
    auto c = chunk_cache::local_chunk_cache::cache_path_from_config(p.path, p.weight);
    if (!c.ok()) co_return step_error(c.error(), "start-up stopped: chunk_path_list of " + conf_path.string());
    paths.push_back(std::move(*c));
  }
  std::string cache_name = "default";
  auto caching =
      co_await unless_stopped(stop, chunk_cache::LocalChunkCache::create(std::move(cache_name), std::move(paths)));
  if (!caching) co_return co_await stopped("opening the chunk cache");
  auto cache = std::move(*caching);
  if (!cache.ok()) co_return step_error(cache.error(), "start-up stopped: the chunk cache cannot be opened");
  auto manager = std::make_shared<chunk_cache::ChunkCacheManager>();
  manager->set_cache(*cache);
  std::shared_ptr<zel_revev::local_store::LocalStore> local_store =
      std::make_shared<zel_revev::local_store::RevevLocalStore>(manager);
  TOLM_INFO(kTarget, "start-up: chunk cache open over {} directories", cfg.chunk_path_list.size());
  asio::co_spawn(ex, sweep_crash_leftovers(*cache), asio::detached);

  // The storage-guarantee service: without its owner there is no DEC app
  // id, so no challenge could be taken.
  if (!cfg.zel.rivo_service_owner) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("start-up stopped: `zel.rivo_service_owner` is missing in {}: without the "
                                     "storage-guarantee service's owner the challenge handler cannot be registered; "
                                     "set it to the service owner's object id and start again",
                                     conf_path.string()));
  }
  const auto service_id = tolm_rivo_client::RivoService(*cfg.zel.rivo_service_owner).dec_id();
  TOLM_INFO(kTarget, "start-up: storage-guarantee service {}", service_id.to_string());

  // The miner store: its tables, then the local device id.
  // The object stack's tables share the miner's pool.
  const tolm_sql::PoolHandle stack_pool = *main_pool;
  auto storing = co_await unless_stopped(
      stop, zel_revev::mysql_store::MysqlStore::create(std::move(*main_pool), std::move(second_pool)));
  if (!storing) co_return co_await stopped("creating the miner's tables");
  auto store = std::move(*storing);
  if (!store.ok()) co_return step_error(store.error(), "start-up stopped: the miner's tables cannot be created");
  TOLM_INFO(kTarget, "start-up: miner store ready");

  // A chunk folder missing at start (its disk not mounted) was made again,
  // empty, as the chunk cache makes every folder it lacks; the daemon then
  // runs without what it held, which must not pass without a word.
  if (!(*cache)->missing_at_open().empty()) {
    auto counting = co_await unless_stopped(stop, chunks_of_missing_folders(*cache, *store));
    if (!counting) co_return co_await stopped("looking for the chunks of a missing chunk folder");
    if (!counting->ok()) {
      co_return step_error(counting->error(), "start-up stopped: the chunks of the miner's database cannot be listed");
    }
    const auto& missing = (*cache)->missing_at_open();
    for (size_t i = 0; i < missing.size(); ++i) {
      if ((**counting)[i] == 0) continue;
      TOLM_ERROR(kTarget, "start-up: chunk folder {} of chunk_path_list was missing at start: {} is made anew, "
                 "empty, and the {} chunks the database lists in it are absent (is its disk mounted?)",
                 missing[i].parent_path().string(), missing[i].string(), (**counting)[i]);
    }
  }

  // The object stack of the object network, over the chunk store that
  // indexes what it fetches.
  auto chunk_cache = std::make_shared<zel_revev::revev_chunk_cache::RevevChunkCache>(local_store, *store);
  const bool own_root = !options.stack_root.empty();
  const fs::path root = daemon_root(options);
  const fs::path gateway = root / "etc" / "gateway" / "gateway.toml";
  auto param = tolm_mini::stack::SharedTolmStackParam::new_param(service_id, stack_pool, chunk_cache);
  if (options.adjust_stack) options.adjust_stack(param);
  std::optional<fs::path> load_root;
  if (own_root) load_root = root;
  // The open runs as a task of its own; the start-up waits for it.
  auto stack_load = tolm_mini::stack::SharedTolmStack::load(std::move(param), std::move(load_root));
  auto stacking = co_await unless_stopped(stop, std::move(stack_load));
  if (!stacking) co_return co_await stopped("opening the object stack");
  auto opened = std::move(*stacking);
  if (!opened.ok()) {
    co_return step_error(opened.error(),
                         "start-up stopped: the object stack of " + gateway.string() + " cannot be opened");
  }
  std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack = *opened;
  teardown.stack = stack;
  TOLM_INFO(kTarget, "start-up: object stack open (device {}, from {})", stack->local_device_id().to_string(),
            gateway.string());

  // The store learns the local device before any of its connections opens.
  (*store)->set_stack_handle(stack->handle_id());
  TOLM_INFO(kTarget, "start-up: local device {}", stack->handle_id().to_string());
  auto tolm_client =
      std::make_shared<zel_revev::local_tolm_client::LocalTolmClient>(stack->non_service(), stack->util());

  // The chain client with the miner's key.
  auto provider = zel_rivo_base::zel::SignatureProvider::create({cfg.zel.zel_key});
  if (!provider.ok()) co_return step_error(provider.error(), "start-up stopped: `zel.zel_key` of " + conf_path.string());
  tolm_asio::HttpClientOptions chain_http;
  // The tracker's calls go with the chain's options: a private CA serves both.
  chain_http.ca_file = cfg.zel.ca_file;
  if (options.chain_call_limit) chain_http.timeout = *options.chain_call_limit;
  auto rpc = std::make_shared<const zel_rivo_base::zel::ZelRpc>(cfg.zel.zel_server, chain_http);
  auto api = std::make_shared<zel_rivo_base::zel::ZelApi>(rpc, cfg.zel.zel_account, std::move(*provider));
  auto chain = std::make_shared<zel_rivo_base::zel::ZelClient>(api, cfg.zel.zel_tracker_server);
  TOLM_INFO(kTarget, "start-up: chain client for {} at {}", cfg.zel.zel_account, cfg.zel.zel_server);

  // The chain-side duties, with their challenge check running from here on.
  auto clock = std::make_shared<DaemonClock>();
  teardown.clock = clock;
  auto loops = teardown.loops;
  auto meta_store = zel_rivo_revev::meta_store::mysql_meta_store(*store);
  zel_rivo_revev::zel::ZelChainStores chain_stores{meta_store, local_store, cfg.zel.check_interval(), clock};
  auto zel_chain = std::make_shared<zel_rivo_revev::zel::ZelChain>(chain, tolm_client, std::move(chain_stores));
  loops->spawn(ex, "chain challenge check", [zel_chain]() {
    return zel_rivo_revev::zel::ZelChain::check_challenge_loop(zel_chain);
  });
  TOLM_INFO(kTarget, "start-up: chain challenge check every {} s", cfg.zel.check_interval());

  // The miner's address on the chain: the owner of the local device.
  const auto& device_owner = stack->local_device().desc.owner;
  if (!device_owner) {
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("start-up stopped: the local device {} names no owner, so no address can be "
                                     "published for the miner",
                                     stack->handle_id().to_string()));
  }
  std::optional<std::string> domain;
  if (!cfg.zel.http_domain.empty()) domain = cfg.zel.http_domain;
  auto info = zel_rivo_base::zel::miner_tolm_info(device_owner->to_string(), domain, service_id.to_string());
  auto publishing = co_await unless_stopped(stop, step_holding(chain, chain->register_tolm_addr(std::move(info))));
  if (!publishing) co_return co_await stopped("publishing the miner's address on the chain");
  auto published = std::move(*publishing);
  if (!published.ok()) {
    co_return step_error(published.error(), fmt::format("start-up stopped: the miner's address cannot be published "
                                                        "on the chain at {}",
                                                        cfg.zel.zel_server));
  }
  TOLM_INFO(kTarget, "start-up: address {} published for {}", device_owner->to_string(), cfg.zel.zel_account);

  // The miner, its statistics and its loops.
  zel_rivo_revev::revev_challenge::RivoRevevParts parts;
  parts.tolm_client = tolm_client;
  parts.meta_store = meta_store;
  parts.local_store = local_store;
  parts.chain = zel_chain;
  parts.downloader =
      std::make_shared<zel_revev::local_tolm_stack_file_downloader::LocalTolmStackFileDownloader>(stack, service_id);
  parts.clock = clock;
  parts.service = std::make_shared<const tolm_rivo_client::RivoService>(*cfg.zel.rivo_service_owner);
  auto creating_miner =
      co_await unless_stopped(stop, zel_rivo_revev::revev_challenge::RivoRevev::create(std::move(parts)));
  if (!creating_miner) co_return co_await stopped("setting up the miner");
  auto revev = std::move(*creating_miner);
  if (!revev.ok()) co_return step_error(revev.error(), "start-up stopped: the miner cannot be set up");
  using zel_rivo_revev::revev_challenge::RivoRevev;
  auto miner = *revev;
  teardown.miner = miner;
  loops->spawn(ex, "chunk sync", [miner]() { return RivoRevev::sync_chunk_data_loop(miner); });
  loops->spawn(ex, "proof upload", [miner]() { return RivoRevev::proof_chunk_data_loop(miner); });
  loops->spawn(ex, "order check", [miner]() { return RivoRevev::check_orders_loop(miner); });
  TOLM_INFO(kTarget, "start-up: miner loops running (chunk sync, proof upload, order check)");

  // Challenges reach the miner from here on.
  zel_revev::revev::OnChallengeHandler::register_on(*stack->router_handlers(), service_id, miner);
  TOLM_INFO(kTarget, "start-up: challenge handler {} registered for service {}",
            zel_revev::revev::OnChallengeHandler::kId, service_id.to_string());

  // HTTP, for the life of the process.
  auto front = std::make_shared<zel_revev::http_cache::HttpCache>(*store, local_store,
                                                                  zel_revev::http_cache::daemon_cache_options());
  tolm_asio::HttpServerOptions http_options = zel_revev::http_cache::daemon_server_options();
  auto binding = co_await unless_stopped(
      stop, zel_revev::http_cache::HttpCache::bind(front, options.http_address, options.http_port, http_options));
  if (!binding) co_return co_await stopped("binding the HTTP server");
  auto server = std::move(*binding);
  if (!server.ok()) {
    co_return step_error(server.error(), fmt::format("start-up stopped: HTTP cannot listen on {}:{}",
                                                     options.http_address, options.http_port));
  }
  {
    auto state = options.stop.state();
    std::lock_guard lock(state->mu);
    state->server = *server;
    if (state->requested) (*server)->stop();
  }
  if (options.on_listening) options.on_listening((*server)->port());
  auto served = co_await (*server)->run();
  {
    auto state = options.stop.state();
    std::lock_guard lock(state->mu);
    state->server.reset();
  }
  if (!served.ok()) co_return step_error(served.error(), "HTTP server stopped");
  TOLM_INFO(kTarget, "stopped: HTTP server closed");
  co_await teardown.stop(options.loop_stop_wait);
  co_return tolm_base::halvo_ok();
}

}  // namespace local_zel_revev::main
