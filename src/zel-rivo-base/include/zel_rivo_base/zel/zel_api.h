#pragma once
// The chain writer's read side: the block lookup with its fallback and the
// per-account ABI cache that transaction assembly uses.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zel_rivo_base/zel/abi.h"
#include "zel_rivo_base/zel/zel_rpc.h"

namespace zel_rivo_base::zel {

struct CachedAbi {
  std::vector<uint8_t> raw_abi;
  AbiDef abi;
};

// What transaction assembly needs of a block, from either block call.
struct ChainBlock {
  int64_t block_num = 0;
  std::string id;
  std::string timestamp;
};

class ZelApi {
 public:
  explicit ZelApi(std::shared_ptr<const ZelRpc> rpc);

  const ZelRpc& rpc() const { return *rpc_; }

  // get_block_info, or get_block when that fails in any way; only the
  // second call's error is returned.
  Task<HalvoResult<ChainBlock>> try_get_block_info(int64_t block_num) const;

  // The account's ABI, fetched and read once; `reload` fetches again and
  // replaces the entry. A failed fetch leaves the cache as it was.
  Task<std::pair<std::string, HalvoResult<std::shared_ptr<const CachedAbi>>>> get_cached_abi(
      std::string account_name, bool reload);

 private:
  std::shared_ptr<const ZelRpc> rpc_;
  // Held only for one lookup or one store, never across a request.
  std::mutex abi_mu_;
  std::map<std::string, std::shared_ptr<const CachedAbi>> abi_cache_;
};

}  // namespace zel_rivo_base::zel
