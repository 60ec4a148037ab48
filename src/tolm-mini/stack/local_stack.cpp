/*
 * Implements an object stack that works from a local folder instead of a network. Opening it loads
 * or creates the device identity, builds the requestors for objects, OOD lists and transfers, and
 * starts an HTTP front on a loopback address. Reads, posts and OOD queries go to the owner folder
 * through blocking jobs, while requests to the front are decoded and handed to the router
 * handlers. State ties these parts together, and stop() shuts them down.
 */
#include "tolm_mini/stack/local_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_asio/http_server.h"
#include "tolm_base/base/time.h"
#include "tolm_base/crypto/ecies.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_mini/stack/non_http.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_mini/stack/owner_folder_trans.h"
#include "tolm_mini/trans/download_task_manager.h"

namespace tolm_mini::stack {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

constexpr uint16_t kDeviceObjType = 1;

// What the owner folder's objects say about owners and devices.
struct OwnerIndex {
  std::map<ObjectId, ObjectId> device_owner;        // device -> its owner (itself when it has none)
  std::map<ObjectId, std::vector<ObjectId>> devices;  // owner -> its devices, in id order
  std::map<ObjectId, ObjectId> object_owner;        // any object with an owner -> the owner
};

// Builds the index from files named by object id. A missing folder gives an empty index and no
// error, and files that cannot be read or decoded are passed over. Example: a device D owned by P
// gives device_owner[D] = P, devices[P] = {D} and object_owner[D] = P.
HalvoResult<OwnerIndex> scan_owner_folder(const fs::path& folder) {
  OwnerIndex index;
  if (folder.empty()) return index;
  std::error_code ec;
  const fs::path dir = owner_folder::objects_dir(folder);
  if (!fs::is_directory(dir, ec)) return index;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto id = ObjectId::from_str(entry.path().filename().string());
    if (!id.ok()) continue;  // temporaries and foreign files
    std::vector<uint8_t> raw;
    if (!tolm_base::objects::object_file::read_file_into(entry.path().string(), raw).ok()) continue;
    auto obj = tolm_base::AnyNamedObject::raw_decode(raw);
    if (!obj.ok()) continue;
    auto owner = obj->first.owner();
    if (obj->first.obj_type() == kDeviceObjType) {
      // A device without an owner is filed under itself, so a lookup in devices by its own id
      // still finds it. It gets no object_owner entry.
      const ObjectId o = owner.value_or(*id);
      index.device_owner[*id] = o;
      index.devices[o].push_back(*id);
    }
    if (owner) index.object_owner[*id] = *owner;
  }
  return index;
}

class LocalNonRequestor final : public tolm_lib::NONRequestor {
 public:
  explicit LocalNonRequestor(fs::path folder) : folder_(std::move(folder)) {}

  tolm_lib::Task<tolm_lib::NONGetObjectOutputResponse> get_object(tolm_lib::NONGetObjectOutputRequest req) override {
    // The job gets copies of the folder and the id, so it does not depend on this object while it
    // runs.
    auto folder = folder_;
    const ObjectId id = req.object_id;
    auto read = [folder, id] {
      // No folder counts as an object that is not there and ends as NotFound below, whereas a
      // failing read passes on its own error.
      if (folder.empty()) return HalvoResult<std::optional<std::vector<uint8_t>>>(std::nullopt);
      return owner_folder::read_object(folder, id);
    };
    HALVO_CO_TRY(auto raw, co_await tolm_asio::run_blocking(std::move(read)));
    if (!raw) {
      std::string text = "noc get object but not found: " + id.to_string();
      TOLM_DEBUG(kTarget, "{}", text);
      co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
    }
    tolm_lib::NONGetObjectOutputResponse resp;
    resp.object.object_id = id;
    resp.object.object_raw = std::move(*raw);
    co_return resp;
  }

  // Keeps a post in the folder's posted directory instead of sending it. The target must be a
  // device known from the owner folder, which is scanned anew for each post, so devices added
  // there later are seen without reopening the stack.
  tolm_lib::Task<tolm_lib::NONPostObjectOutputResponse> post_object(tolm_lib::NONPostObjectOutputRequest req) override {
    if (!req.common.target) {
      co_return HalvoError(HalvoErrorCode::InvalidParam,
                           "LocalNonRequestor::post_object/target error: a post names no target device");
    }
    auto folder = folder_;
    auto scan = [folder] { return scan_owner_folder(folder); };
    HALVO_CO_TRY(auto index, co_await tolm_asio::run_blocking(std::move(scan)));
    const ObjectId target = *req.common.target;
    if (!index.device_owner.count(target)) {
      co_return HalvoError(HalvoErrorCode::ConnectFailed,
                           fmt::format("LocalNonRequestor::post_object/target error: device {} is out of reach: the "
                                       "local object stack reaches only the devices of its owner folder",
                                       target.to_string()));
    }
    const ObjectId id = req.object.object_id;
    // Shared between the write job and this coroutine: the job reads the bytes without a copy, and
    // they are moved into the answer only after the write has finished.
    auto raw = std::make_shared<std::vector<uint8_t>>(std::move(req.object.object_raw));
    auto write = [folder, id, raw] { return owner_folder::write_object(owner_folder::posted_dir(folder), id, *raw); };
    HALVO_CO_CHECK(co_await tolm_asio::run_blocking(std::move(write)));
    TOLM_INFO(kTarget, "post object to non service success: {} (kept for device {}{})", id.to_string(),
              target.to_string(), req.common.req_path ? " at " + *req.common.req_path : std::string());
    // The owner's service takes the object and answers with it.
    tolm_lib::NONPostObjectOutputResponse answer;
    answer.object = tolm_lib::NONObjectInfo{};
    answer.object->object_id = id;
    answer.object->object_raw = std::move(*raw);
    co_return answer;
  }

 private:
  fs::path folder_;
};

class LocalUtilRequestor final : public tolm_lib::UtilRequestor {
 public:
  explicit LocalUtilRequestor(fs::path folder) : folder_(std::move(folder)) {}

  // Resolves an id to devices in steps: a device answers with itself, an object with an owner is
  // replaced by that owner, and the owner's devices are the answer. Example: for a file F owned by
  // P, who owns device D, the result is {D}.
  tolm_lib::Task<tolm_lib::UtilGetOODOutputResponse> get_ood(tolm_lib::UtilGetOODOutputRequest req) override {
    auto folder = folder_;
    auto scan = [folder] { return scan_owner_folder(folder); };
    HALVO_CO_TRY(auto index, co_await tolm_asio::run_blocking(std::move(scan)));
    ObjectId owner = req.owner_id.value_or(req.object_id);
    // Must come before the owner step: a device with an owner is in object_owner too, and would
    // otherwise be answered with all of its owner's devices.
    if (auto d = index.device_owner.find(owner); d != index.device_owner.end()) {
      co_return tolm_lib::UtilGetOODOutputResponse{{owner}};
    }
    if (auto o = index.object_owner.find(owner); o != index.object_owner.end()) owner = o->second;
    if (auto devices = index.devices.find(owner); devices != index.devices.end()) {
      co_return tolm_lib::UtilGetOODOutputResponse{devices->second};
    }
    std::string text = "get ood list from object ood_list empty: " + req.object_id.to_string();
    TOLM_WARN("tolm_mini::resolver::ood_resolver", "{}", text);
    co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
  }

 private:
  fs::path folder_;
};

HalvoResult<std::vector<uint8_t>> read_whole(const fs::path& p) {
  std::vector<uint8_t> raw;
  HALVO_CHECK(tolm_base::objects::object_file::read_file_into(p.string(), raw));
  return raw;
}

// Replaces a file as a whole by writing a neighbour named .tmp and renaming it. Each failure after
// the open removes the temporary and returns the error, leaving the file under the real name as it
// was.
HalvoResult<void> write_whole(const fs::path& p, std::span<const uint8_t> bytes, mode_t mode) {
  // The file is born with its final mode (a key is never readable through the
  // umask, not even for a moment) and reaches the disk before it takes the
  // real name, so a crash leaves the old file or the whole new one.
  const fs::path tmp = p.string() + ".tmp";
  ::unlink(tmp.c_str());  // a stale one from a crash in the middle of a write
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return HalvoError::from_errno(errno, "open " + tmp.string());
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // error is built.
  auto fail = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return HalvoError::from_errno(err, what + " " + tmp.string());
  };
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done; a call interrupted by
  // a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, "fsync");
  // Does not go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return HalvoError::from_errno(err, "close " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    return HalvoError::from_io(ec, "rename " + p.string());
  }
  return tolm_base::halvo_ok();
}

}  // namespace

// Gives the same device on every start by keeping it in dir. On the first run it draws a key and
// makes an owner and a device that both carry its public half; after that it only reads the
// description.
HalvoResult<LocalDevice> load_or_make_local_device(const fs::path& dir) {
  const fs::path key_file = dir / "device.key";
  const fs::path device_file = dir / "device.desc";
  const fs::path owner_file = dir / "owner.desc";
  std::error_code ec;
  // The description alone decides whether an identity exists. It is written last, after the key
  // and the owner, so a run that broke off earlier is simply done again with a fresh key.
  if (!fs::exists(device_file, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return HalvoError::from_io(ec, "load_or_make_local_device/mkdir " + dir.string());
    HALVO_TRY(auto secret, tolm_base::crypto::ecies::SecretKey::random());
    tolm_base::crypto::private_key::PrivateKey key(secret);
    HALVO_TRY(auto pub, key.public_key());
    auto owner = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(tolm_base::objects::people::PeopleDescContent{},
                                                                              tolm_base::objects::people::PeopleBodyContent{})
                     .build();
    owner.desc.public_key = pub;
    // Computed only once the public key is in place, because the id follows from the desc; the
    // device then names this id as its owner.
    HALVO_TRY(ObjectId owner_id, owner.desc.calculate_id());
    // The device's unique id follows from its key, so it is stable with it.
    tolm_base::objects::unique_id::UniqueId::Bytes u{};
    const auto h = tolm_base::hash_data(secret.bytes());
    std::copy(h.as_slice().begin(), h.as_slice().begin() + u.size(), u.begin());
    auto device = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                      tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)},
                      tolm_base::DeviceBodyContent{})
                      .owner(owner_id)
                      .build();
    device.desc.public_key = pub;
    // Both objects are encoded before the first write, so an encoding error leaves no file behind.
    HALVO_TRY(auto owner_raw, tolm_base::codec::raw::to_vec(owner));
    HALVO_TRY(auto device_raw, tolm_base::codec::raw::to_vec(device));
    HALVO_CHECK(write_whole(key_file, secret.bytes(), 0600));
    HALVO_CHECK(write_whole(owner_file, owner_raw, 0644));
    HALVO_CHECK(write_whole(device_file, device_raw, 0644));
  }
  // A device made just now is read back as well, so the first run passes the same decoding and
  // owner check as later ones.
  HALVO_TRY(auto raw, read_whole(device_file));
  HALVO_TRY(auto decoded, tolm_base::codec::raw::decode<tolm_base::Device>(raw));
  LocalDevice d{std::move(decoded.first), {}, {}};
  HALVO_TRY(d.device_id, d.device.desc.calculate_id());
  if (!d.device.desc.owner) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      "load_or_make_local_device/owner error: " + device_file.string() + " names no owner");
  }
  d.owner_id = *d.device.desc.owner;
  return d;
}

// What the stack's accessors hand out. The stopped flag and the handlers are shared pointers of
// their own, so other parts can hold them without holding the whole state.
struct LocalTolmStack::State {
  LocalDevice device;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LocalNonRequestor> non;
  std::shared_ptr<LocalUtilRequestor> util;
  std::shared_ptr<trans::DownloadTaskManager> downloads;
  std::shared_ptr<trans::TransRequestor> trans;
  std::shared_ptr<tolm_lib::RouterHandlers> handlers = std::make_shared<tolm_lib::RouterHandlers>();
  std::shared_ptr<tolm_asio::HttpServer> server;
};

namespace {

// One request of the front.
asio::awaitable<tolm_asio::HttpServerResponse> on_request(std::shared_ptr<tolm_lib::RouterHandlers> handlers,
                                                          tolm_asio::HttpServerRequest req) {
  // Cuts off the query. Without a '?' find gives npos, and substr then takes the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method != "POST" || (path != "/non/" && path != "/non")) {
    std::string text = fmt::format("request not handled: method={}, path={}", req.method, path);
    TOLM_WARN("tolm_mini::http_yro_server::http_listener", "{}", text);
    co_return non_http::error_answer(HalvoError(HalvoErrorCode::NotFound, std::move(text)));
  }
  auto post = non_http::decode_post_object(req);
  if (!post.ok()) co_return non_http::error_answer(post.error());
  // Logged before the emit, which moves the request away.
  TOLM_INFO(non_http::kHandlerTarget, "recv post_object request: source: {}, object: {} ({} bytes)",
            post->request.common.source.to_string(), post->request.object.object_id.to_string(),
            post->request.object.object_raw.size());
  auto answer = co_await handlers->emit(std::move(post->request));
  if (!answer.ok()) co_return non_http::error_answer(answer.error());
  co_return non_http::encode_post_answer(*answer);
}

}  // namespace

// Checks the address and the chunk store before it touches the disk, then builds the parts in the
// order they need each other: identity, requestors, downloads, transfers, front. An error on the
// way ends the opening before the server is set running.
Task<std::shared_ptr<LocalTolmStack>> LocalTolmStack::open(LocalStackParams params) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(params.listen_address, ec);
  if (ec || !addr.is_loopback()) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("LocalTolmStack::open/listen_address error: {} is no loopback address; the "
                                     "local front checks no sender and serves this machine only",
                                     params.listen_address));
  }
  if (!params.chunk_store) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "LocalTolmStack::open/chunk_store error: none given");
  }
  auto state = std::make_shared<State>();
  // On this thread: the key is drawn from the secure random source.
  HALVO_CO_TRY(state->device, load_or_make_local_device(params.device_dir));
  state->non = std::make_shared<LocalNonRequestor>(params.owner_dir);
  state->util = std::make_shared<LocalUtilRequestor>(params.owner_dir);
  if (!params.pool) {
    co_return HalvoError(HalvoErrorCode::InvalidParam, "LocalTolmStack::open/pool error: none given");
  }
  HALVO_CO_TRY(auto local_device, tolm_base::DeviceId::try_from(state->device.device_id));
  // Gets the same flag that stop() sets, so the transfer side can see the stop without knowing the
  // stack.
  auto folder_trans = std::make_shared<OwnerFolderTransStack>(params.owner_dir, state->stopped);
  auto ex = co_await asio::this_coro::executor;
  HALVO_CO_TRY(state->downloads, co_await trans::DownloadTaskManager::create(ex, params.pool, std::move(folder_trans),
                                                                            params.chunk_store));
  state->trans = std::make_shared<trans::TransRequestor>(state->downloads, local_device, params.dec_id);

  auto handlers = state->handlers;
  // Captures the handlers and not the state: the state owns the server, and a server whose handler
  // owned the state would keep both alive for ever.
  tolm_asio::HttpServerHandler handler = [handlers](tolm_asio::HttpServerRequest req) {
    return on_request(handlers, std::move(req));
  };
  tolm_asio::HttpServerOptions options;
  options.max_connections = 64;
  options.body_limit = 1024 * 1024;
  // Awaited here, so a port that cannot be bound fails the opening, and the address is known for
  // the log line below.
  HALVO_CO_TRY(state->server, co_await tolm_asio::HttpServer::bind(params.listen_address, params.listen_port,
                                                                   std::move(handler), options));
  auto server = state->server;
  // Holds its own reference to the server, which therefore lives for as long as run() does. The
  // result is logged inside, since a detached coroutine has no one to return it to.
  auto serve = [server]() -> asio::awaitable<void> {
    auto r = co_await server->run();
    if (!r.ok()) TOLM_ERROR(kTarget, "the local object front stopped: {}", r.error().to_string());
  };
  asio::co_spawn(co_await asio::this_coro::executor, std::move(serve), asio::detached);
  TOLM_INFO(kTarget, "local object stack open: device {} (owner {}), object front on {}, owner folder {}",
            state->device.device_id.to_string(), state->device.owner_id.to_string(), server->local_address(),
            params.owner_dir.empty() ? std::string("(none)") : params.owner_dir.string());
  co_return std::make_shared<LocalTolmStack>(std::move(state));
}

LocalTolmStack::~LocalTolmStack() = default;

ObjectId LocalTolmStack::handle_id() const { return state_->device.device_id; }
const tolm_base::Device& LocalTolmStack::local_device() const { return state_->device.device; }
std::shared_ptr<tolm_lib::NONRequestor> LocalTolmStack::non_service() const { return state_->non; }
std::shared_ptr<tolm_lib::TransRequestor> LocalTolmStack::trans() const { return state_->trans; }
std::shared_ptr<tolm_lib::UtilRequestor> LocalTolmStack::util() const { return state_->util; }
std::shared_ptr<tolm_lib::RouterHandlers> LocalTolmStack::router_handlers() const { return state_->handlers; }
std::string LocalTolmStack::front_address() const { return state_->server->local_address(); }
uint16_t LocalTolmStack::front_port() const { return state_->server->port(); }

// Call this before dropping the stack: the destructor does not, and the serving coroutine keeps
// the server alive by itself. The flag is set first, so transfers can already see it while the
// front and the download tasks are being stopped; the handlers go last.
void LocalTolmStack::stop() {
  state_->stopped->store(true);
  state_->server->stop();
  state_->downloads->task_manager()->stop();
  state_->handlers->clear();
}

}  // namespace tolm_mini::stack
