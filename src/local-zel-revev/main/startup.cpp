#include "local_zel_revev/main/startup.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "chunk_cache/chunk_manager.h"
#include "chunk_cache/local_chunk_cache.h"
#include "local_zel_revev/revev_config/revev_config.h"
#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/service.h"
#include "tolm_util/util/path_util.h"
#include "zel_revev/http_cache/http_cache.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/mysql_store.h"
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
};

StopHandle::StopHandle() : state_(std::make_shared<State>()) {}

void StopHandle::stop() {
  std::shared_ptr<tolm_asio::HttpServer> server;
  {
    std::lock_guard lock(state_->mu);
    state_->requested = true;
    server = state_->server;
  }
  if (server) server->stop();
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

// The id kept in <dir>/local-device.id, made from random bytes on the first
// start.
HalvoResult<tolm_base::ObjectId> local_device_id(const fs::path& dir) {
  fs::path file = dir / "local-device.id";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    auto id = tolm_base::ObjectId::from_str(text);
    if (!id.ok()) return step_error(id.error(), "the id in " + file.string());
    return *id;
  }
  std::array<uint8_t, 32> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return HalvoError(HalvoErrorCode::CryptoError, "no random bytes for the local device id");
  }
  tolm_base::ObjectId id(b);
  fs::create_directories(dir, ec);
  std::ofstream out(file, std::ios::trunc);
  out << id.to_string() << "\n";
  out.close();
  if (!out) return HalvoError::from_errno(EIO, "write " + file.string());
  return id;
}

}  // namespace

asio::awaitable<HalvoResult<void>> run_daemon(StartupOptions options) {
  auto ex = co_await asio::this_coro::executor;

  // Configuration. A missing file is replaced by the template, which then
  // fails for want of chunk_path_list: the operator fills it in.
  fs::path conf_path = options.config_path.empty()
                           ? tolm_util::util::get_app_data_dir(revev_config::kAppDataName) / "conf.toml"
                           : options.config_path;
  // Named outside the co_await: GCC 12 destroys a temporary inside one twice.
  auto load = [conf_path] { return RevevConfig::load_from(conf_path); };
  auto loaded = co_await tolm_asio::run_blocking(std::move(load));
  if (!loaded.ok()) {
    co_return step_error(loaded.error(),
                         fmt::format("start-up stopped: the configuration file {} cannot be used (a template is "
                                     "written there when there is none); fill it in and start again",
                                     conf_path.string()));
  }
  const RevevConfig cfg = std::move(*loaded);
  TOLM_INFO(kTarget, "start-up: configuration read from {}", conf_path.string());

  // The miner's database, then its pools.
  if (auto made = co_await cfg.db.create_database(); !made.ok()) {
    co_return step_error(made.error(), fmt::format("start-up stopped: the MySQL server of [db] at {} (user {}) "
                                                   "cannot be used to create database {}",
                                                   server_text(cfg.db), cfg.db.username, cfg.db.db_name));
  }
  TOLM_INFO(kTarget, "start-up: database {} ready on {}", cfg.db.db_name, server_text(cfg.db));
  auto main_pool = co_await cfg.db.open_pool();
  if (!main_pool.ok()) {
    co_return step_error(main_pool.error(), fmt::format("start-up stopped: the [db] pool of {} on {} cannot be opened",
                                                        cfg.db.db_name, server_text(cfg.db)));
  }
  std::optional<RevevSqlPool> second_pool;
  if (cfg.mycat) {
    auto p = co_await cfg.mycat->open_pool();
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
  auto cache = co_await chunk_cache::LocalChunkCache::create(std::move(cache_name), std::move(paths));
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
  auto store = co_await zel_revev::mysql_store::MysqlStore::create(std::move(*main_pool), std::move(second_pool));
  if (!store.ok()) co_return step_error(store.error(), "start-up stopped: the miner's tables cannot be created");
  TOLM_INFO(kTarget, "start-up: miner store ready");

  // The object stack. Until it is built the daemon runs without one; the
  // local device id the store records is kept in the app-data directory.
  if (fs::exists(tolm_util::util::get_tolm_root() / "etc" / "gateway" / "gateway.toml")) {
    co_return HalvoError(HalvoErrorCode::NotSupport,
                         "start-up stopped: etc/gateway/gateway.toml asks for the object stack, which this build "
                         "does not hold yet; remove the file to run without it");
  }
  // Two small file operations, in the start-up task itself (random bytes
  // drawn on a pool thread would leave OpenSSL state behind on it).
  auto device = local_device_id(conf_path.parent_path());
  if (!device.ok()) co_return step_error(device.error(), "start-up stopped: the local device id");
  (*store)->set_stack_handle(*device);
  TOLM_INFO(kTarget, "start-up: local device {}", device->to_string());

  // The chain client with the miner's key.
  auto provider = zel_rivo_base::zel::SignatureProvider::create({cfg.zel.zel_key});
  if (!provider.ok()) co_return step_error(provider.error(), "start-up stopped: `zel.zel_key` of " + conf_path.string());
  auto rpc = std::make_shared<const zel_rivo_base::zel::ZelRpc>(cfg.zel.zel_server);
  auto api = std::make_shared<zel_rivo_base::zel::ZelApi>(rpc, cfg.zel.zel_account, std::move(*provider));
  auto chain = std::make_shared<zel_rivo_base::zel::ZelClient>(api, cfg.zel.zel_tracker_server);
  TOLM_INFO(kTarget, "start-up: chain client for {} at {}", cfg.zel.zel_account, cfg.zel.zel_server);

  // HTTP, for the life of the process.
  auto front = std::make_shared<zel_revev::http_cache::HttpCache>(*store, local_store);
  tolm_asio::HttpServerOptions http_options;
  auto server = co_await zel_revev::http_cache::HttpCache::bind(front, options.http_address, options.http_port,
                                                               http_options);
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
  co_return tolm_base::halvo_ok();
}

}  // namespace local_zel_revev::main
