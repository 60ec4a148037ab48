/*
 * Starts an owner's device from a folder that already holds a built contract: the contract summary
 * and data files are read first, then an object stack is loaded over them. Chunks come from the
 * folder's data files, objects from the stack's database, and the folder's own objects are put
 * there once the stack is up. Posted challenges go out through that stack, and proofs are listed
 * straight from the folder.
 */
#include "local_zel_revev/owner/owner_node.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/service.h"

namespace local_zel_revev::owner {

namespace fs = std::filesystem;
namespace owner_folder = tolm_mini::stack::owner_folder;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

HalvoResult<OwnerContract> read_summary(const fs::path& folder) {
  const fs::path file = folder / "contract.txt";
  std::ifstream in(file);
  if (!in) {
    return HalvoError(HalvoErrorCode::NotFound,
                      "OwnerNode::open/contract error: " + file.string() + " is missing (run build first)");
  }
  std::stringstream text;
  text << in.rdbuf();
  auto summary = parse_summary(text.str());
  if (!summary.ok()) {
    return HalvoError(summary.error().code(),
                      "OwnerNode::open/contract error: " + file.string() + ": " + summary.error().msg());
  }
  // A zero size is refused here because open passes the value straight on to split the data.
  if (summary->chunk_size == 0) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      "OwnerNode::open/contract error: " + file.string() + " names no chunk_size");
  }
  return summary;
}

}  // namespace

// Runs cheapest checks first, so a bad summary fails before any data file or the stack is touched.
// From the load onwards, each failure closes the stack before returning.
Task<std::shared_ptr<OwnerNode>> OwnerNode::open(OwnerNodeParams params) {
  const fs::path folder = params.folder;
  auto summarise = [folder] { return read_summary(folder); };
  HALVO_CO_TRY(OwnerContract contract, co_await tolm_asio::run_blocking(std::move(summarise)));
  HALVO_CO_TRY(auto device, tolm_base::DeviceId::try_from(contract.device));
  const uint32_t chunk_size = contract.chunk_size;
  // Reads every data file once to learn the chunks' ids.
  auto split = [folder, chunk_size] { return OwnerChunkStore::open(folder, chunk_size); };
  HALVO_CO_TRY(auto chunks, co_await tolm_asio::run_blocking(std::move(split)));
  // Set only after the split above, so the hook does not run during that first full read.
  if (params.before_read) chunks->set_before_read_for_test(std::move(params.before_read));

  const ObjectId service_owner = params.service_owner.value_or(contract.device);
  const ObjectId service_dec_id = tolm_rivo_client::RivoService(service_owner).dec_id();
  auto stack_param = tolm_mini::stack::SharedTolmStackParam::new_param(service_dec_id, params.pool, chunks);
  if (params.adjust_stack) params.adjust_stack(stack_param);
  // The stack makes the noc's table; this handle on it answers the gets.
  auto noc = std::make_shared<tolm_mini::yro_store::noc::SqlNocStore>(
      tolm_mini::yro_store::db_helper::SqlPool(params.pool), device);
  // Assigned after adjust_stack has run, so routes set there are replaced. The lambda holds noc by
  // shared pointer, keeping the store alive as long as the routes.
  stack_param.add_routes = [noc, device](tolm_mini::http_yro_server::HttpApp& app) {
    return register_object_gets(app, noc, device);
  };
  std::optional<fs::path> root = folder;
  auto loaded = co_await tolm_mini::stack::SharedTolmStack::load(std::move(stack_param), std::move(root));
  if (!loaded.ok()) {
    co_return HalvoError(loaded.error().code(), "OwnerNode::open/stack error: the owner's object stack in " +
                                                    folder.string() + " cannot be opened: " + loaded.error().msg());
  }
  std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack = *loaded;
  // The stack takes its device from the folder, the summary names the one that built the contract;
  // serving needs both to be the same.
  if (stack->local_device_id() != device) {
    stack->close();
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         "OwnerNode::open/device error: " + (folder / "contract.txt").string() +
                             " was built by device " + contract.device.to_string() + ", the folder's stack is " +
                             stack->local_device_id().to_string() + " (run build again)");
  }
  // Has to follow the load, which creates the table these objects go into.
  auto put = co_await put_folder_objects(*noc, folder);
  if (!put.ok()) {
    stack->close();
    co_return std::move(put).error();
  }
  ProofTaker::register_on(*stack->router_handlers(), service_dec_id, folder);
  TOLM_INFO(kTarget, "owner device {} serves contract {} ({} chunks, {} objects) for service {}",
            device.to_string(), contract.contract.to_string(), chunks->chunk_count(), *put,
            service_dec_id.to_string());
  co_return std::make_shared<OwnerNode>(folder, std::move(contract), service_dec_id, std::move(chunks),
                                        std::move(stack));
}

// The coroutine reads members through this, so the node must outlive the returned task.
Task<void> OwnerNode::post_challenge(tolm_base::DeviceId miner, PostLimits limits) const {
  co_return co_await post_challenge_to(*stack_->non_service(), folder_, contract_, miner, service_dec_id_, limits);
}

// Names that do not parse as ids are skipped, and a missing folder gives an empty list. Sorting is
// needed because directory order is unspecified.
std::vector<ObjectId> OwnerNode::proofs() const {
  std::vector<ObjectId> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(owner_folder::posted_dir(folder_), ec)) {
    auto id = ObjectId::from_str(entry.path().filename().string());
    if (id.ok()) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void OwnerNode::close() {
  // A node may be built without a stack, for instance just to call proofs().
  if (stack_) stack_->close();
}

}  // namespace local_zel_revev::owner
