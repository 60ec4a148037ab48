#pragma once
// The miner's chain client: the table queries it needs (the challenge row of
// an order, the address an account has bound).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "zel_rivo_base/zel/table_types.h"
#include "zel_rivo_base/zel/tracker_types.h"
#include "zel_rivo_base/zel/zel_api.h"

namespace zel_rivo_base::zel {

class ZelClient {
 public:
  ZelClient(std::shared_ptr<ZelApi> api, std::string tracker_server);

  ZelApi& api() const { return *api_; }
  const std::string& tracker_server() const { return tracker_server_; }

  // The "zelhallenge" rows of one order (newest first); empty when the chain
  // holds none.
  Task<HalvoResult<GetTableRowsResult<ZELChallengeInfo>>> get_challenge_info(
      std::string order_id, std::optional<int32_t> limit) const;

  // The address information the account has bound; NotFound when none.
  Task<HalvoResult<TolmInfo>> get_tolm_info(std::string account) const;

  // The miner's actions; an order id that is no decimal u64 fails
  // (InvalidData) before any request.
  Task<HalvoResult<TransResult>> add_challenge_resp(std::string order_id,
                                                    tolm_base::HashValue reply_hash) const;
  Task<HalvoResult<TransResult>> add_merkle(std::string order_id, tolm_base::HashValue merkle_root,
                                            uint64_t data_block_count) const;
  Task<HalvoResult<TransResult>> arbitration(std::string order_id, std::vector<uint8_t> data,
                                             std::vector<tolm_base::HashValue> hashes) const;
  Task<HalvoResult<TransResult>> register_tolm_addr(TolmInfo info) const;

  // The tracker's record of the order; none when it knows no such order.
  Task<HalvoResult<std::optional<TrackerZELOrder>>> get_user_orders(std::string order_id) const;

  static GetTableRowsParams challenge_query(const std::string& order_id, std::optional<int32_t> limit);
  static GetTableRowsParams tolm_info_query(const std::string& account);

 private:
  std::shared_ptr<ZelApi> api_;
  std::string tracker_server_;
};

}  // namespace zel_rivo_base::zel
