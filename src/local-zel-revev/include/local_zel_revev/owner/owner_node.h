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
#include <functional>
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

  // What the program runs with are the stack's defaults; tests change them
  // here (no meta-chain service, a short online wait, a lossy link).
  std::function<void(tolm_mini::stack::SharedTolmStackParam&)> adjust_stack;
  // Test-only: awaited before each chunk read for a peer.
  OwnerChunkStore::BeforeRead before_read;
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
  size_t chunk_count() const { return chunks_ ? chunks_->chunk_count() : 0; }
  // How often the chunk was read for a peer since the node opened.
  uint64_t chunk_reads(const tolm_base::ChunkId& id) const { return chunks_ ? chunks_->reads(id) : 0; }

  // The folder's challenge to vport 84 of `miner` (see post_challenge_to).
  Task<void> post_challenge(tolm_base::DeviceId miner, PostLimits limits = {}) const;

  // The ids of the proofs kept so far (<folder>/posted), in name order.
  std::vector<ObjectId> proofs() const;

  // The stack goes (a test opens it again over the folder).
  void close();

  OwnerNode(std::filesystem::path folder, OwnerContract contract, ObjectId service_dec_id,
            std::shared_ptr<OwnerChunkStore> chunks, std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack)
      : folder_(std::move(folder)),
        contract_(std::move(contract)),
        service_dec_id_(service_dec_id),
        chunks_(std::move(chunks)),
        stack_(std::move(stack)) {}

 private:
  std::filesystem::path folder_;
  OwnerContract contract_;
  ObjectId service_dec_id_;
  std::shared_ptr<OwnerChunkStore> chunks_;
  std::shared_ptr<tolm_mini::stack::SharedTolmStack> stack_;
};

}  // namespace local_zel_revev::owner
