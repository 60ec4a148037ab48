// Placeholder until the contract merkle readers are in.
#include "zel_rivo_revev/zel/zel_chain.h"

namespace zel_rivo_revev::zel {

Task<void> ZelChain::arbitrate(zel_revev::mysql_store::MysqlStoreConnection&, ObjectId, const std::vector<tolm_base::HashValue>&,
                               uint32_t, const zel_rivo_base::zel::ZELChallengeInfo&) {
  co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotImplement, "arbitration");
}

}  // namespace zel_rivo_revev::zel
