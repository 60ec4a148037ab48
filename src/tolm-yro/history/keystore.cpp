#include "tolm_yro/history/keystore.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_debug/panic/panic.h"

namespace tolm_yro::history {

using tolm_base::HalvoError;
using tolm_base::HalvoResult;

namespace {

using namespace std::chrono_literals;

// Minutes on either side of the current one that a refreshed key answers to.
constexpr uint64_t kWindow = 15;

struct KeyEntry;
using EntryRef = std::shared_ptr<KeyEntry>;
using GenList = std::list<EntryRef>;

enum class Generation : uint8_t { None, Current, Older };

struct KeyEntry {
  KeyState state = KeyState::Received;
  std::vector<uint8_t> key_encrypted;
  WallTime expire_time;
  WallTime last_use_time;
  MixAesKey key;
  DeviceId remote;
  // (minute, hash), increasing and contiguous.
  std::deque<std::pair<uint64_t, KeyMixHash>> minute_hashes;
  KeyMixHash base_hash;
  // Taken out of the store (evicted, or dropped as expired from its
  // remote's list): a hash that still names it, a retired one until the
  // purge, no longer finds it, so it cannot come back outside every list.
  bool removed = false;
  Generation generation = Generation::None;
  GenList::iterator position;  // valid while generation != None
};

// Mix hashes are SHA-256 output: their leading bytes are spread already.
struct MixHashHasher {
  size_t operator()(const KeyMixHash& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.bytes.data(), sizeof(v));
    return static_cast<size_t>(v ^ (v >> 29));
  }
};

FoundKey copy_of(const KeyEntry& e) {
  FoundKey f;
  f.state = e.state;
  if (e.state == KeyState::Unconfirmed) f.key_encrypted = e.key_encrypted;
  f.remote = e.remote;
  f.key = e.key;
  return f;
}

}  // namespace

struct KeystoreState {
  std::unordered_map<DeviceId, std::vector<EntryRef>> by_remote;
  std::unordered_map<KeyMixHash, EntryRef, MixHashHasher> by_hash;
  GenList current_keys;
  uint64_t current_minute = 0;
  GenList older_keys;
  std::deque<KeyMixHash> retired_hashes;
  std::chrono::nanoseconds active_time{};
  uint64_t capacity = 0;

  // ---- generation lists ----

  void take_off_list(KeyEntry& e) {
    if (e.generation == Generation::Current) current_keys.erase(e.position);
    if (e.generation == Generation::Older) older_keys.erase(e.position);
    e.generation = Generation::None;
  }

  void note_current_minute(uint64_t minute) {
    if (current_keys.empty()) current_minute = minute;
  }

  // Moves the entry at the front of older_keys to current_keys.
  void promote_front(bool to_front, uint64_t minute) {
    note_current_minute(minute);
    auto it = older_keys.begin();
    KeyEntry& e = **it;
    current_keys.splice(to_front ? current_keys.begin() : current_keys.end(), older_keys, it);
    e.generation = Generation::Current;
    e.position = it;
  }

  // ---- hashes ----

  void unindex(const KeyEntry& e, const KeyMixHash& h) {
    auto it = by_hash.find(h);
    if (it != by_hash.end() && it->second.get() == &e) by_hash.erase(it);
  }

  void unindex_all(const KeyEntry& e) {
    unindex(e, e.base_hash);
    for (const auto& mh : e.minute_hashes) unindex(e, mh.second);
  }

  // The entry's window moves to [minute - 15, minute + 15]. True when one of
  // the hashes it added is `wanted`.
  bool refresh(const EntryRef& e, uint64_t minute, const KeyMixHash* wanted) {
    uint64_t low = minute >= kWindow ? minute - kWindow : 0;
    auto& hashes = e->minute_hashes;
    while (!hashes.empty() && hashes.front().first < low) {
      retired_hashes.push_back(hashes.front().second);
      hashes.pop_front();
    }
    uint64_t next = low;
    if (!hashes.empty()) next = std::max(next, hashes.back().first + 1);
    bool found = false;
    for (uint64_t m = next; m <= minute + kWindow; ++m) {
      KeyMixHash h = e->key.salted_hash(m);
      hashes.emplace_back(m, h);
      by_hash.insert_or_assign(h, e);
      if (wanted != nullptr && h == *wanted) found = true;
    }
    return found;
  }

  void purge_if_full() {
    if (by_hash.size() < 40 * capacity) return;
    for (const auto& h : retired_hashes) by_hash.erase(h);
    retired_hashes.clear();
  }

  // ---- expiry ----

  static void update_expire(KeyEntry& e, bool confirm, WallTime candidate, WallTime now) {
    if (confirm && e.state == KeyState::Unconfirmed) {
      e.state = KeyState::Confirmed;
      e.key_encrypted.clear();
      e.key_encrypted.shrink_to_fit();
    }
    WallTime cur = e.expire_time;
    if (candidate < cur || cur < now || candidate - cur >= 60s || cur - now < candidate - cur) {
      e.expire_time = candidate;
    }
  }

  WallTime expiry_from(WallTime now) const {
    return now + std::chrono::duration_cast<WallTime::duration>(active_time);
  }

  // ---- lookups ----

  EntryRef lookup_remote(const DeviceId& remote, bool touch, WallTime now) {
    auto it = by_remote.find(remote);
    if (it == by_remote.end() || it->second.empty()) return nullptr;
    auto& list = it->second;
    EntryRef candidate = list.front();
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      EntryRef& e = list[i];
      if (e->expire_time <= now) {
        unindex_all(*e);
        e->removed = true;
        continue;
      }
      if (e->last_use_time > candidate->last_use_time) candidate = e;
      if (kept != i) list[kept] = std::move(e);
      ++kept;
    }
    list.resize(kept);
    if (list.empty()) by_remote.erase(it);
    if (!(now < candidate->expire_time)) return nullptr;
    candidate->last_use_time = now;
    update_expire(*candidate, false, touch ? expiry_from(now) : candidate->expire_time, now);
    return candidate;
  }

  EntryRef lookup_hash(const KeyMixHash& hash, bool touch, bool confirm, WallTime now) {
    uint64_t minute = types::unix_minute(now);
    EntryRef hit;
    auto it = by_hash.find(hash);
    if (it != by_hash.end() && !it->second->removed) {
      hit = it->second;
      refresh(hit, minute, nullptr);
      // An expired key that a scan took off the lists and a hit brings back
      // rejoins them, so eviction and later scans still see it.
      if (hit->generation == Generation::None) {
        note_current_minute(minute);
        current_keys.push_front(hit);
        hit->generation = Generation::Current;
        hit->position = current_keys.begin();
      }
    } else {
      hit = scan(hash, minute, now);
      purge_if_full();
      if (!hit) {
        TOLM_TRACE(kKeystoreTarget, "found by mix-hash: {} failed.", hash);
        return nullptr;
      }
    }
    TOLM_TRACE(kKeystoreTarget, "found by mix-hash: {}", MixAesKey::kPlaceholder);
    hit->last_use_time = now;
    update_expire(*hit, confirm, touch ? expiry_from(now) : hit->expire_time, now);
    return hit;
  }

  EntryRef scan(const KeyMixHash& hash, uint64_t minute, WallTime now) {
    if (minute != current_minute) {
      for (auto& e : current_keys) e->generation = Generation::Older;
      older_keys.splice(older_keys.begin(), current_keys);
    }
    while (!older_keys.empty()) {
      EntryRef e = older_keys.front();
      if (e->removed || e->expire_time <= now) {
        e->generation = Generation::None;
        older_keys.pop_front();
        continue;
      }
      bool found = refresh(e, minute, &hash);
      promote_front(found, minute);
      if (found) return e;
    }
    return nullptr;
  }

  // ---- insert and eviction ----

  EntryRef insert(const MixAesKey& key, const DeviceId& remote, KeyState state,
                  std::vector<uint8_t> key_encrypted, WallTime now) {
    uint64_t minute = types::unix_minute(now);
    WallTime expire = expiry_from(now);
    auto& list = by_remote[remote];
    EntryRef entry;
    if (state != KeyState::Unconfirmed) {
      for (const auto& e : list) {
        if (e->key.same_key(key)) {
          entry = e;
          break;
        }
      }
    }
    if (entry) {
      entry->last_use_time = now;
      update_expire(*entry, false, expire, now);
      refresh(entry, minute, nullptr);
    } else {
      entry = std::make_shared<KeyEntry>();
      entry->state = state;
      entry->key_encrypted = std::move(key_encrypted);
      entry->expire_time = expire;
      entry->last_use_time = now;
      entry->key = key;
      entry->remote = remote;
      entry->base_hash = key.base_hash();
      TOLM_TRACE(kKeystoreTarget, "create new key mix-hash: {}, remote: {}", MixAesKey::kPlaceholder, remote);
      list.push_back(entry);
      note_current_minute(minute);
      current_keys.push_front(entry);
      entry->generation = Generation::Current;
      entry->position = current_keys.begin();
      by_hash.insert_or_assign(entry->base_hash, entry);
      refresh(entry, minute, nullptr);
    }
    purge_if_full();
    evict_if_full();
    return entry;
  }

  void evict_if_full() {
    uint64_t limit = 5 * capacity / 4;
    if (current_keys.size() + older_keys.size() < limit) return;
    // A capacity below 4 gives limit == capacity: one key still goes.
    uint64_t count = std::max<uint64_t>(1, limit - capacity);
    for (uint64_t i = 0; i < count; ++i) {
      GenList& from = !older_keys.empty() ? older_keys : current_keys;
      if (from.empty()) break;
      EntryRef e = from.back();
      take_off_list(*e);
      remove_evicted(e);
    }
  }

  void remove_evicted(const EntryRef& e) {
    unindex_all(*e);
    e->removed = true;
    auto it = by_remote.find(e->remote);
    if (it == by_remote.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.rbegin(), list.rend(), e);
    if (pos == list.rend()) return;
    list.erase(std::next(pos).base());
    if (list.empty()) by_remote.erase(it);
  }

  void reset_peer(const DeviceId& remote) {
    auto it = by_remote.find(remote);
    if (it == by_remote.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const EntryRef& e) { return e->state != KeyState::Unconfirmed; }),
               list.end());
  }
};

struct Keystore::Shared {
  Shared(PrivateKey key, DeviceDesc desc, std::shared_ptr<const Signer> s, KeystoreConfig cfg,
         std::shared_ptr<const WallClock> c)
      : private_key(std::move(key)),
        local_desc(std::move(desc)),
        signer(std::move(s)),
        config(cfg),
        clock(c ? std::move(c) : types::system_wall_clock()),
        state(initial_state(cfg)) {}

  static KeystoreState initial_state(const KeystoreConfig& cfg) {
    KeystoreState st;
    st.active_time = cfg.active_time;
    st.capacity = cfg.capacity;
    return st;
  }

  tolm_debug::check::ReentryCheckedMutex<KeystoreState>::Guard lock() {
    auto g = state.lock();
    // A holder failed half-way through a change: the tables may be
    // inconsistent, and boxes must not be built or read from them.
    if (!g) TOLM_PANIC("Keystore: key state lock poisoned: {}", g.error().to_string());
    return std::move(g).value();
  }

  const PrivateKey private_key;
  const DeviceDesc local_desc;
  const std::shared_ptr<const Signer> signer;
  const KeystoreConfig config;
  const std::shared_ptr<const WallClock> clock;
  tolm_debug::check::ReentryCheckedMutex<KeystoreState> state;

  std::mutex wrapper_mu;
  KeyWrapper wrapper;  // empty: the public key's own
};

namespace {
std::shared_ptr<const Signer> signer_of(const PrivateKey& key, const DeviceDesc& desc) {
  return std::make_shared<tolm_base::crypto::PrivateKeySigner>(desc.public_key, key);
}
}  // namespace

Keystore::Keystore(PrivateKey private_key, DeviceDesc local_desc, std::shared_ptr<const Signer> signer,
                   KeystoreConfig config, std::shared_ptr<const WallClock> clock)
    : shared_(std::make_shared<Shared>(std::move(private_key), std::move(local_desc), std::move(signer), config,
                                       std::move(clock))) {}

Keystore::Keystore(PrivateKey private_key, DeviceDesc local_desc, KeystoreConfig config,
                   std::shared_ptr<const WallClock> clock)
    : Keystore(private_key, local_desc, signer_of(private_key, local_desc), config, std::move(clock)) {}

const PrivateKey& Keystore::private_key() const { return shared_->private_key; }
const PublicKey& Keystore::public_key() const { return shared_->local_desc.public_key; }
const DeviceDesc& Keystore::local_desc() const { return shared_->local_desc; }
const std::shared_ptr<const Signer>& Keystore::signer() const { return shared_->signer; }
const WallClock& Keystore::clock() const { return *shared_->clock; }
WallTime Keystore::now() const { return shared_->clock->now(); }
uint64_t Keystore::unix_minute() const { return types::unix_minute(now()); }
const KeystoreConfig& Keystore::config() const { return shared_->config; }

std::optional<FoundKey> Keystore::get_key_by_remote(const DeviceId& remote, bool touch) const {
  auto g = shared_->lock();
  EntryRef e = g->lookup_remote(remote, touch, now());
  if (!e) return std::nullopt;
  return copy_of(*e);
}

HalvoResult<FoundKey> Keystore::create_key(const DeviceDesc& remote_desc, bool touch) const {
  auto id = tolm_base::device_id(remote_desc);
  if (!id) {
    return HalvoError(id.error().code(), "Keystore::create_key/remote error: " + id.error().msg());
  }
  return create_key(*id, remote_desc.public_key, touch);
}

HalvoResult<FoundKey> Keystore::create_key(const DeviceId& remote, const PublicKey& remote_key, bool touch) const {
  {
    auto g = shared_->lock();
    if (EntryRef e = g->lookup_remote(remote, touch, now())) return copy_of(*e);
  }
  // Encrypting for an RSA key takes a while: done outside the lock, and the
  // lookup is repeated under it in case another task made a key meanwhile.
  KeyWrapper wrapper;
  {
    std::lock_guard lock(shared_->wrapper_mu);
    wrapper = shared_->wrapper;
  }
  auto wrapped = wrapper ? wrapper(remote_key) : remote_key.gen_aeskey_and_encrypt();
  if (!wrapped) {
    TOLM_WARN(kKeystoreTarget, "create key for remote {} failed: {}", remote, wrapped.error().to_string());
    return HalvoError(wrapped.error().code(), "Keystore::create_key/key_encrypted error: " + wrapped.error().msg());
  }
  auto mix = AesKey::random();
  if (!mix) {
    TOLM_WARN(kKeystoreTarget, "create key for remote {} failed: {}", remote, mix.error().to_string());
    return HalvoError(mix.error().code(), "Keystore::create_key/mix_key error: " + mix.error().msg());
  }
  MixAesKey key{std::move(wrapped->first), std::move(*mix)};
  auto g = shared_->lock();
  WallTime t = now();
  if (EntryRef e = g->lookup_remote(remote, touch, t)) return copy_of(*e);
  EntryRef e = g->insert(key, remote, KeyState::Unconfirmed, std::move(wrapped->second), t);
  return copy_of(*e);
}

std::optional<FoundKey> Keystore::get_key_by_mix_hash(const KeyMixHash& hash, bool touch, bool confirm) const {
  auto g = shared_->lock();
  EntryRef e = g->lookup_hash(hash, touch, confirm, now());
  if (!e) return std::nullopt;
  return copy_of(*e);
}

bool Keystore::touch_found_key(const KeyMixHash& hash, const FoundKey& found, bool touch, bool confirm) const {
  auto g = shared_->lock();
  auto it = g->by_hash.find(hash);
  if (it == g->by_hash.end() || it->second->removed) return false;
  KeyEntry& e = *it->second;
  if (!(e.remote == found.remote) || !e.key.same_key(found.key)) return false;
  WallTime t = now();
  e.last_use_time = t;
  KeystoreState::update_expire(e, confirm, touch ? g->expiry_from(t) : e.expire_time, t);
  return true;
}

void Keystore::add_key(const MixAesKey& key, const DeviceId& remote) const {
  auto g = shared_->lock();
  g->insert(key, remote, KeyState::Received, {}, now());
}

void Keystore::reset_peer(const DeviceId& remote) const {
  auto g = shared_->lock();
  g->reset_peer(remote);
}

void Keystore::set_key_wrapper_for_test(KeyWrapper wrapper) const {
  std::lock_guard lock(shared_->wrapper_mu);
  shared_->wrapper = std::move(wrapper);
}

KeystoreCounts Keystore::counts_for_test() const {
  auto g = shared_->lock();
  KeystoreCounts c;
  c.remotes = g->by_remote.size();
  c.hashes = g->by_hash.size();
  c.current_keys = g->current_keys.size();
  c.older_keys = g->older_keys.size();
  c.retired_hashes = g->retired_hashes.size();
  c.current_minute = g->current_minute;
  return c;
}

std::optional<size_t> Keystore::remote_keys_for_test(const DeviceId& remote) const {
  auto g = shared_->lock();
  auto it = g->by_remote.find(remote);
  if (it == g->by_remote.end()) return std::nullopt;
  return it->second.size();
}

}  // namespace tolm_yro::history
