#pragma once
// The box decoder's key lookups on the stack's key store: a box's key is
// looked up without side effects and touched and confirmed only once its
// box has decoded, so a forged or broken box under a known hash changes
// nothing in the store.

#include "tolm_yro/history/keystore.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::protocol {

class KeystoreLookup final : public BoxKeyLookup {
 public:
  explicit KeystoreLookup(const history::Keystore& keystore) : keystore_(keystore) {}

  std::optional<Found> find_by_mix_hash(const KeyMixHash& hash) override {
    // One object returned on every path, so the key is written where the
    // caller keeps it rather than moved (and wiped) once more on the way.
    std::optional<Found> found(std::in_place);
    settled_ = false;
    if (!keystore_.find_by_mix_hash(hash, found->remote, found->key, settled_)) {
      found.reset();
      settled_ = false;
    }
    if (settled_) settled_hash_ = hash;
    return found;
  }
  // A decoder confirms right after the look-up of the same hash, well
  // within the time the store said the key needs nothing more.
  void confirm_by_mix_hash(const KeyMixHash& hash, const Found& found) override {
    if (settled_ && settled_hash_ == hash) return;
    (void)keystore_.touch_found_key(hash, found.remote, found.key, true, true);
  }
  const PrivateKey& private_key() const override { return keystore_.private_key(); }

 private:
  const history::Keystore& keystore_;
  // The last look-up found a key that needs no touch or confirmation.
  bool settled_ = false;
  KeyMixHash settled_hash_{};
};

}  // namespace tolm_yro::protocol
