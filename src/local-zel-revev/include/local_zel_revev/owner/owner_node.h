#pragma once
// The data owner's device on the object network: an object stack of its own
// opened in the owner folder, which is laid out as a stack's root
// (etc/gateway/gateway.toml, etc/desc/device.desc and .sec, owner.desc,
// etc/known_peers) beside the folder's data/, objects/ and contract.txt. It
// serves what a miner needs to take the folder's contract: the objects from
// its noc (GET "/non/"), the chunks from the data files, and, as the
// storage-guarantee service's device in a local run, it keeps the proof the
// miner posts. The challenge goes to the miner's device over yro.
//
//   OwnerNodeParams p{folder, pool};
//   HALVO_CO_TRY(auto node, co_await OwnerNode::open(std::move(p)));
//   HALVO_CO_CHECK(co_await node->post_challenge(miner_device));
//   ... node->proofs() lists what the miner posted.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "local_zel_revev/owner/owner_side.h"
#include "tolm_mini/stack/shared_stack.h"
#include "tolm_sql/pool.h"

namespace local_zel_revev::owner {

struct OwnerNodeParams {
  std::filesystem::path folder;
  // The owner device's own database (the stack's tables).
  tolm_sql::PoolHandle pool;
  // The storage-guarantee service's owner; none: the owner's device itself,
  // whose OOD it is, so the miner's proof comes back here.
  std::optional<ObjectId> service_owner;

  // What the program runs with are the stack's defaults; tests change them.
  tolm_mini::stack::SharedTolmStackConfig config = tolm_mini::stack::SharedTolmStackConfig::default_config();
  std::chrono::milliseconds online_wait_bound{30000};
  tolm_task_manager::task_manager::TaskManagerOptions task_options;
};

class OwnerNode {
 public:
  // Reads <folder>/contract.txt (written by build), opens the stack in the
  // folder with the data files as its chunk store, puts the folder's
  // objects into its noc and registers the proof taker.
  static Task<std::shared_ptr<OwnerNode>> open(OwnerNodeParams params);

  const OwnerContract& contract() const { return contract_; }
  ObjectId service_dec_id() const { return service_dec_id_; }
  const std::shared_ptr<tolm_mini::stack::SharedTolmStack>& stack() const { return stack_; }
  size_t chunk_count() const { return chunk_count_; }

  // The folder's challenge to vport 84 of `miner` (see post_challenge_to).
  Task<void> post_challenge(tolm_base::DeviceId miner, PostLimits limits = {}) const;

  // The ids of the proofs kept so far (<folder>/posted), in name order.
  std::vector<ObjectId> proofs() const;

  // Test-only: the stack goes, so a test opens it again over the folder.
  void close_for_test();

  OwnerNode(std::filesystem::path folder, OwnerContract contract, ObjectId service_dec_id, size_t chunk_count,
            std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack)
      : folder_(std::move(folder)),
        contract_(std::move(contract)),
        service_dec_id_(service_dec_id),
        chunk_count_(chunk_count),
        stack_(std::move(stack)) {}

 private:
  std::filesystem::path folder_;
  OwnerContract contract_;
  ObjectId service_dec_id_;
  size_t chunk_count_ = 0;
  std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack_;
};

}  // namespace local_zel_revev::owner
