#pragma once
// What the transport benches share: a loopback UDP endpoint with a kernel
// port, and a device identity made from a fresh key.

#include <cstdint>
#include <utility>

#include "tolm_lib_testing/test_device.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"

namespace yro_bench {

inline tolm_base::Endpoint loopback() {
  return tolm_base::Endpoint::from_protocol_addr(tolm_base::Protocol::Udp,
                                                 *tolm_base::SocketAddr::from_str("127.0.0.1:0"));
}

struct Identity {
  tolm_base::crypto::PrivateKey key;
  tolm_base::Device device;
  tolm_base::DeviceId id;
};

// A device with an unsigned body: benches that hand it to a peer as a
// remote's description sign it themselves.
inline Identity make_unsigned_identity(uint8_t seed) {
  auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  auto d = tolm_lib::test::make_device(seed, key);
  tolm_base::DeviceId id = *tolm_base::device_id(d.desc);
  return {std::move(key), std::move(d), std::move(id)};
}

}  // namespace yro_bench
