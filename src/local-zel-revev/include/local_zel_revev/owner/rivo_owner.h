#pragma once
// The data owner's side of one storage contract, for running the daemon on
// one machine: an owner folder (see tolm_mini/stack/owner_folder.h) whose
// data files become the contract's chunks, the contract, its data-source
// state and a challenge over them, each signed with the owner device's key,
// and the merkle root the owner commits on the chain. The owner's device
// serves them (owner_node.h).
//
//   auto built = build_contract(params);     // objects written to the folder

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace local_zel_revev::owner {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kTarget = "local_zel_revev::owner";

struct OwnerBuildParams {
  std::filesystem::path folder;
  std::string order_id;
  std::string miner_account;
  // A power of two from 64 KiB to 64 MiB, as the miner takes them.
  uint32_t chunk_size = 1024 * 1024;
  // The challenge's expiry, from now; the miner must have the data by then.
  uint64_t expire_after_seconds = 86400;
};

struct OwnerContract {
  ObjectId owner;
  ObjectId device;
  ObjectId contract;
  ObjectId state;
  ObjectId challenge;
  std::vector<tolm_base::ChunkId> chunks;
  uint64_t data_size = 0;
  uint32_t chunk_size = 0;
  tolm_base::HashValue merkle_root;
  uint64_t data_block_count = 0;
  uint64_t meta_pieces = 0;
};

// The file of the whole contract tree's bytes, which the chain checks the
// miner's answers against: the contract meta's pieces, then the chunks,
// each zero-padded to the chunk size.
std::filesystem::path tree_path(const std::filesystem::path& folder);

// Takes the owner's device from the folder, an object stack's root
// (etc/desc/device.desc and .sec, owner.desc; NotFound naming the file when
// one is missing), reads the data files, writes the device, owner,
// contract, state and challenge objects to the folder and the contract tree
// to tree_path. Data of no bytes is InvalidParam.
[[nodiscard]] HalvoResult<OwnerContract> build_contract(const OwnerBuildParams& params);

// "key=value" lines: owner, device, contract, state, challenge, chunks,
// data_size, chunk_size, merkle_root (hex), data_block_count, meta_pieces.
std::string summary_text(const OwnerContract& c);
// The ids and the chunk size back from summary_text (the other members stay
// empty); a missing or malformed id is InvalidFormat naming its key.
[[nodiscard]] HalvoResult<OwnerContract> parse_summary(std::string_view text);

}  // namespace local_zel_revev::owner
