#pragma once
// The stack's store of the key pairs it shares with remote devices. Senders
// ask it which key to box with (`create_key`, `get_key_by_remote`); the box
// decoder asks which key an incoming 8-byte mix hash names
// (`get_key_by_mix_hash`); a key a remote announced in an Exchange is
// recorded with `add_key`; `reset_peer` forgets which keys a remote is
// believed to know, so the next box carries an Exchange again.
//
// A key answers to its unsalted (base) hash and to the hashes salted with
// each minute from m - 15 to m + 15 of the last minute it was refreshed in,
// so clocks up to a quarter hour apart still meet. Hashes that fall out of
// that window stay findable until one batch purge. The first lookup of a
// minute that misses scans the keys not yet refreshed in that minute; a later
// miss in the same minute scans nothing.
//
// `Keystore` is a handle: copies share one store. All key state sits behind
// one checked mutex, held for the whole of each operation and never across a
// wait; encrypting a new key for the remote happens outside it. Times come
// from the injected wall clock, which also gives box encoders the minute
// they salt with (`unix_minute`), so both always agree.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/types/wall_clock.h"

namespace tolm_yro::history {

inline constexpr std::string_view kKeystoreTarget = "tolm_yro::history::keystore";

using tolm_base::DeviceDesc;
using tolm_base::DeviceId;
using tolm_base::crypto::PrivateKey;
using tolm_base::crypto::PublicKey;
using tolm_base::crypto::Signer;
using types::WallClock;
using types::WallTime;

struct KeystoreConfig {
  // Added to the current time to form a key's new expiry.
  std::chrono::nanoseconds active_time = std::chrono::seconds(300);
  // Nominal number of keys: eviction starts at 5/4 of it and takes the store
  // back to it (never evicting the key being stored, so even a capacity of 0
  // or 1 keeps that one); retired hashes are purged once 40 x capacity
  // hashes are indexed.
  uint64_t capacity = 10000;
};

// What every lookup hands out: a copy, never a reference into the store.
struct FoundKey {
  KeyState state = KeyState::Received;
  // The enc key encrypted for the remote's public key; only an Unconfirmed
  // key carries it (the box builder puts it in an Exchange).
  std::vector<uint8_t> key_encrypted;
  DeviceId remote;
  MixAesKey key;

  bool is_unconfirmed() const { return state == KeyState::Unconfirmed; }
};

// Test-only view of the store's bookkeeping.
struct KeystoreCounts {
  size_t remotes = 0;       // remotes with a list (possibly empty)
  size_t hashes = 0;        // indexed mix hashes, retired ones included
  size_t current_keys = 0;  // refreshed since current_minute
  size_t older_keys = 0;
  size_t expired_keys = 0;  // past their expiry at a scan, not dropped yet
  size_t retired_hashes = 0;
  uint64_t current_minute = 0;
};

class Keystore {
 public:
  // A fresh AesKey and its form encrypted for the given public key
  // (PublicKey::gen_aeskey_and_encrypt unless a test replaces it).
  using KeyWrapper =
      std::function<tolm_base::HalvoResult<std::pair<AesKey, std::vector<uint8_t>>>(const PublicKey&)>;

  // The signer signs the local device's Exchanges; the local desc carries
  // the public key. A null clock means the system clock.
  Keystore(PrivateKey private_key, DeviceDesc local_desc, std::shared_ptr<const Signer> signer,
           KeystoreConfig config, std::shared_ptr<const WallClock> clock);
  // The signer made from the private key and the desc's public key.
  Keystore(PrivateKey private_key, DeviceDesc local_desc, KeystoreConfig config,
           std::shared_ptr<const WallClock> clock);

  // ---- local identity (fixed, read without the lock) ----
  const PrivateKey& private_key() const;
  const PublicKey& public_key() const;
  const DeviceDesc& local_desc() const;
  const std::shared_ptr<const Signer>& signer() const;

  // ---- time ----
  const WallClock& clock() const;
  WallTime now() const;
  // The minute a box sent now is salted with.
  uint64_t unix_minute() const;
  const KeystoreConfig& config() const;

  // ---- keys ----
  // The remote's live key used most recently (its first listed key when none
  // was used after it); expired keys of the remote are dropped on the way.
  // With `touch` the key's expiry moves to now + active_time (when that moves
  // it by a minute or more, or the key had expired).
  std::optional<FoundKey> get_key_by_remote(const DeviceId& remote, bool touch) const;

  // The remote's key as above, or a new Unconfirmed key carrying its enc key
  // encrypted for the remote's public key. Fails, leaving nothing behind,
  // when the desc has no id or the key cannot be encrypted for it.
  [[nodiscard]] tolm_base::HalvoResult<FoundKey> create_key(const DeviceDesc& remote_desc, bool touch) const;
  [[nodiscard]] tolm_base::HalvoResult<FoundKey> create_key(const DeviceId& remote, const PublicKey& remote_key,
                                                            bool touch) const;

  // The key a received mix hash names (base hash, a salted hash of its
  // window, or a retired hash not yet purged), or nothing. With `touch` the
  // expiry is extended as above; with `confirm` an Unconfirmed key becomes
  // Confirmed and drops its encrypted form.
  std::optional<FoundKey> get_key_by_mix_hash(const KeyMixHash& hash, bool touch, bool confirm) const;
  // The same look-up with neither flag, for the box decoder on every
  // received box: the remote and the key are written to the caller's
  // objects, and the encrypted form, which the decoder never reads, is not
  // copied. False (both left as they were) when the hash names no key.
  bool find_by_mix_hash(const KeyMixHash& hash, DeviceId& remote, MixAesKey& key) const;
  // The same, also telling whether touching and confirming the key at any
  // time within `kSettledFor` from now would change no more than its last
  // use time, which the look-up already set: it is not Unconfirmed and its
  // expiry would not move. A decoder then leaves that step out, and most
  // boxes take the store's lock once.
  static constexpr std::chrono::seconds kSettledFor{1};
  bool find_by_mix_hash(const KeyMixHash& hash, DeviceId& remote, MixAesKey& key, bool& settled) const;

  // For a decoder that looked a key up with neither flag and touches and
  // confirms it only once the box has decoded: applies `touch` and `confirm`
  // to the key `hash` names when it is still `found`'s key; false (and
  // nothing changed) when the hash names no key or another one now. Never
  // scans.
  bool touch_found_key(const KeyMixHash& hash, const FoundKey& found, bool touch, bool confirm) const;
  // The same for the remote and key a look-up found, compared where they lie.
  bool touch_found_key(const KeyMixHash& hash, const DeviceId& remote, const MixAesKey& key, bool touch,
                       bool confirm) const;

  // Records a key the remote sent in an Exchange, as Received; a key the
  // remote's list already holds (same mix key) is only refreshed, its state
  // kept. A remote holds at most 4 received keys: a fifth takes the place of
  // its oldest. True when the key was new.
  bool add_key(const MixAesKey& key, const DeviceId& remote) const;

  // Whether a verified Exchange may change anything. Its signature covers
  // neither its mix key nor where it came from, so one whose signed hash
  // came within the last 31 minutes under another mix key, or from another
  // address, is a replay: false, and its box is dropped. A copy of the same
  // Exchange from the same address (a resend) is admitted. `from` is null
  // for an Exchange that came through a super node, which is admitted and
  // binds the address of the first direct copy.
  bool admit_exchange(const tolm_base::HashValue& signed_hash, const MixAesKey& key,
                      const tolm_base::IpAddr* from) const;

  // Keeps only the remote's Unconfirmed keys in its list; the others stay
  // findable by mix hash.
  void reset_peer(const DeviceId& remote) const;

  // A new key is indexed by the minute it was stored in at first; the rest
  // of its window is hashed before the next lookup that misses. This does
  // it now, for a moment nothing waits on the store (a build just done), so
  // that miss, mostly the next build's Exchange, need not.
  void complete_windows() const;

  // ---- tests ----
  void set_key_wrapper_for_test(KeyWrapper wrapper) const;
  KeystoreCounts counts_for_test() const;
  // Length of the remote's list, or nothing when the remote has none.
  std::optional<size_t> remote_keys_for_test(const DeviceId& remote) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolm_yro::history
