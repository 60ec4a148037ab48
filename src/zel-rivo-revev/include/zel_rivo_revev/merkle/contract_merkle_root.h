#pragma once
// The merkle root a miner commits for a synced contract: its leaves are the
// roots of the contract meta's pieces followed by the roots of its chunks,
// each standing for chunk-size bytes of 1024-byte data leaves.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tolm_base/objects/object_id.h"
#include "zel_rivo_revev/merkle/merkle_tree_reader.h"

namespace zel_rivo_revev::merkle {

using tolm_base::ObjectId;

struct ContractMerkleRoot {
  HashValue root;
  uint64_t data_block_count = 0;
  std::vector<HashValue> meta_roots;
};

// The roots of the meta's chunk_size slices, the last one zero-padded (a
// meta of at most chunk_size bytes is one piece).
HalvoResult<std::vector<HashValue>> contract_meta_roots(ConstBytes meta, uint32_t chunk_size);

// ceil(chunk_size * leaf_count / 1024), in 64 bits.
uint64_t contract_data_block_count(uint32_t chunk_size, uint64_t leaf_count);

// The root over the meta roots followed by the chunk roots.
HalvoResult<ContractMerkleRoot> contract_merkle_root(ConstBytes meta, const std::vector<HashValue>& chunk_roots,
                                                     uint32_t chunk_size);

// The chain of data-source states, newest first, from the syncing state down
// to the one without a previous change. prev_change gives a state's previous
// change (an error for a state of another kind); get_state reads a stored
// state, none when there is no row. A missing ancestor yields none.
template <class State>
struct StateChainOps {
  std::function<HalvoResult<std::optional<ObjectId>>(const State&)> prev_change;
  std::function<Task<std::optional<State>>(ObjectId)> get_state;
};

template <class State>
Task<std::optional<std::vector<State>>> contract_state_chain(State syncing, const StateChainOps<State>& ops) {
  std::vector<State> chain;
  chain.push_back(std::move(syncing));
  for (;;) {
    HALVO_CO_TRY(std::optional<ObjectId> prev, ops.prev_change(chain.back()));
    if (!prev) co_return std::optional<std::vector<State>>(std::move(chain));
    HALVO_CO_TRY(std::optional<State> p, co_await ops.get_state(*prev));
    if (!p) co_return std::optional<std::vector<State>>();
    chain.push_back(std::move(*p));
  }
}

}  // namespace zel_rivo_revev::merkle
