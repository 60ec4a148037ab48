#pragma once
// The data of the miner's four chain actions, in the chain's packed form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "zel_rivo_base/zel/serial_buffer.h"
#include "zel_rivo_base/zel/table_types.h"
#include "zel_rivo_base/zel/transaction.h"

namespace zel_rivo_base::zel {

struct AnsChallengeData {
  std::string revev;
  uint64_t order_id = 0;
  tolm_base::HashValue reply_hash;
};

struct AddMerkleData {
  std::string revev;
  uint64_t order_id = 0;
  tolm_base::HashValue merkle_root;
  uint64_t data_block_count = 0;
};

struct ArbitrationData {
  std::string revev;
  uint64_t order_id = 0;
  std::vector<uint8_t> data;
  std::vector<tolm_base::HashValue> hashes;
};

struct BindData {
  std::string revev;
  std::string info;  // compact JSON of a TolmInfo
};

// Each fails only when `revev` is no chain name.
[[nodiscard]] HalvoResult<void> serialize(const AnsChallengeData& d, SerialBuffer& out);
[[nodiscard]] HalvoResult<void> serialize(const AddMerkleData& d, SerialBuffer& out);
[[nodiscard]] HalvoResult<void> serialize(const ArbitrationData& d, SerialBuffer& out);
[[nodiscard]] HalvoResult<void> serialize(const BindData& d, SerialBuffer& out);

// The one-action transaction of the miner's account with permission "light".
ZelTransaction single_action_transaction(std::string contract, std::string action, std::string actor,
                                         std::vector<uint8_t> data);

// The address the miner binds: `addr` its owner's (or, without an owner, its
// device's) object id text, `http` its HTTP domain, `mid` the id of the
// service it works for; `v` stays absent.
TolmInfo miner_tolm_info(std::string owner_or_device_id, std::optional<std::string> http_domain,
                         std::optional<std::string> service_id);

}  // namespace zel_rivo_base::zel
