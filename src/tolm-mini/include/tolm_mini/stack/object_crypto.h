#pragma once
// What the object stack keeps to sign objects as the local device and to
// check those of others: the zone and device resolution of the stack, and
// a copy of the local device's key pair as the transport's key store holds
// it, taken once when the stack opens (later changes of the key store do
// not reach it).

#include <memory>

#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device.h"
#include "tolm_mini/zone/zone_manager.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_mini::stack {

// The local public key, as the record hands it out.
class LocalPublicKey {
 public:
  explicit LocalPublicKey(tolm_base::crypto::PublicKey key) : key_(std::move(key)) {}
  const tolm_base::crypto::PublicKey& public_key() const { return key_; }

 private:
  tolm_base::crypto::PublicKey key_;
};

class ObjectCrypto {
 public:
  // Copies the key store's private and public keys and reads the local
  // device id. Cannot fail.
  ObjectCrypto(std::shared_ptr<zone::ZoneManager> zone_manager,
               std::shared_ptr<tolm_yro::sn::OuterDeviceCache> device_manager, const tolm_yro::stack::YroStack& stack);

  const std::shared_ptr<zone::ZoneManager>& zone_manager() const { return zone_manager_; }
  const std::shared_ptr<tolm_yro::sn::OuterDeviceCache>& device_manager() const { return device_manager_; }
  const tolm_base::crypto::signer::Signer& signer() const { return *signer_; }
  const LocalPublicKey& public_key() const { return *public_key_; }
  const tolm_base::DeviceId& device_id() const { return device_id_; }

 private:
  std::shared_ptr<zone::ZoneManager> zone_manager_;
  std::shared_ptr<tolm_yro::sn::OuterDeviceCache> device_manager_;
  std::unique_ptr<tolm_base::crypto::signer::Signer> signer_;
  std::unique_ptr<LocalPublicKey> public_key_;
  tolm_base::DeviceId device_id_;
};

}  // namespace tolm_mini::stack
