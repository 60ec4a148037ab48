#pragma once
// Waits of the primed-pair benches for what the remote does after the
// caller's build or connect has ended.

#include <chrono>
#include <thread>

#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/history/mix_aes_key.h"

namespace yro_bench {

// Whether the remote's key store holds `key` as the caller's, waited for
// within 2 s. A receiver stores the key of an Exchange only once its stack
// has taken the box's first package (the SynTunnel, whose answer leaves
// from there), before it reads its next datagram: the caller can be Active
// under the key a moment before the remote has stored it.
inline bool remote_holds_key(const tolm_yro::history::Keystore& remote, const tolm_yro::history::MixAesKey& key,
                             const tolm_base::DeviceId& caller) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    auto there = remote.get_key_by_mix_hash(key.base_hash(), false, false);
    if (there && there->remote == caller && there->key.same_key(key)) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace yro_bench
