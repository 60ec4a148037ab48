#include "tolm_yro/history/keystore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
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
// A refreshed key holds at most 2 x 15 + 1 minute hashes (the window moves
// forward or stays), so they fit a ring of 32.
constexpr size_t kRing = 32;
// Keys received from one remote; a new one past them replaces its oldest.
constexpr size_t kMaxReceivedPerRemote = 4;
// At most this many stored keys wait for a miss to complete their windows;
// storing one more completes the oldest, so a store that never misses still
// hashes every key's window once.
constexpr size_t kMaxPendingWindows = 16;
// The smallest capacity whose five quarters leave a key to evict.
constexpr uint64_t kMinEvictingCapacity = 4;

// Expired: past its expiry when a scan came by; a direct hit brings it back,
// a sweep drops it once nobody used it for long.
enum class Generation : uint8_t { None, Current, Older, Expired };

// One stored key. Entries are shared between the remote's list, the hash
// index and a generation list, and are only touched under the store's lock,
// so their count is a plain integer.
struct KeyEntry {
  uint32_t refs = 0;
  Generation generation = Generation::None;
  // Taken out of the store (evicted, or dropped as expired from its
  // remote's list): a hash that still names it, a retired one until the
  // purge, no longer finds it, so it cannot come back outside every list.
  bool removed = false;
  KeyState state = KeyState::Received;
  uint8_t ring_head = 0;   // slot of first_minute's hash
  uint8_t ring_count = 0;  // minutes held, contiguous from first_minute
  // Stored with only the minute it was stored in hashed (first_minute): the
  // rest of the window it had then is added before a miss or a later minute
  // could need it (complete_window).
  bool window_pending = false;
  KeyEntry* prev = nullptr;  // generation list links
  KeyEntry* next = nullptr;
  WallTime expire_time;
  WallTime last_use_time;
  uint64_t first_minute = 0;
  KeyMixHash base_hash;
  MixAesKey key;
  std::array<KeyMixHash, kRing> ring;
  DeviceId remote;
  std::vector<uint8_t> key_encrypted;

  const KeyMixHash& hash_at(size_t i) const { return ring[(ring_head + i) % kRing]; }
};

class EntryRef {
 public:
  EntryRef() = default;
  explicit EntryRef(KeyEntry* p) : p_(p) {
    if (p_) ++p_->refs;
  }
  EntryRef(const EntryRef& o) : EntryRef(o.p_) {}
  EntryRef(EntryRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  EntryRef& operator=(EntryRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~EntryRef() {
    if (p_ && --p_->refs == 0) delete p_;
  }
  KeyEntry* get() const { return p_; }
  KeyEntry* operator->() const { return p_; }
  KeyEntry& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const EntryRef& a, const EntryRef& b) { return a.p_ == b.p_; }

 private:
  KeyEntry* p_ = nullptr;
};

// A doubly linked list through the entries' own links; it holds a reference
// on each entry it links.
class GenList {
 public:
  GenList(Generation g) : gen_(g) {}  // NOLINT(google-explicit-constructor)
  GenList(const GenList&) = delete;
  GenList& operator=(const GenList&) = delete;
  GenList(GenList&& o) noexcept
      : gen_(o.gen_), head_(std::exchange(o.head_, nullptr)), tail_(std::exchange(o.tail_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  GenList& operator=(GenList&&) = delete;
  ~GenList() {
    while (head_) pop_front();
  }

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  KeyEntry* front() const { return head_; }
  KeyEntry* back() const { return tail_; }

  void push_front(KeyEntry* e) {
    link(e, nullptr, head_);
  }
  void push_back(KeyEntry* e) { link(e, tail_, nullptr); }

  // Unlinks; the caller holds its own reference while it still uses e.
  void remove(KeyEntry* e) {
    (e->prev ? e->prev->next : head_) = e->next;
    (e->next ? e->next->prev : tail_) = e->prev;
    e->prev = e->next = nullptr;
    e->generation = Generation::None;
    --size_;
    EntryRef drop;
    drop = adopt(e);
  }
  void pop_front() { remove(head_); }

  // Moves all of `other`'s entries in front of this list's, keeping order.
  void splice_front(GenList& other) {
    if (other.empty()) return;
    for (KeyEntry* e = other.head_; e; e = e->next) e->generation = gen_;
    other.tail_->next = head_;
    (head_ ? head_->prev : tail_) = other.tail_;
    head_ = other.head_;
    size_ += other.size_;
    other.head_ = other.tail_ = nullptr;
    other.size_ = 0;
  }

 private:
  static EntryRef adopt(KeyEntry* e) {
    EntryRef r(e);
    --e->refs;  // the list's reference passes to r
    return r;
  }
  void link(KeyEntry* e, KeyEntry* after, KeyEntry* before) {
    ++e->refs;
    e->generation = gen_;
    e->prev = after;
    e->next = before;
    (after ? after->next : head_) = e;
    (before ? before->prev : tail_) = e;
    ++size_;
  }

  Generation gen_;
  KeyEntry* head_ = nullptr;
  KeyEntry* tail_ = nullptr;
  size_t size_ = 0;
};

// The hash index: mix hash -> entry, open addressing with linear probing and
// backward-shift removal, at most half full. Written here rather than taken
// from a library map because the minute scan overlaps its index writes with
// the hashing of the next key, which needs the slot of a hash prefetched.
class MixHashIndex {
 public:
  explicit MixHashIndex(uint64_t seed) : seed_(seed) { rebuild(16); }
  MixHashIndex(MixHashIndex&&) noexcept = default;
  MixHashIndex& operator=(MixHashIndex&&) noexcept = default;

  size_t size() const { return size_; }

  KeyEntry* find(const KeyMixHash& h) const {
    uint64_t k = key_of(h);
    if (k & kFlag) return nullptr;  // no mix hash has the top bit set
    for (size_t i = home(k);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == k) return s.value.get();
      if (s.key == kEmpty) return nullptr;
    }
  }

  void prefetch(const KeyMixHash& h) const { __builtin_prefetch(&slots_[home(key_of(h))], 1); }

  void insert_or_assign(const KeyMixHash& h, KeyEntry* e) {
    if ((size_ + 1) * 2 > slots_.size()) rebuild(slots_.size() * 2);
    uint64_t k = key_of(h);
    for (size_t i = home(k);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == k) {
        s.value = EntryRef(e);
        return;
      }
      if (s.key == kEmpty) {
        s.key = k;
        s.value = EntryRef(e);
        ++size_;
        return;
      }
    }
  }

  // Removes the hash; with `owner` only while it names that entry.
  void erase(const KeyMixHash& h, const KeyEntry* owner = nullptr) {
    uint64_t k = key_of(h);
    if (k & kFlag) return;
    size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == k) break;
      if (slots_[i].key == kEmpty) return;
    }
    if (owner != nullptr && slots_[i].value.get() != owner) return;
    // Later slots of the run move back unless their home lies in (i, j].
    for (size_t j = (i + 1) & mask_; slots_[j].key != kEmpty; j = (j + 1) & mask_) {
      size_t want = home(slots_[j].key);
      bool stays = i <= j ? (i < want && want <= j) : (i < want || want <= j);
      if (stays) continue;
      slots_[i].key = slots_[j].key;
      slots_[i].value = std::move(slots_[j].value);
      i = j;
    }
    slots_[i].key = kEmpty;
    slots_[i].value = EntryRef();
    --size_;
  }

 private:
  // Byte 0 is the low byte: its top bit is bit 7, clear in every mix hash.
  static constexpr uint64_t kFlag = 0x80;
  static constexpr uint64_t kEmpty = kFlag;
  struct Slot {
    uint64_t key = kEmpty;
    EntryRef value;
  };

  static uint64_t key_of(const KeyMixHash& h) {
    uint64_t v;
    std::memcpy(&v, h.bytes.data(), sizeof(v));
    return v;
  }
  size_t home(uint64_t k) const {
    // Mix hashes are SHA-256 output, spread already; the seed keeps a remote
    // that picks its mix keys from steering many of them into one run.
    uint64_t v = (k ^ seed_) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v >> shift_);
  }
  void rebuild(size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(n);
    mask_ = n - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(n));
    size_ = 0;
    for (Slot& s : old) {
      if (s.key == kEmpty) continue;
      size_t i = home(s.key);
      while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      ++size_;
    }
  }

  uint64_t seed_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  size_t size_ = 0;
};

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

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
  MixHashIndex by_hash{process_seed()};
  GenList current_keys{Generation::Current};
  uint64_t current_minute = 0;
  GenList older_keys{Generation::Older};
  GenList expired_keys{Generation::Expired};
  // The minute of the last sweep of unused keys.
  uint64_t swept_minute = 0;
  std::vector<KeyMixHash> retired_hashes;
  // Keys stored since the last miss whose windows may still be pending,
  // oldest first.
  std::deque<EntryRef> pending_windows;
  std::chrono::nanoseconds active_time{};
  uint64_t capacity = 0;

  // ---- generation lists ----

  void take_off_list(KeyEntry& e) {
    // Read before the removal, which may drop the last reference.
    const Generation g = e.generation;
    if (g == Generation::Current) current_keys.remove(&e);
    if (g == Generation::Older) older_keys.remove(&e);
    if (g == Generation::Expired) expired_keys.remove(&e);
  }

  void push_current(KeyEntry* e, bool front, uint64_t minute) {
    if (current_keys.empty()) current_minute = minute;
    if (front) {
      current_keys.push_front(e);
    } else {
      current_keys.push_back(e);
    }
  }

  // ---- hashes ----

  void unindex(const KeyEntry& e, const KeyMixHash& h) {
    by_hash.erase(h, &e);
  }

  void unindex_all(const KeyEntry& e) {
    unindex(e, e.base_hash);
    for (size_t i = 0; i < e.ring_count; ++i) unindex(e, e.hash_at(i));
  }

  // Index writes of a scan, each made a few keys after its slot was
  // prefetched, so the miss overlaps the hashing in between.
  struct PendingIndex {
    static constexpr size_t kDepth = 4;
    std::array<std::pair<KeyMixHash, EntryRef>, kDepth> items;
    size_t head = 0;
    size_t count = 0;
  };

  void index_later(PendingIndex& p, const KeyMixHash& h, KeyEntry* e) {
    by_hash.prefetch(h);
    if (p.count == PendingIndex::kDepth) {
      auto& oldest = p.items[p.head];
      by_hash.insert_or_assign(oldest.first, oldest.second.get());
      oldest = {h, EntryRef(e)};
      p.head = (p.head + 1) % PendingIndex::kDepth;
      return;
    }
    p.items[(p.head + p.count) % PendingIndex::kDepth] = {h, EntryRef(e)};
    ++p.count;
  }

  void flush_index(PendingIndex& p) {
    for (; p.count > 0; --p.count) {
      auto& oldest = p.items[p.head];
      by_hash.insert_or_assign(oldest.first, oldest.second.get());
      oldest.second = EntryRef();
      p.head = (p.head + 1) % PendingIndex::kDepth;
    }
  }

  // The entry's window moves to [minute - 15, minute + 15]. True when one of
  // the hashes it added is `wanted`. With `pending` the new hashes are
  // indexed a little later (before the scan returns).
  bool refresh(KeyEntry* e, uint64_t minute, const KeyMixHash* wanted, PendingIndex* pending = nullptr) {
    if (e->window_pending) {
      // In the minute it was stored in, its window is what it would be: the
      // hashes that only a miss needs can wait for one.
      if (minute == e->first_minute) return false;
      complete_window(e);
    }
    uint64_t low = minute >= kWindow ? minute - kWindow : 0;
    while (e->ring_count > 0 && e->first_minute < low) {
      retired_hashes.push_back(e->ring[e->ring_head]);
      e->ring_head = static_cast<uint8_t>((e->ring_head + 1) % kRing);
      --e->ring_count;
      ++e->first_minute;
    }
    if (e->ring_count == 0) e->first_minute = low;
    bool found = false;
    for (uint64_t m = e->first_minute + e->ring_count; m <= minute + kWindow; ++m) {
      KeyMixHash h = e->key.salted_hash(m);
      e->ring[(e->ring_head + e->ring_count) % kRing] = h;
      ++e->ring_count;
      if (pending != nullptr) {
        index_later(*pending, h, e);
      } else {
        by_hash.insert_or_assign(h, e);
      }
      if (wanted != nullptr && h == *wanted) found = true;
    }
    return found;
  }

  // The window a pending key would have had when stored, made as storing it
  // would have made it (its one hash is made again, to the same slot).
  void complete_window(KeyEntry* e) {
    if (!e->window_pending) return;
    e->window_pending = false;
    const uint64_t stored = e->first_minute;
    e->ring_head = 0;
    e->ring_count = 0;
    refresh(e, stored, nullptr);
  }

  // Before a miss: every stored key answers its whole window.
  void complete_pending() {
    for (const EntryRef& e : pending_windows)
      if (!e->removed) complete_window(e.get());
    pending_windows.clear();
  }

  // The hashes the index holds once every window is complete: a window
  // still pending counts as made, so the purge comes when it would have.
  uint64_t hashes_as_complete() const {
    uint64_t n = by_hash.size();
    for (const EntryRef& e : pending_windows)
      if (!e->removed && e->window_pending) n += 2 * kWindow;
    return n;
  }

  void purge_if_full() {
    if (hashes_as_complete() < 40 * capacity) return;
    // Many misses in flight at once instead of one after the other.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < retired_hashes.size(); ++i) {
      if (i + kAhead < retired_hashes.size()) by_hash.prefetch(retired_hashes[i + kAhead]);
      by_hash.erase(retired_hashes[i]);
    }
    retired_hashes.clear();
  }

  // ---- expiry ----

  static void update_expire(KeyEntry& e, bool confirm, WallTime candidate, WallTime now) {
    if (confirm && e.state == KeyState::Unconfirmed) {
      e.state = KeyState::Confirmed;
      e.key_encrypted.clear();
      e.key_encrypted.shrink_to_fit();
    }
    if (expiry_moves(e.expire_time, candidate, now)) e.expire_time = candidate;
  }

  // Whether a touch at `now` with that new expiry moves the current one.
  // Each clause holds from some moment on or until some moment, never
  // in between, so false at two times means false at all times between.
  static bool expiry_moves(WallTime cur, WallTime candidate, WallTime now) {
    return candidate < cur || cur < now || candidate - cur >= 60s || cur - now < candidate - cur;
  }

  WallTime expiry_from(WallTime now) const {
    return now + std::chrono::duration_cast<WallTime::duration>(active_time);
  }

  // ---- lookups ----

  EntryRef lookup_remote(const DeviceId& remote, bool touch, WallTime now) {
    auto it = by_remote.find(remote);
    if (it == by_remote.end() || it->second.empty()) return EntryRef();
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
    if (!(now < candidate->expire_time)) return EntryRef();
    candidate->last_use_time = now;
    update_expire(*candidate, false, touch ? expiry_from(now) : candidate->expire_time, now);
    return candidate;
  }

  EntryRef lookup_hash(const KeyMixHash& hash, bool touch, bool confirm, WallTime now) {
    uint64_t minute = types::unix_minute(now);
    EntryRef hit;
    KeyEntry* direct = by_hash.find(hash);
    if ((direct == nullptr || direct->removed) && !pending_windows.empty()) {
      complete_pending();
      direct = by_hash.find(hash);
    }
    if (direct != nullptr && !direct->removed) {
      hit = EntryRef(direct);
      refresh(hit.get(), minute, nullptr);
      // An expired key that a scan put aside (or took off the lists) and a
      // hit brings back rejoins the keys that scans look through.
      if (hit->generation == Generation::None || hit->generation == Generation::Expired) {
        take_off_list(*hit);
        push_current(hit.get(), true, minute);
      }
    } else {
      hit = scan(hash, minute, now);
      sweep_unused(now);
      purge_if_full();
      if (!hit) {
        TOLM_TRACE(kKeystoreTarget, "found by mix-hash: {} failed.", hash);
        return EntryRef();
      }
    }
    TOLM_TRACE(kKeystoreTarget, "found by mix-hash: {}", MixAesKey::kPlaceholder);
    hit->last_use_time = now;
    update_expire(*hit, confirm, touch ? expiry_from(now) : hit->expire_time, now);
    return hit;
  }

  EntryRef scan(const KeyMixHash& hash, uint64_t minute, WallTime now) {
    if (minute != current_minute) older_keys.splice_front(current_keys);
    PendingIndex pending;
    EntryRef hit;
    while (!older_keys.empty()) {
      EntryRef e(older_keys.front());
      // The next key's header came in while this one was hashed: fetch what
      // its own turn reads, and the header after it.
      if (const KeyEntry* n = e->next) {
        if (n->next != nullptr) __builtin_prefetch(n->next, 1);
        const char* key = reinterpret_cast<const char*>(&n->key.mix_key);
        __builtin_prefetch(key);
        __builtin_prefetch(key + 48);
        __builtin_prefetch(&n->ring[n->ring_head], 1);
        __builtin_prefetch(&n->ring[(n->ring_head + n->ring_count) % kRing], 1);
      }
      older_keys.pop_front();
      if (e->removed) continue;
      if (e->expire_time <= now) {
        // Still counted, and evicted first, until a sweep drops it.
        expired_keys.push_back(e.get());
        continue;
      }
      bool found = refresh(e.get(), minute, &hash, &pending);
      push_current(e.get(), found, minute);
      if (found) {
        hit = std::move(e);
        break;
      }
    }
    flush_index(pending);
    return hit;
  }

  // ---- insert and eviction ----

  EntryRef insert(const MixAesKey& key, const DeviceId& remote, KeyState state,
                  std::vector<uint8_t> key_encrypted, WallTime now, bool* fresh = nullptr) {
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
      refresh(entry.get(), minute, nullptr);
    } else {
      if (fresh != nullptr) *fresh = true;
      // A remote announces a key per Exchange, and an Exchange's signature
      // does not cover its mix key: its oldest received keys make room, so
      // a sender cannot fill the store with its own.
      if (state == KeyState::Received) {
        size_t received = 0;
        for (const auto& e : list) received += e->state == KeyState::Received ? 1 : 0;
        for (auto it = list.begin(); received >= kMaxReceivedPerRemote && it != list.end();) {
          if ((*it)->state != KeyState::Received) {
            ++it;
            continue;
          }
          EntryRef old = *it;
          it = list.erase(it);
          take_off_list(*old);
          unindex_all(*old);
          old->removed = true;
          --received;
        }
      }
      entry = EntryRef(new KeyEntry());
      entry->state = state;
      entry->key_encrypted = std::move(key_encrypted);
      entry->expire_time = expire;
      entry->last_use_time = now;
      entry->key = key;
      entry->remote = remote;
      entry->base_hash = key.base_hash();
      TOLM_TRACE(kKeystoreTarget, "create new key mix-hash: {}, remote: {}", MixAesKey::kPlaceholder, remote);
      list.push_back(entry);
      push_current(entry.get(), true, minute);
      by_hash.insert_or_assign(entry->base_hash, entry.get());
      // The boxes under a new key come salted with the minute it was made
      // in, both ends reading one time: that minute's hash now. The other 30
      // serve a remote clock off by minutes, which reaches them through a
      // miss, so they are made when a miss or a later minute comes, off the
      // path of the build that made the key.
      const KeyMixHash h = key.salted_hash(minute);
      entry->first_minute = minute;
      entry->ring[0] = h;
      entry->ring_count = 1;
      entry->window_pending = true;
      by_hash.insert_or_assign(h, entry.get());
      if (pending_windows.size() == kMaxPendingWindows) {
        if (!pending_windows.front()->removed) complete_window(pending_windows.front().get());
        pending_windows.pop_front();
      }
      pending_windows.push_back(entry);
    }
    sweep_unused(now);
    purge_if_full();
    evict_if_full(entry);
    return entry;
  }

  // Batches of a quarter of the capacity once the lists reach five quarters
  // of it, never the entry just stored. Below a capacity of 4 five quarters
  // leave nothing to evict and the store would grow with every remote: it
  // holds what a capacity of 4 holds. The storing remote's own older keys
  // go first, then the oldest of all.
  void evict_if_full(const EntryRef& inserted) {
    const uint64_t held = current_keys.size() + older_keys.size() + expired_keys.size();
    const uint64_t kept = std::max<uint64_t>(capacity, kMinEvictingCapacity);
    const uint64_t limit = 5 * kept / 4;
    if (held < limit) return;
    uint64_t count = limit - kept;
    if (auto it = by_remote.find(inserted->remote); it != by_remote.end()) {
      std::vector<EntryRef> own;
      for (const auto& e : it->second)
        if (e != inserted && own.size() < count) own.push_back(e);
      for (const auto& e : own) {
        take_off_list(*e);
        remove_evicted(e);
        --count;
      }
    }
    for (GenList* from : {&expired_keys, &older_keys, &current_keys}) {
      while (count > 0) {
        KeyEntry* e = from->back();
        while (e != nullptr && e == inserted.get()) e = e->prev;
        if (e == nullptr) break;
        EntryRef ref(e);
        from->remove(e);
        remove_evicted(ref);
        --count;
      }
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
    // A remote's entry goes with its last key.
    if (list.empty()) by_remote.erase(it);
  }

  // Once a minute: keys past their expiry that nobody used for twice their
  // active time leave the store, and a remote's entry with its last key. A
  // stranger that sent one Exchange leaves nothing behind 10 minutes on
  // (with the defaults); an expired key a remote still uses stays findable.
  void sweep_unused(WallTime now) {
    const uint64_t minute = types::unix_minute(now);
    if (minute == swept_minute) return;
    swept_minute = minute;
    const auto unused_for = std::chrono::duration_cast<WallTime::duration>(2 * active_time);
    for (GenList* list : {&expired_keys, &older_keys, &current_keys}) {
      for (KeyEntry* e = list->front(); e != nullptr;) {
        KeyEntry* next = e->next;
        if (e->expire_time <= now && e->last_use_time + unused_for <= now) {
          EntryRef ref(e);
          list->remove(e);
          remove_evicted(ref);
        }
        e = next;
      }
    }
  }
};

struct Keystore::Shared {
  Shared(PrivateKey key, DeviceDesc desc, std::shared_ptr<const Signer> s, KeystoreConfig cfg,
         std::shared_ptr<const WallClock> c)
      : private_key(std::move(key)),
        local_desc(std::move(desc)),
        signer(std::move(s)),
        config(cfg),
        clock(c ? std::move(c) : types::system_wall_clock()) {
    auto g = lock();
    g->active_time = config.active_time;
    g->capacity = config.capacity;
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

  // Exchanges seen, by signed hash, oldest first in `exchange_order`.
  struct SeenExchange {
    AesKey mix_key;
    std::optional<tolm_base::IpAddr> from;
  };
  std::mutex exchanges_mu;
  std::unordered_map<std::string, SeenExchange> exchanges;
  std::deque<std::pair<WallTime, std::string>> exchange_order;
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
  key.keep_contexts();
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

bool Keystore::find_by_mix_hash(const KeyMixHash& hash, DeviceId& remote, MixAesKey& key) const {
  auto g = shared_->lock();
  EntryRef e = g->lookup_hash(hash, false, false, now());
  if (!e) return false;
  remote = e->remote;
  key = e->key;
  return true;
}

bool Keystore::find_by_mix_hash(const KeyMixHash& hash, DeviceId& remote, MixAesKey& key, bool& settled) const {
  auto g = shared_->lock();
  const WallTime t = now();
  EntryRef e = g->lookup_hash(hash, false, false, t);
  if (!e) return false;
  remote = e->remote;
  key = e->key;
  const WallTime later = t + kSettledFor;
  settled = e->state != KeyState::Unconfirmed && !KeystoreState::expiry_moves(e->expire_time, g->expiry_from(t), t) &&
            !KeystoreState::expiry_moves(e->expire_time, g->expiry_from(later), later);
  return true;
}

bool Keystore::touch_found_key(const KeyMixHash& hash, const FoundKey& found, bool touch, bool confirm) const {
  return touch_found_key(hash, found.remote, found.key, touch, confirm);
}

bool Keystore::touch_found_key(const KeyMixHash& hash, const DeviceId& remote, const MixAesKey& key, bool touch,
                               bool confirm) const {
  auto g = shared_->lock();
  KeyEntry* found_entry = g->by_hash.find(hash);
  if (found_entry == nullptr || found_entry->removed) return false;
  KeyEntry& e = *found_entry;
  if (!(e.remote == remote) || !e.key.same_key(key)) return false;
  WallTime t = now();
  e.last_use_time = t;
  KeystoreState::update_expire(e, confirm, touch ? g->expiry_from(t) : e.expire_time, t);
  return true;
}

bool Keystore::add_key(const MixAesKey& key, const DeviceId& remote) const {
  key.keep_contexts();
  bool fresh = false;
  auto g = shared_->lock();
  g->insert(key, remote, KeyState::Received, {}, now(), &fresh);
  return fresh;
}

bool Keystore::admit_exchange(const tolm_base::HashValue& signed_hash, const MixAesKey& key,
                              const tolm_base::IpAddr* from) const {
  // Past the window of hashes a key answers to, or past this many remembered
  // (a quarter of a kilobyte each), the oldest are forgotten.
  constexpr auto kRemembered = std::chrono::minutes(2 * kWindow + 1);
  const size_t most = std::max<size_t>(4096, static_cast<size_t>(shared_->config.capacity));
  const auto bytes = signed_hash.as_slice();
  std::string id(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const WallTime t = now();
  std::lock_guard lock(shared_->exchanges_mu);
  auto& seen = shared_->exchanges;
  auto& order = shared_->exchange_order;
  while (!order.empty() && (order.size() > most || order.front().first + kRemembered <= t)) {
    seen.erase(order.front().second);
    order.pop_front();
  }
  auto it = seen.find(id);
  if (it == seen.end()) {
    Shared::SeenExchange e{key.mix_key, std::nullopt};
    if (from != nullptr) e.from = *from;
    seen.emplace(id, std::move(e));
    order.emplace_back(t, std::move(id));
    return true;
  }
  if (!(it->second.mix_key == key.mix_key)) return false;
  if (from == nullptr) return true;
  if (!it->second.from) {
    it->second.from = *from;
    return true;
  }
  return *it->second.from == *from;
}

void Keystore::complete_windows() const {
  auto g = shared_->lock();
  g->complete_pending();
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
  // Counted as lookups see the store: every window complete.
  g->complete_pending();
  KeystoreCounts c;
  c.remotes = g->by_remote.size();
  c.hashes = g->by_hash.size();
  c.current_keys = g->current_keys.size();
  c.older_keys = g->older_keys.size();
  c.expired_keys = g->expired_keys.size();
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
