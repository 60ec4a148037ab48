#pragma once
// The chain writer's read side: the block lookup with its fallback and the
// per-account ABI cache that transaction assembly uses.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <optional>
#include <span>

#include "zel_rivo_base/zel/abi.h"
#include "zel_rivo_base/zel/signature_provider.h"
#include "zel_rivo_base/zel/transaction.h"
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
  // The chain writer: `account` acts in every action, `provider` signs.
  ZelApi(std::shared_ptr<const ZelRpc> rpc, std::string account, SignatureProvider provider);

  const std::string& account() const { return account_; }

  const ZelRpc& rpc() const { return *rpc_; }

  // get_block_info, or get_block when that fails in any way; only the
  // second call's error is returned.
  Task<HalvoResult<ChainBlock>> try_get_block_info(int64_t block_num) const;

  // The account's ABI, fetched and read once; `reload` fetches again and
  // replaces the entry. A failed fetch leaves the cache as it was.
  Task<std::pair<std::string, HalvoResult<std::shared_ptr<const CachedAbi>>>> get_cached_abi(
      std::string account_name, bool reload);

  // Chain id, TAPOS (3 blocks behind the head, 30 s), ABIs, packing,
  // signing, zlib and push_transaction; the first failing step's error.
  Task<HalvoResult<TransResult>> transact(ZelTransaction transaction);
  Task<HalvoResult<ZelTransaction>> generate_tapos(std::optional<GetInfoResult> info,
                                                   ZelTransaction transaction, int64_t blocks_behind,
                                                   int64_t expire_seconds) const;
  [[nodiscard]] static HalvoResult<TransactionHeader> transaction_header(const BlockTaposInfo& reference,
                                                                         int64_t expire_seconds);
  // RFC 1950 stream at level 9.
  [[nodiscard]] static HalvoResult<std::vector<uint8_t>> deflate(std::span<const uint8_t> bytes);

 private:
  std::shared_ptr<const ZelRpc> rpc_;
  std::string account_;
  std::optional<SignatureProvider> provider_;
  std::vector<std::string> keys_;
  // Held only to read or store the text.
  mutable std::mutex chain_id_mu_;
  std::string chain_id_;
  // Held only for one lookup or one store, never across a request.
  std::mutex abi_mu_;
  std::map<std::string, std::shared_ptr<const CachedAbi>> abi_cache_;
};

}  // namespace zel_rivo_base::zel
