#pragma once
// LocalTolmStack: the object stack of this process until the object network
// is built. It stands behind the same interfaces the network stack will:
//   - a front on a loopback TCP port that takes post-object requests on
//     "/non/" in the object protocol's HTTP form ("tolm-" headers) and hands
//     them to the registered router handlers, with the device the request
//     names in tolm-source as its sender;
//   - get_object answered from the objects of a local owner folder, and the
//     folder's device as the OOD of its objects; objects posted to that
//     device are kept in the folder;
//   - transfer tasks: file tasks of the task manager, kept in the tasks and
//     dec_tasks tables of the given pool, whose downloads read a contract's
//     chunks from the folder's data files and hand each to the chunk store
//     (index_chunk) through the chunk manager writer.
// The local device (and its owner) is made on the first start and kept in
// the device folder. Nothing is reachable beyond this machine.
//
//   auto stack = co_await LocalTolmStack::open(params);
//   stack->router_handlers()->add_handler(...);
//   ... stack->stop();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolm_lib/shared_tolm_stack.h"
#include "tolm_sql/pool.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

namespace tolm_asio {
class HttpServer;
}

namespace tolm_mini::stack {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kTarget = "tolm_mini::stack::local_stack";

struct LocalStackParams {
  // The local device's files: "device.desc", "owner.desc", "device.key".
  std::filesystem::path device_dir;
  // The owner folder (see owner_folder.h); empty: none.
  std::filesystem::path owner_dir;
  // The front's address: loopback only. Port 0: one from the kernel.
  std::string listen_address = "127.0.0.1";
  uint16_t listen_port = 0;
  // The requestors' own DEC app id (the storage-guarantee service's).
  ObjectId dec_id;
  // Where transfer tasks hand the chunks they fetch.
  std::shared_ptr<zel_revev::revev_chunk_cache::TransChunkCache> chunk_store;
  // The stack's own tables (the transfer tasks'): required.
  tolm_sql::PoolHandle pool;
};

class LocalTolmStack final : public tolm_lib::SharedTolmStack {
 public:
  struct State;

  // Loads or makes the local device, binds the front and starts serving it
  // on the calling executor. A front address that is not loopback is
  // refused (InvalidParam): the front checks no sender.
  static Task<std::shared_ptr<LocalTolmStack>> open(LocalStackParams params);

  explicit LocalTolmStack(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~LocalTolmStack() override;

  ObjectId handle_id() const override;
  const tolm_base::Device& local_device() const override;
  std::shared_ptr<tolm_lib::NONRequestor> non_service() const override;
  std::shared_ptr<tolm_lib::TransRequestor> trans() const override;
  std::shared_ptr<tolm_lib::UtilRequestor> util() const override;
  std::shared_ptr<tolm_lib::RouterHandlers> router_handlers() const override;

  // "127.0.0.1:<port>" and the port of the front.
  std::string front_address() const;
  uint16_t front_port() const;
  // Closes the front, drops the router handlers and ends the task manager's
  // check loop; transfer downloads end at their next chunk.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// The local device's files in `dir`, made on the first start: a secp256k1
// key, the owner (a People object over its public key) and the Device owned
// by it. Runs on the calling thread.
struct LocalDevice {
  tolm_base::Device device;
  ObjectId device_id;
  ObjectId owner_id;
};
[[nodiscard]] HalvoResult<LocalDevice> load_or_make_local_device(const std::filesystem::path& dir);

}  // namespace tolm_mini::stack
