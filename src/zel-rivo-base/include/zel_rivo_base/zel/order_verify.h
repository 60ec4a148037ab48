#pragma once
// Whether the order behind an incoming contract may be served: the order
// must exist at the tracker, name this miner, leave room for the contract's
// data, and have been placed by a user whose bound object-network address is
// the challenging device or that device's owner. A "no" is an ordinary
// answer (false, with the reason logged); failures to reach or read the
// tracker, the chain or the object stack are errors.

#include <cstdint>
#include <optional>
#include <string>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/object_id.h"
#include "zel_rivo_base/zel/zel_client.h"

namespace zel_rivo_base::zel {

inline constexpr std::string_view kOrderVerifyTarget = "zel_rivo_revev::zel::zel";

// Where the device named by a challenge is looked up (the local object
// stack): the owner named in the device's desc, none when it names none.
class DeviceOwnerSource {
 public:
  virtual ~DeviceOwnerSource() = default;
  virtual Task<HalvoResult<std::optional<tolm_base::ObjectId>>> device_owner(tolm_base::ObjectId device_id) = 0;
};

// The order a contract names: its chain order id, and the merkle root its
// data claims (only logged).
struct ContractOrder {
  std::string order_id;
  std::optional<tolm_base::HashValue> merkle_root;
};

// The miner's own account is the client's chain account.
Task<HalvoResult<bool>> verify_order(const ZelClient& client, DeviceOwnerSource& devices,
                                     tolm_base::ObjectId device_id, ContractOrder order, uint64_t needed_space);

}  // namespace zel_rivo_base::zel
