/*
 * Builds the chain object and passes order checks on to the shared base code, together with the
 * chain client and a source that finds a device's owner through the local tolm client.
 */
#include "zel_rivo_revev/zel/zel_chain.h"

#include "tolm_base/objects/named_objects.h"

namespace zel_rivo_revev::zel {
namespace {

// Keeps only a reference, so the client must outlive it; verify_order holds it in its own
// coroutine frame while it awaits the check.
class StackDevices final : public zel_rivo_base::zel::DeviceOwnerSource {
 public:
  explicit StackDevices(const LocalTolmClient& client) : client_(client) {}
  Task<std::optional<ObjectId>> device_owner(ObjectId device_id) override {
    HALVO_CO_TRY(auto device, co_await client_.get_object<tolm_base::Device>(std::nullopt, device_id));
    co_return device.desc.owner;
  }

 private:
  const LocalTolmClient& client_;
};

}  // namespace

ZelChain::ZelChain(std::shared_ptr<ZelClient> client, std::shared_ptr<LocalTolmClient> tolm_client)
    : ZelChain(std::move(client), std::move(tolm_client), ZelChainStores{}) {}

ZelChain::ZelChain(std::shared_ptr<ZelClient> client, std::shared_ptr<LocalTolmClient> tolm_client,
                   ZelChainStores stores)
    : client_(std::move(client)), tolm_client_(std::move(tolm_client)), stores_(std::move(stores)) {
  // The constructor without stores ends up here too, so the check loop can use the clock without a
  // null test.
  if (!stores_.clock) stores_.clock = revev_challenge::system_revev_clock();
}

Task<bool> ZelChain::verify_order(ObjectId device_id, const ZELContractData& contract_data,
                                  uint64_t needed_space) const {
  StackDevices devices(*tolm_client_);
  zel_rivo_base::zel::ContractOrder order{contract_data.order_id, contract_data.merkle_root};
  co_return co_await zel_rivo_base::zel::verify_order(*client_, devices, device_id, std::move(order), needed_space);
}

}  // namespace zel_rivo_revev::zel
