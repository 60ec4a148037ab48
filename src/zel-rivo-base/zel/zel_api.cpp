/*
 * Looks up block data and contract ABIs through the rpc and keeps parsed ABIs in a cache shared by
 * all callers. Entries are immutable shared pointers, so a caller can go on using one after a
 * reload replaces it. The mutex guards only the map and is never held across a request.
 */
#include "zel_rivo_base/zel/zel_api.h"

#include <fmt/core.h>

namespace zel_rivo_base::zel {

ZelApi::ZelApi(std::shared_ptr<const ZelRpc> rpc) : rpc_(std::move(rpc)) {}

// Any failure of get_block_info leads to get_block, and only the second error reaches the caller.
Task<HalvoResult<ChainBlock>> ZelApi::try_get_block_info(int64_t block_num) const {
  auto info = co_await rpc_->get_block_info(block_num);
  if (info.ok()) co_return ChainBlock{info->block_num, std::move(info->id), std::move(info->timestamp)};
  HALVO_CO_TRY(auto block, co_await rpc_->get_block(fmt::format("{}", block_num)));
  co_return ChainBlock{block.block_num, std::move(block.id), std::move(block.timestamp)};
}

Task<std::pair<std::string, HalvoResult<std::shared_ptr<const CachedAbi>>>> ZelApi::get_cached_abi(
    std::string account_name, bool reload) {
  using Entry = std::shared_ptr<const CachedAbi>;
  using Out = std::pair<std::string, HalvoResult<Entry>>;
  if (!reload) {
    Entry hit;
    {
      std::lock_guard lock(abi_mu_);
      auto it = abi_cache_.find(account_name);
      if (it != abi_cache_.end()) hit = it->second;
    }
    if (hit) co_return Out{std::move(account_name), std::move(hit)};
  }
  // Parallel misses may each fetch the same ABI, and the last to finish is kept. Failures return
  // before the store, so they are not cached.
  auto binary = co_await rpc_->get_binary_abi(account_name);
  if (!binary.ok()) co_return Out{std::move(account_name), std::move(binary).error()};
  auto abi = AbiDef::from_bytes(binary->abi);
  if (!abi.ok()) co_return Out{std::move(account_name), std::move(abi).error()};
  auto entry = std::make_shared<const CachedAbi>(CachedAbi{std::move(binary->abi), std::move(*abi)});
  Entry stored;
  {
    std::lock_guard lock(abi_mu_);
    abi_cache_[account_name] = entry;
    stored = abi_cache_[account_name];
  }
  co_return Out{std::move(account_name), std::move(stored)};
}

}  // namespace zel_rivo_base::zel
