#include "tolm_mini/stack/object_crypto.h"

namespace tolm_mini::stack {

// A key's OpenSSL half is never changed once made, so a copy of the key
// store's key that shares it is as good as one that duplicates its
// numbers: the key store replaces a key, it does not alter one.
ObjectCrypto::ObjectCrypto(std::shared_ptr<zone::ZoneManager> zone_manager,
                           std::shared_ptr<tolm_yro::sn::OuterDeviceCache> device_manager,
                           const tolm_yro::stack::YroStack& stack)
    : zone_manager_(std::move(zone_manager)),
      device_manager_(std::move(device_manager)),
      signer_(std::make_unique<tolm_base::crypto::signer::PrivateKeySigner>(stack.keystore().public_key(),
                                                                             stack.keystore().private_key())),
      public_key_(std::make_unique<LocalPublicKey>(stack.keystore().public_key())),
      device_id_(stack.local_device_id()) {}

}  // namespace tolm_mini::stack
