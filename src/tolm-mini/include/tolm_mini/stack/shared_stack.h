#pragma once
// The object stack of the object network: one per process, opened at
// start-up and shared by the whole daemon until the process ends.
//
//   auto param = SharedTolmStackParam::new_param(dec_id, pool, chunk_cache);
//   HALVO_CO_TRY(auto stack, co_await SharedTolmStack::load(std::move(param), root));
//   stack->router_handlers()->add_handler(...);
//
// `load` reads <root>/etc/gateway/gateway.toml (its table stack.yro), the
// local device files and the device lists under <root>/etc, then opens.
// `open` makes the stores' tables, the caches and resolvers, opens the
// transport and waits (bounded) until a super node answers, starts the SN
// list sync, the transfer tasks and the HTTP front on vport 84. A device
// that stays offline does not stop it; a failed table statement, transport
// open, task table or listener start does, as does a device without owner.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_lib/shared_tolm_stack.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/stack/shared_stack_config.h"
#include "tolm_mini/trans/chunk_manager_writer.h"
#include "tolm_mini/yro/yro_loader.h"
#include "tolm_mini/yro_store/db_helper.h"
#include "tolm_task_manager/task_manager/task_manager.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::ndn {
class NdnStack;
}

namespace tolm_mini::stack {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;
template <class T>
using StackTask = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kSharedStackTarget = "tolm_mini::stack::shared_stack";
inline constexpr std::string_view kYroTarget = "tolm_mini::yro::yro";

struct SharedTolmStackParam {
  // The stores' and the task store's tables.
  yro_store::db_helper::SqlPool pool;
  // Required by open; load reads them.
  std::optional<yro::YroStackParams> yro_params;
  // Where downloaded chunks go and local chunks are served from: the
  // daemon's chunk cache.
  trans::ChunkCacheHandle chunk_store;
  // The DEC id the stack's requestors put on what they send.
  ObjectId dec_id;

  // What the daemon runs with are the defaults; tests change them.
  SharedTolmStackConfig config = SharedTolmStackConfig::default_config();
  // The longest the open waits for a super node's answer.
  std::chrono::milliseconds online_wait_bound{30000};
  // Tests of a lossy link: the share of UDP sends the transport drops, in
  // 256ths (0: none).
  uint8_t udp_sim_loss = 0;
  tolm_task_manager::task_manager::TaskManagerOptions task_options;
  // Encoded objects the noc holds from the start: the local device's owner
  // and the known peers' owners. Where no meta-chain service answers (the
  // stable channel) they are how the zones and OODs of these devices are
  // found. load reads <root>/etc/desc/owner.desc and the objects of
  // <root>/etc/known_peers and <root>/etc/known_owners.
  std::vector<std::vector<uint8_t>> local_objects;
  // Routes of the front besides the post-object ones, added before it
  // serves: the owner program answers object gets there. The daemon adds
  // none.
  std::function<HalvoResult<void>(http_yro_server::HttpApp&)> add_routes;

  // Without yro_params: the caller adds them (load does).
  static SharedTolmStackParam new_param(ObjectId dec_id, const tolm_sql::PoolHandle& pool,
                                        trans::ChunkCacheHandle chunk_store);
};

class SharedTolmStack final : public tolm_lib::SharedTolmStackInterface {
 public:
  struct State;

  static StackTask<std::shared_ptr<SharedTolmStack>> open(SharedTolmStackParam param);
  // `root` unset: the process root, through the process-wide device caches.
  static StackTask<std::shared_ptr<SharedTolmStack>> load(SharedTolmStackParam param,
                                                          std::optional<std::filesystem::path> root);
  // The table stack.yro of a gateway.toml; a message naming the file when
  // it cannot be read or lacks the table.
  [[nodiscard]] static HalvoResult<toml::table> read_gateway(const std::filesystem::path& file);

  explicit SharedTolmStack(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SharedTolmStack() override;

  ObjectId handle_id() const override;
  const tolm_base::Device& local_device() const override;
  std::shared_ptr<tolm_lib::NONRequestorInterface> non_service() const override;
  std::shared_ptr<tolm_lib::TransRequestorInterface> trans() const override;
  std::shared_ptr<tolm_lib::UtilRequestorInterface> util() const override;
  std::shared_ptr<tolm_lib::RouterHandlers> router_handlers() const override;

  const tolm_base::DeviceId& local_device_id() const;
  const tolm_yro::stack::YroStackRef& yro_stack() const;
  // The transport's chunk-transfer part.
  const std::shared_ptr<tolm_yro::ndn::NdnStack>& yro_ndn() const;

  // Ends what the stack started (the task check, the front, the transport's
  // loops) and lets the transport go with the last handle: the daemon's
  // stop, and tests whose stacks come and go. Otherwise the stack lives
  // until the process ends.
  void close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolm_mini::stack
