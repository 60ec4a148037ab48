/*
 * Opens and closes the whole object stack of a local device. load reads the gateway config, the
 * device and the local objects from disk and hands them to open, which builds the parts in a fixed
 * order: stores, resolvers, SN list, transport, zones, downloads, owner check, HTTP front. The
 * parts to be kept go into one State as they are made, and later parts take earlier ones from
 * there. An open that fails once the transport runs goes through close_parts, as does close; a
 * finished State is handed to SharedTolmStack, whose accessors read from it.
 */
#include "tolm_mini/stack/shared_stack.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/trusted_file.h"
#include "tolm_mini/config/sn_config.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/http_yro_server/http_yro_listener.h"
#include "tolm_mini/meta/fail_handler.h"
#include "tolm_mini/meta/raw_meta.h"
#include "tolm_mini/name/name_resolver.h"
#include "tolm_mini/resolver/device_manager.h"
#include "tolm_mini/resolver/meta_chain_access.h"
#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/resolver/ood_searcher.h"
#include "tolm_mini/stack/non_request_handler.h"
#include "tolm_mini/stack/non_requestor.h"
#include "tolm_mini/stack/object_crypto.h"
#include "tolm_mini/stack/util_requestor.h"
#include "tolm_mini/trans/download_task_manager.h"
#include "tolm_mini/trans/yro_trans_stack.h"
#include "tolm_mini/yro/var_manager.h"
#include "tolm_mini/yro_store/yro_stores.h"
#include "tolm_mini/zone/zone_manager.h"
#include "tolm_util/util/path_util.h"
#include "tolm_util/util/yro_util.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/sn/client.h"
#include "tolm_yro/sn/ping_wait.h"
#include "tolm_yro/assembly/open.h"

namespace tolm_mini::stack {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// The device manager as the transport's second-level device cache: the
// transport asks by callback, the manager answers as a coroutine on the
// stack's executor. What the transport hands over goes to the noc only for
// a device the stack keeps there.
class DeviceManagerCache final : public tolm_yro::sn::OuterDeviceCache {
 public:
  DeviceManagerCache(std::shared_ptr<resolver::DeviceManager> manager, asio::any_io_executor ex)
      : manager_(std::move(manager)), ex_(std::move(ex)) {}

  // Returns without waiting and leaves the work to a coroutine on ex_, so the transport is not
  // told how it went. The device is cloned because the reference need not last until the coroutine
  // runs; co_spawn keeps the lambda and with it the captures.
  void add(const DeviceId& id, const Device& device) override {
    auto add = [manager = manager_, id, device = device.clone()]() mutable -> asio::awaitable<void> {
      co_await manager->add_transport_device(id, std::move(device));
    };
    asio::co_spawn(ex_, std::move(add), asio::detached);
  }
  // done is called once the manager has answered; a failed search looks the same to the transport
  // as an unknown device, both being nullopt.
  void search(const DeviceId& id, SearchDone done) override {
    auto search = [manager = manager_, id, done = std::move(done)]() -> asio::awaitable<void> {
      auto found = co_await manager->search_device(id);
      done(found.ok() ? std::optional<Device>(std::move(*found)) : std::nullopt);
    };
    asio::co_spawn(ex_, std::move(search), asio::detached);
  }
  std::unique_ptr<OuterDeviceCache> clone() const override {
    return std::make_unique<DeviceManagerCache>(manager_, ex_);
  }

 private:
  std::shared_ptr<resolver::DeviceManager> manager_;
  asio::any_io_executor ex_;
};

// Milliseconds as the online wait's line prints them.
uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  // Whole seconds and the rest are taken apart, and what is below a millisecond is cut off:
  // 1,234,567,890 ns give 1 s and 234,567,890 ns, so 1234.
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

std::vector<Device> devices_of(const tolm_util::util::DeviceList& list) {
  std::vector<Device> out;
  out.reserve(list.size());
  for (const auto& [id, d] : list) out.push_back(d.clone());
  return out;
}

// The encoded object of every file `paths` lists that reads as one; the
// rest is warned about and skipped (a folder of devices holds others too).
// A file others may write is refused, and a device whose body its own key
// did not sign is kept without that body: the noc takes these objects as
// they stand.
std::vector<std::vector<uint8_t>> read_objects(const std::vector<fs::path>& paths) {
  namespace object_file = tolm_base::objects::object_file;
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : paths) {
    std::vector<uint8_t> raw;
    auto read = object_file::read_trusted_file_into(p.string(), "local object file",
                                                    object_file::kSharedFileForbiddenBits, raw);
    if (!read.ok()) {
      if (read.error().code() == HalvoErrorCode::PermissionDenied)
        TOLM_ERROR(kSharedStackTarget, "local object file refused: {}", read.error().to_string());
      continue;
    }
    auto decoded = tolm_base::AnyNamedObject::raw_decode(raw);
    if (!decoded.ok()) {
      TOLM_WARN(kSharedStackTarget, "local object file does not decode, skipped: {}", p.string());
      continue;
    }
    auto* standard = std::get_if<tolm_base::StandardObject>(&decoded->first.value);
    auto* device = standard ? std::get_if<Device>(&standard->value) : nullptr;
    if (device && !yro::keep_signed_body_only(*device, p.string())) {
      // raw still holds the file's bytes with the unsigned body, so the device is encoded again
      // from its changed form; one that cannot be encoded is left out rather than passed on as
      // read.
      auto desc_only = tolm_base::codec::raw::to_vec(*device);
      if (!desc_only.ok()) continue;
      raw = std::move(*desc_only);
    }
    out.push_back(std::move(raw));
  }
  return out;
}

std::vector<fs::path> local_object_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::exists(root / "etc" / "desc" / "owner.desc", ec)) files.push_back(root / "etc" / "desc" / "owner.desc");
  // 0 or 1, depending on owner.desc; the sort below starts here, so that file keeps the front
  // place.
  const size_t first = files.size();
  // The peers' devices and, in a folder of their own (the transport reads
  // known_peers as devices), their owners.
  for (const char* dir : {"known_peers", "known_owners"}) {
    ec.clear();
    // With ec, a directory that is missing gives an empty range instead of an exception.
    for (const auto& e : fs::directory_iterator(root / "etc" / dir, ec))
      if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  // owner.desc first, the others in path order.
  std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end());
  return files;
}

// Decodes each object again, since only the encoded bytes are passed in, and stores both forms
// under the calculated id. Bytes that do not decode are skipped, but a failing id or insert is
// returned and ends the open.
StackTask<void> keep_local_objects(yro_store::noc::NocStore& noc, const std::vector<std::vector<uint8_t>>& objects) {
  for (const auto& raw : objects) {
    auto decoded = tolm_base::AnyNamedObject::raw_decode(raw);
    if (!decoded.ok()) continue;
    HALVO_CO_TRY(auto id, decoded->first.calculate_id());
    yro_store::noc::NocInsertObjectRequest insert;
    insert.object_id = id;
    insert.object_raw = raw;
    insert.object = std::make_shared<tolm_base::AnyNamedObject>(std::move(decoded->first));
    HALVO_CO_TRY(auto inserted, co_await noc.insert_object(insert));
    (void)inserted;
  }
  co_return tolm_base::halvo_ok();
}

}  // namespace

// All that an open stack is made of, in one place so that close_parts can undo a half-finished
// open. Members are destroyed from the last to the first, so the guard near the top goes after the
// parts that use the transport; keep new users of the transport below it.
struct SharedTolmStack::State {
  bool closed = false;
  std::optional<tolm_yro::stack::StackGuard> guard;
  std::shared_ptr<trans::DownloadTaskManager> downloads;
  std::shared_ptr<trans::TransRequestor> trans;
  std::shared_ptr<NONRequestor> non_service;
  std::vector<std::unique_ptr<http_yro_server::ObjectListener>> listeners;
  std::shared_ptr<tolm_lib::RouterHandlers> router_handlers;
  std::shared_ptr<UtilRequestor> util;
  std::shared_ptr<ObjectCrypto> crypto;
  std::shared_ptr<resolver::ObjectVerifier> verifier;
  std::shared_ptr<resolver::DeviceManager> device_manager;
  std::shared_ptr<zone::ZoneManager> zone_manager;
  std::shared_ptr<config::SnConfigManager> sn_config;
  std::shared_ptr<meta::MetaFailHandler> fail_handler;
  std::shared_ptr<const SharedTolmStackInfo> info;
  Device device;
  DeviceId device_id;
  ObjectId owner_id;
};

namespace {

// Ends what an open started, as far as it got: the task check, the front,
// the transport's loops; the transport then goes with its last handle.
void close_parts(SharedTolmStack::State& s) {
  if (s.closed) return;
  s.closed = true;
  // downloads and router_handlers are made after the transport, so a failed open can come here
  // without them.
  if (s.downloads) s.downloads->task_manager()->stop();
  if (s.router_handlers) s.router_handlers->clear();
  if (s.sn_config) s.sn_config->stop();
  // The front goes before the transport below it, so no listener is left on a stack that is
  // shutting down.
  s.listeners.clear();
  if (!s.guard) return;
  const auto& yro = s.guard->stack();
  if (s.guard->ndn()) s.guard->ndn()->close();
  yro->net_manager()->listener().stop();
  s.guard->release_for_test();
}

}  // namespace

// yro_params is not set here: load fills it from disk, while a caller that goes to open directly
// must set it, or open fails with InvalidParam.
SharedTolmStackParam SharedTolmStackParam::new_param(ObjectId dec_id, const tolm_sql::PoolHandle& pool,
                                                     trans::ChunkCacheHandle chunk_store) {
  SharedTolmStackParam p;
  p.pool = yro_store::db_helper::SqlPool(pool);
  p.chunk_store = std::move(chunk_store);
  p.dec_id = dec_id;
  return p;
}

// Gives a copy of the stack.yro table of the gateway config. A missing file or table is NotFound
// and a file that does not parse is InvalidFormat, so a caller can tell an absent config from a
// broken one.
HalvoResult<toml::table> SharedTolmStack::read_gateway(const fs::path& file) {
  if (std::error_code ec; !fs::is_regular_file(file, ec))
    return HalvoError(HalvoErrorCode::NotFound, fmt::format("gateway config not found! file={}", file.string()));
  toml::table root;
  try {
    root = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("read gateway config error! file={}, {}", file.string(), e.description()));
  }
  // as_table gives null for a missing key and also for one that holds something else, so a plain
  // value named stack is reported as no table.
  const toml::table* stack = root["stack"].as_table();
  if (stack == nullptr)
    return HalvoError(HalvoErrorCode::NotFound,
                      fmt::format("gateway config has no table \"stack\"! file={}", file.string()));
  const toml::table* yro = (*stack)["yro"].as_table();
  if (yro == nullptr)
    return HalvoError(HalvoErrorCode::NotFound,
                      fmt::format("gateway config has no table \"stack.yro\"! file={}", file.string()));
  return *yro;
}

// Fills param.yro_params and param.local_objects from disk, over whatever the caller put there,
// and then opens. The order matters: the variables are set up before the loader that takes them,
// and load_device comes after load has taken in the config. A given root replaces the default one
// both for the files read here and for the loader.
StackTask<std::shared_ptr<SharedTolmStack>> SharedTolmStack::load(SharedTolmStackParam param,
                                                                  std::optional<fs::path> root) {
  const fs::path base = root ? *root : tolm_util::util::get_tolm_root();
  const fs::path file = base / "etc" / "gateway" / "gateway.toml";
  auto read_yro = [file] { return read_gateway(file); };
  HALVO_CO_TRY(auto yro, co_await tolm_asio::run_blocking(std::move(read_yro)));
  auto vars = yro::VarManager::global();
  vars->init();
  yro::YroLoader loader(vars);
  if (root) loader.set_root(*root);
  // The messages of the loader name what it read; the file is named here.
  if (auto loaded = loader.load(yro); !loaded.ok())
    co_return HalvoError(loaded.error().code(),
                         fmt::format("{} (in {})", loaded.error().msg(), file.string()));
  HALVO_CO_TRY(param.yro_params, loader.load_device());
  auto read_local = [base] { return read_objects(local_object_files(base)); };
  param.local_objects = co_await tolm_asio::run_blocking(std::move(read_local));
  co_return co_await open(std::move(param));
}

// Runs the numbered steps in order, since later ones take parts made by those before. A step that
// fails returns its error at once, and from the transport on close_on_failure then undoes what was
// started; only the wait for the SN may fail without ending the open. param must bring a
// chunk_store and yro_params.
StackTask<std::shared_ptr<SharedTolmStack>> SharedTolmStack::open(SharedTolmStackParam param) {
  // The device cache, the SN sync and the download tasks are given this executor and may use it
  // after open has returned, so it must go on running as long as the stack is in use.
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  if (!param.chunk_store)
    co_return HalvoError(HalvoErrorCode::InvalidParam, "SharedTolmStack::open/chunk_store error: none given");
  if (!param.yro_params)
    co_return HalvoError(HalvoErrorCode::InvalidParam, "SharedTolmStack::open/yro_params error: none given");
  // Points into param, so param.yro_params must stay in place to the end of open.
  const yro::YroStackParams& yp = *param.yro_params;
  HALVO_CO_TRY(DeviceId local_id, tolm_base::device_id(yp.device.desc));

  // 1-3. The stores' tables, each store on its own copy of the pool.
  HALVO_CO_TRY(auto stores, co_await yro_store::open_yro_stores(param.pool, local_id));
  std::shared_ptr<yro_store::noc::NocStore> noc = std::move(stores.noc);
  std::shared_ptr<tolm_util::cache::ndc_store::NdcStore> ndc = std::move(stores.ndc);
  std::shared_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker = std::move(stores.tracker);
  // Done before any resolver is built, so that searches of the noc can find these objects from the
  // start.
  HALVO_CO_CHECK(co_await keep_local_objects(*noc, param.local_objects));

  // 4. Caches and resolvers; none does I/O yet.
  auto transport_chunks = std::make_shared<trans::YroChunkReader>(param.chunk_store);
  HALVO_CO_TRY(auto raw_meta, meta::RawMetaCache::create(param.config.meta_target, noc));
  std::shared_ptr<meta::MetaCache> meta_cache = std::make_shared<meta::RawMetaCache>(std::move(raw_meta));
  state->info = SharedTolmStackInfo::new_shared(param.config, yp);
  // No fail handler yet: it needs the device manager, which is itself built on this access through
  // the verifier and the searcher. Step 8 makes a second access over the same meta_cache once the
  // handler exists.
  auto meta_access = resolver::meta_chain_access(meta_cache, nullptr);
  state->verifier = std::make_shared<resolver::ObjectVerifier>(local_id, meta_access);
  state->verifier->bind_noc(noc);
  auto noc_searcher = std::make_shared<resolver::NocObjectSearcher>(noc, local_id);
  auto meta_searcher = std::make_shared<resolver::MetaObjectSearcher>(meta_access, state->verifier);
  auto searcher = std::make_shared<resolver::CompositeObjectSearcher>(meta_searcher, noc_searcher,
                                                                      std::make_shared<resolver::RemoteSearcherSlot>());
  HALVO_CO_TRY(state->device_manager,
               resolver::DeviceManager::create(noc, state->verifier, searcher, yp.device.clone()));
  auto devices = std::make_shared<DeviceManagerCache>(state->device_manager, ex);
  state->util = std::make_shared<UtilRequestor>(OodResolver(resolver::ood_object_searcher(searcher), local_id));
  auto names = name::NameResolver::create(meta_access);
  state->sn_config = config::SnConfigManager::create(names, meta_access, noc, yp.sn_list);

  // 5. The SN list: a local one wins; a manager just made knows no SN
  // object of the meta chain yet.
  state->sn_config->init();

  // 6. The transport.
  auto open_params = tolm_yro::stack::StackOpenParams::new_params();
  // Only what the device's config names is set; for the rest the values of new_params stand.
  if (!yp.tcp_port_mappings.empty()) open_params.tcp_port_mappings = yp.tcp_port_mappings;
  if (yp.udp_sn_only) open_params.config.udp.sn_only = *yp.udp_sn_only;
  open_params.config.udp.sim_loss = param.udp_sim_loss;
  // The first list that is not empty is used: the configured one, then what sn_config knows, then
  // the default.
  if (!yp.sn_list.empty()) {
    open_params.sn_list = yp.sn_list;
  } else if (auto known = state->sn_config->get_sn_list(); !known.empty()) {
    open_params.sn_list = devices_of(known);
  } else {
    open_params.sn_list = devices_of(tolm_util::util::get_default_sn_desc_list());
  }
  if (!yp.known_devices.empty()) open_params.known_devices = yp.known_devices;
  if (!yp.pn_list.empty()) open_params.passive_proxies = yp.pn_list;
  // The devices the stack is opened with are its known peers.
  for (const auto* list : {&open_params.sn_list, &open_params.known_devices, &open_params.passive_proxies}) {
    // This must come after the SN list is chosen and before open_params is moved into the
    // transport. A list that was not set is passed over, as is a device whose id cannot be
    // calculated.
    if (!*list) continue;
    for (const auto& d : **list)
      if (auto id = tolm_base::device_id(d.desc); id.ok()) state->device_manager->keep_in_noc(*id);
  }
  // The transport takes a handle of its own; devices itself is still needed for the object crypto
  // and the requestor.
  open_params.outer_device_cache = devices->clone();
  open_params.named_data_cache = ndc;
  open_params.tracker = tracker;
  open_params.chunk_store = transport_chunks;
  auto guard = co_await tolm_yro::stack::YroStackOpen::open(yp.device.clone(), yp.private_key, std::move(open_params));
  if (!guard.ok()) {
    TOLM_ERROR(kYroTarget, "init yro stack error: {}", guard.error().to_string());
    co_return std::move(guard).error();
  }
  state->guard = *guard;
  // An open that fails from here on leaves no transport running behind it.
  struct CloseOnFailure {
    // A handle of its own, since open's state is moved away at the end while this object still
    // exists.
    std::shared_ptr<State> state;
    bool opened = false;
    // The macros below return from the middle of open, so the closing sits in a destructor, which
    // runs on each way out, an exception included.
    ~CloseOnFailure() {
      if (!opened) close_parts(*state);
    }
  } close_on_failure{state};
  const tolm_yro::stack::YroStackRef yro = state->guard->stack();
  {
    TOLM_INFO(kYroTarget, "now will wait for sn online {}......", local_id.to_string());
    const auto start = std::chrono::steady_clock::now();
    // An error or an offline answer is only logged and the open goes on, so a device that reaches
    // no SN still gets its stack; callers cannot take a finished open as proof of being online.
    auto status = co_await tolm_yro::sn::wait_online(yro->sn_client().ping(), yro->scheduler(),
                                                     param.online_wait_bound);
    const uint64_t during = millis_since(start);
    if (!status.ok()) {
      TOLM_ERROR(kYroTarget, "yro stack wait sn online failed! {}, during={}ms, {}", local_id.to_string(), during,
                 status.error().to_string());
    } else if (*status == tolm_yro::sn::SnStatus::Online) {
      TOLM_INFO(kYroTarget, "yro stack sn online success! {}, during={}ms", local_id.to_string(), during);
    } else {
      TOLM_ERROR(kYroTarget, "yro stack wait sn online failed! {}, during={}ms, offline", local_id.to_string(),
                 during);
    }
  }

  // 7. The SN list from the meta chain from now on.
  state->sn_config->start_sync(yro, ex);

  // 8. Zones and the object crypto record.
  state->fail_handler = meta::MetaFailHandler::create(meta_cache, state->device_manager);
  state->zone_manager =
      zone::ZoneManager::create(noc, state->device_manager, resolver::meta_chain_access(meta_cache, state->fail_handler),
                                state->verifier, local_id);
  state->crypto = std::make_shared<ObjectCrypto>(state->zone_manager, devices, *yro);
  // The zone's members are kept in the noc; the manager holds the zone
  // manager weakly, as the zone manager holds it.
  state->device_manager->set_zone_member_check(
      [zones = std::weak_ptr<zone::ZoneManager>(state->zone_manager), local_id](const DeviceId& id) {
        auto z = zones.lock();
        // A zone manager that is gone or a lookup that fails counts as no member, so the device is
        // then not kept on this ground.
        return z && z->container().is_zone_device_of(local_id, id).value_or(false);
      });

  // 9. Transfer tasks over the transport's chunk transfer.
  auto trans_stack = std::make_shared<trans::YroTransStack>(state->guard->ndn());
  HALVO_CO_TRY(state->downloads, co_await trans::DownloadTaskManager::create(ex, param.pool, trans_stack,
                                                                            param.chunk_store, param.task_options));

  // 10. The owner of the local device: the miner's identity on the chain.
  if (!yro->local_desc().desc.owner) {
    // The transport already runs here, so this return relies on close_on_failure to end it.
    std::string msg = fmt::format("the local device {} names no owner! file={}", local_id.to_string(),
                                  yp.device_file.empty() ? std::string("(none)") : yp.device_file.string());
    TOLM_ERROR(kSharedStackTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }
  state->owner_id = *yro->local_desc().desc.owner;

  // 11. The HTTP front.
  state->router_handlers = std::make_shared<tolm_lib::RouterHandlers>();
  http_yro_server::HttpListener app;
  // The front gets the same handlers object that router_handlers() gives out, so a handler may be
  // added after open.
  HALVO_CO_CHECK(NONRequestHandler::register_on(app.server(), state->zone_manager, tolm_lib::NONInputProtocol::HttpYro,
                                                state->router_handlers));
  // The caller's routes go on the same server before app.handle() is given to the listeners; a
  // failure to add them ends the open.
  if (param.add_routes) HALVO_CO_CHECK(param.add_routes(app.server()));
  // The known peers and the zone's devices keep room, and a higher rate,
  // whatever strangers send.
  http_yro_server::HttpYroListenerConfig front;
  // Held weakly so that a listener does not keep the device manager alive; once it is gone no
  // device is vouched for.
  front.vouched = [devices = std::weak_ptr<resolver::DeviceManager>(state->device_manager)](const DeviceId& id) {
    auto d = devices.lock();
    return d && d->vouched_for(id);
  };
  // Puts the listeners into state, where close_parts finds them even when one fails to start
  // below.
  http_yro_server::start_yro_sync_listener(state->listeners, yro, param.config.yro_vports, app.handle(), front);

  // 12. Every listener started, in order.
  for (const auto& listener : state->listeners) {
    auto started = co_await listener->start();
    if (!started.ok()) {
      TOLM_ERROR(http_yro_server::kHttpListenerTarget, "start sync listener error: addr={}, {}",
                 listener->listen_text(), started.error().to_string());
      co_return std::move(started).error();
    }
  }

  // 13.
  state->trans = std::make_shared<trans::TransRequestor>(state->downloads, local_id, param.dec_id);
  state->non_service = std::make_shared<NONRequestor>(yro, devices, noc, param.dec_id, local_id);
  // Copied into State because local_device and local_device_id return references, which then last
  // as long as State does.
  state->device = yro->local_desc().clone();
  state->device_id = local_id;
  TOLM_INFO(kSharedStackTarget, "shared object stack open: device {} (owner {})", local_id.to_string(),
            state->owner_id.to_string());
  // Set only after the last step that can return an error, and before state is moved into the
  // result.
  close_on_failure.opened = true;
  co_return std::make_shared<SharedTolmStack>(std::move(state));
}

// Only drops this handle on State; the orderly stop of tasks, handlers and listeners is what close
// does.
SharedTolmStack::~SharedTolmStack() = default;

ObjectId SharedTolmStack::handle_id() const { return state_->device_id.object_id(); }
const Device& SharedTolmStack::local_device() const { return state_->device; }
std::shared_ptr<tolm_lib::NONRequestorInterface> SharedTolmStack::non_service() const { return state_->non_service; }
std::shared_ptr<tolm_lib::TransRequestorInterface> SharedTolmStack::trans() const { return state_->trans; }
std::shared_ptr<tolm_lib::UtilRequestorInterface> SharedTolmStack::util() const { return state_->util; }
std::shared_ptr<tolm_lib::RouterHandlers> SharedTolmStack::router_handlers() const { return state_->router_handlers; }
const DeviceId& SharedTolmStack::local_device_id() const { return state_->device_id; }
// guard is an optional, read without a check because open sets it before it hands out a stack.
const tolm_yro::stack::YroStackRef& SharedTolmStack::yro_stack() const { return state_->guard->stack(); }

const std::shared_ptr<tolm_yro::ndn::NdnStack>& SharedTolmStack::yro_ndn() const { return state_->guard->ndn(); }

void SharedTolmStack::close() { close_parts(*state_); }

}  // namespace tolm_mini::stack
