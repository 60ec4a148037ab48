#pragma once
// ZelChain: the chain side of the miner: the chain client, and the checks
// and commits the contract storage makes there (order verification here;
// answers to chain challenges and merkle root commits with their tasks).

#include <cstdint>
#include <memory>

#include "zel_revev/local_tolm_client/local_tolm_client.h"
#include "zel_rivo_base/zel/order_verify.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

namespace zel_rivo_revev::zel {

using tolm_base::ObjectId;
using zel_revev::local_tolm_client::LocalTolmClient;
using zel_rivo_base::zel::ZelClient;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

class ZelChain {
 public:
  ZelChain(std::shared_ptr<ZelClient> client, std::shared_ptr<LocalTolmClient> tolm_client);

  const std::shared_ptr<ZelClient>& client() const { return client_; }
  const std::shared_ptr<LocalTolmClient>& tolm_client() const { return tolm_client_; }

  // Whether the order behind the contract may be served by this miner for
  // a contract of `needed_space` bytes, challenged from `device_id`; the
  // device is fetched from the local object stack for its owner.
  Task<bool> verify_order(ObjectId device_id, const ZELContractData& contract_data, uint64_t needed_space) const;

 private:
  std::shared_ptr<ZelClient> client_;
  std::shared_ptr<LocalTolmClient> tolm_client_;
};

}  // namespace zel_rivo_revev::zel
