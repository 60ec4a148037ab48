#pragma once
// For the tests of object resolution: signed devices, people and groups,
// an in-memory noc and a scripted meta chain, both counting what they are
// asked. Shared by the zone and name tests, the fuzz targets and the
// benchmark.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/area.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/people.h"
#include "tolm_mini/resolver/device_manager.h"
#include "tolm_mini/resolver/meta_access.h"
#include "tolm_mini/resolver/obj_searcher.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::resolver::test {

using tolm_base::AnyNamedObject;
using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_base::OODWorkMode;
using tolm_base::People;
using tolm_base::SimpleGroup;
using tolm_base::crypto::PrivateKey;
using tolm_base::crypto::PublicKey;
namespace noc = yro_store::noc;

// priv makes the signatures and pub goes into the object's desc.
struct Key {
  PrivateKey priv;
  PublicKey pub;
};

// secp256k1 keys are cheap enough to make per test.
inline Key make_key() {
  auto priv = PrivateKey::generate_secp256k1();
  // The public key is derived before priv is moved into the result.
  auto pub = priv->public_key();
  return Key{std::move(*priv), std::move(*pub)};
}

// Signs the desc as it stands: a field of the desc changed afterwards is no longer covered by the
// signature.
template <class O>
void sign_desc(O& obj, const Key& key) {
  auto hash = obj.desc.raw_hash_value();
  auto sig = key.priv.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  auto& list = obj.signs.desc_signs_mut();
  // The list is absent until the first signature. Later calls append, so signing with two keys
  // leaves two signatures.
  if (!list) list.emplace();
  list->push_back(std::move(*sig));
}

// Works as sign_desc does, but over the body, which must be present because it is dereferenced
// unchecked. Signatures of desc and body are kept in separate lists.
template <class O>
void sign_body(O& obj, const Key& key) {
  auto hash = obj.body->raw_hash_value();
  auto sig = key.priv.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  auto& list = obj.signs.body_signs_mut();
  if (!list) list.emplace();
  list->push_back(std::move(*sig));
}

// A device of `key`, its body signed by it, in the given category, with an
// optional owner that signs its desc.
inline Device make_device(uint8_t seed, const Key& key, std::optional<ObjectId> owner = std::nullopt,
                          const Key* owner_key = nullptr,
                          tolm_base::DeviceCategory category = tolm_base::DeviceCategory::OOD,
                          uint64_t update_time = 1000) {
  std::array<uint8_t, 16> u{};
  // All sixteen bytes take the seed, so devices made with different seeds differ in their desc
  // even when they share a key.
  u.fill(seed);
  auto builder = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                     tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)},
                     tolm_base::DeviceBodyContent{})
                     .update_time(update_time);
  if (owner) builder = std::move(builder).owner(*owner);
  Device d = std::move(builder).build();
  // These desc fields are set on the built object and must come before the signing below and
  // before anyone asks for the id, since both are computed from the desc.
  d.desc.public_key = key.pub;
  // The category travels as the last part of the area; the other three parts are zero.
  d.desc.area = *tolm_base::objects::area::Area::create(0, 0, 0, static_cast<uint8_t>(category));
  d.desc.create_time = 1;
  // owner and owner_key are independent: an owner without a key gives an owned device whose desc
  // is unsigned, and a key that is not the owner's gives a desc signed by the wrong party.
  if (owner_key) sign_desc(d, *owner_key);
  sign_body(d, key);
  return d;
}

// The id comes from the desc alone, so a new body or a further signature leaves it unchanged.
inline DeviceId id_of(const Device& d) { return *tolm_base::device_id(d.desc); }

// A People of `key` listing `oods`, its body signed by `body_key` (its own
// key when none).
inline People make_people(const Key& key, std::vector<DeviceId> oods,
                          std::optional<OODWorkMode> mode = std::nullopt, std::optional<ObjectId> owner = std::nullopt,
                          const Key* body_key = nullptr, uint64_t update_time = 1000) {
  tolm_base::PeopleBodyContent body;
  body.ood_work_mode = mode;
  body.ood_list = std::move(oods);
  auto builder = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(
                     tolm_base::PeopleDescContent{}, std::move(body))
                     .update_time(update_time);
  if (owner) builder = std::move(builder).owner(*owner);
  People p = std::move(builder).build();
  p.desc.public_key = key.pub;
  p.desc.create_time = 2;
  // Passing a body_key other than key gives a People whose body signature does not match its own
  // public key. The desc is left unsigned; a test that needs it signed calls sign_desc.
  sign_body(p, body_key ? *body_key : key);
  return p;
}

// Returns null when the bytes do not decode, which callers must check before using the object.
inline std::shared_ptr<AnyNamedObject> decode_any(const std::vector<uint8_t>& raw) {
  auto d = AnyNamedObject::raw_decode(raw);
  return d.ok() ? std::make_shared<AnyNamedObject>(std::move(d->first)) : nullptr;
}

template <class O>
ObjectId object_id(const O& obj) {
  return *obj.desc.calculate_id();
}

template <class O>
std::vector<uint8_t> raw_of(const O& obj) {
  return *tolm_base::codec::raw::to_vec(obj);
}

// Goes through the encoded bytes, so the result is a separate object, as a receiver of those bytes
// would hold it.
template <class O>
std::shared_ptr<AnyNamedObject> any_of(const O& obj) {
  return decode_any(raw_of(obj));
}

// The noc in memory: the newest body kept, counts of reads and writes, and
// a switch that fails every operation.
class FakeNoc final : public noc::NocStore {
 public:
  // Kept behind a shared pointer so that a handle from clone_handle sees the same rows, counters
  // and switch. mu guards rows only; the atomics are read and set without it.
  struct Shared {
    std::mutex mu;
    std::map<ObjectId, noc::NocObjectData> rows;
    std::atomic<size_t> gets{0};
    std::atomic<size_t> puts{0};
    std::atomic<bool> fail{false};
  };
  FakeNoc() : s_(std::make_shared<Shared>()) {}
  explicit FakeNoc(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // Puts a row in place for a test or for FakeMeta: it replaces what is there whatever its update
  // time, ignores the fail switch and does not count as a put.
  void put_raw(const ObjectId& id, std::vector<uint8_t> raw) {
    std::lock_guard lock(s_->mu);
    noc::NocObjectData row;
    row.object_id = id;
    row.object = decode_any(raw);
    // Undecodable bytes are stored too, with a null object and time 0, so an insert with any later
    // time replaces them.
    row.update_time = row.object ? row.object->update_time() : 0;
    // Moved only now, because decode_any above still reads raw.
    row.object_raw = std::move(raw);
    s_->rows.insert_or_assign(id, std::move(row));
  }
  bool has(const ObjectId& id) const {
    std::lock_guard lock(s_->mu);
    return s_->rows.contains(id);
  }
  std::optional<std::vector<uint8_t>> raw(const ObjectId& id) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->rows.find(id);
    if (it == s_->rows.end()) return std::nullopt;
    return it->second.object_raw;
  }
  size_t gets() const { return s_->gets; }
  size_t puts() const { return s_->puts; }
  void set_fail(bool f) { s_->fail = f; }

  noc::Task<noc::NocInsertObjectResponse> insert_object(const noc::NocInsertObjectRequest& req) override {
    // Counted before the fail check, so refused inserts show up in puts() too.
    ++s_->puts;
    if (s_->fail) co_return HalvoError(HalvoErrorCode::ExecuteError, "fake noc down");
    std::lock_guard lock(s_->mu);
    const uint64_t t = req.object ? req.object->update_time() : 0;
    noc::NocInsertObjectResponse resp;
    auto it = s_->rows.find(req.object_id);
    if (it != s_->rows.end()) {
      // Only a strictly newer object replaces the row: over a stored time of 1000, an insert at
      // 1000 answers AlreadyExists and changes nothing, while one at 1001 answers Updated.
      if (t <= it->second.update_time) {
        resp.result = noc::NocInsertResult::AlreadyExists;
        co_return resp;
      }
      resp.result = noc::NocInsertResult::Updated;
    }
    // For an id not seen before, resp.result keeps its default value.
    noc::NocObjectData row;
    row.object_id = req.object_id;
    row.object_raw = req.object_raw;
    row.object = req.object;
    row.update_time = t;
    row.protocol = req.protocol;
    s_->rows.insert_or_assign(req.object_id, std::move(row));
    co_return resp;
  }
  noc::Task<std::optional<noc::NocObjectData>> get_object(const noc::NocGetObjectRequest& req) override {
    ++s_->gets;
    if (s_->fail) co_return HalvoError(HalvoErrorCode::ExecuteError, "fake noc down");
    std::lock_guard lock(s_->mu);
    auto it = s_->rows.find(req.object_id);
    if (it == s_->rows.end()) co_return std::nullopt;
    // The bytes are copied but the decoded object is shared with the stored row. The protocol is
    // not passed on.
    noc::NocObjectData copy;
    copy.object_id = it->second.object_id;
    copy.object_raw = it->second.object_raw;
    copy.object = it->second.object;
    copy.update_time = it->second.update_time;
    co_return copy;
  }
  noc::Task<noc::NocDeleteObjectResponse> delete_object(const noc::NocDeleteObjectRequest& req) override {
    std::lock_guard lock(s_->mu);
    noc::NocDeleteObjectResponse resp;
    // Ids are unique in the map, so the count is 1 for a stored id and 0 for an unknown one.
    resp.deleted_count = static_cast<uint32_t>(s_->rows.erase(req.object_id));
    co_return resp;
  }
  std::unique_ptr<noc::NocStore> clone_handle() const override { return std::make_unique<FakeNoc>(s_); }

 private:
  std::shared_ptr<Shared> s_;
};

// The meta chain as a table the test fills: objects by id (stored bytes,
// possibly of another object), names, a flush that replaces an object, and
// counts. Every answer first yields to the executor, so concurrent callers
// meet while one is under way.
class FakeMeta final : public MetaAccess {
 public:
  void put(const ObjectId& id, std::vector<uint8_t> raw) {
    std::lock_guard lock(mu_);
    objects_.insert_or_assign(id, std::move(raw));
  }
  template <class O>
  ObjectId put_object(const O& obj) {
    // The id is computed from the object, so it matches the stored bytes. To serve bytes under a
    // foreign id, call put directly.
    const ObjectId id = object_id(obj);
    put(id, raw_of(obj));
    return id;
  }
  // The answer may be a name, none or an error, which get_name hands back as it is. A name that
  // was never put answers none as well.
  void put_name(const std::string& name, HalvoResult<std::optional<tolm_base::base::name::NameInfo>> answer) {
    std::lock_guard lock(mu_);
    names_.insert_or_assign(name, std::move(answer));
  }
  void put_link(const std::string& name, tolm_base::base::name::NameLink link) {
    tolm_base::base::name::NameInfo info;
    // Only the link is set; the rest of the record keeps its defaults.
    info.entry.link = std::move(link);
    put_name(name, std::optional<tolm_base::base::name::NameInfo>(std::move(info)));
  }
  // What the next flush of `id` puts in place of the object (true), or
  // false (unchanged) when none is set.
  void on_flush(const ObjectId& id, std::vector<uint8_t> raw) {
    std::lock_guard lock(mu_);
    flush_to_.insert_or_assign(id, std::move(raw));
  }
  // get_name never answers.
  void hang_names(bool h) { hang_names_ = h; }
  // While an error is set, get_object answers it for every id, stored or not; nullopt turns normal
  // answers back on.
  void fail_objects(std::optional<HalvoError> e) {
    std::lock_guard lock(mu_);
    object_error_ = std::move(e);
  }
  size_t object_calls(const ObjectId& id) const {
    std::lock_guard lock(mu_);
    auto it = object_calls_.find(id);
    return it == object_calls_.end() ? 0 : it->second;
  }
  size_t object_calls() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& kv : object_calls_) n += kv.second;
    return n;
  }
  size_t name_calls() const { return name_calls_; }
  size_t flush_calls() const { return flush_calls_; }

  boost::asio::awaitable<HalvoResult<std::optional<MetaObject>>> get_object(const ObjectId& id) override {
    // The yield comes before the lock: a std::mutex must be released by the thread that took it,
    // and the coroutine may resume on another one. Keep any new co_await above the lock.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so errors and misses count as calls too.
    ++object_calls_[id];
    if (object_error_) co_return *object_error_;
    auto it = objects_.find(id);
    if (it == objects_.end()) co_return std::nullopt;
    // Decoded afresh for each answer, so callers do not share an object. Its id is not compared
    // with the one asked for, which lets a test serve another object's bytes and see how the
    // caller takes it.
    auto obj = decode_any(it->second);
    if (!obj) co_return HalvoError(HalvoErrorCode::InvalidFormat, "fake meta: undecodable");
    // As the client does, a found object is kept in the noc.
    if (noc_) noc_->put_raw(id, it->second);
    co_return MetaObject{it->second, obj};
  }
  boost::asio::awaitable<HalvoResult<std::optional<tolm_base::base::name::NameInfo>>> get_name(
      const std::string& name) override;
  boost::asio::awaitable<HalvoResult<bool>> flush_object(const ObjectId& id) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mu_);
    ++flush_calls_;
    auto it = flush_to_.find(id);
    if (it == flush_to_.end()) co_return false;
    // From here on get_object serves the replacement as well.
    objects_.insert_or_assign(id, it->second);
    // put_raw takes the noc's own lock while mu_ is held. FakeNoc does not call back into
    // FakeMeta, so the two locks cannot be taken in the opposite order.
    if (noc_) noc_->put_raw(id, it->second);
    // A replacement is used once: the next flush of this id answers false unless on_flush is
    // called again. The erase comes last because the lines above read through the iterator.
    flush_to_.erase(it);
    co_return true;
  }
  // A flush also lands in this noc, as the client's does.
  void bind_noc(std::shared_ptr<FakeNoc> n) { noc_ = std::move(n); }

 private:
  mutable std::mutex mu_;
  std::map<ObjectId, std::vector<uint8_t>> objects_;
  std::map<std::string, HalvoResult<std::optional<tolm_base::base::name::NameInfo>>> names_;
  std::map<ObjectId, std::vector<uint8_t>> flush_to_;
  std::map<ObjectId, size_t> object_calls_;
  std::optional<HalvoError> object_error_;
  std::atomic<size_t> name_calls_{0};
  std::atomic<size_t> flush_calls_{0};
  // Atomic because it is switched without mu_ while queries may be running.
  std::atomic<bool> hang_names_{false};
  // Null until bind_noc is called; objects found or flushed before that are not kept in any noc.
  std::shared_ptr<FakeNoc> noc_;
};

inline boost::asio::awaitable<HalvoResult<std::optional<tolm_base::base::name::NameInfo>>> FakeMeta::get_name(
    const std::string& name) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // Counted before the query can hang, so a test can tell from name_calls() that it has arrived.
  ++name_calls_;
  // Looked at once per query: switching it off later does not release a query that is already
  // waiting.
  if (hang_names_) {
    // Until the caller gives up (cancels) or its context goes.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // With as_tuple a cancelled wait returns its error code instead of throwing, so control
    // reaches this line. The lock is taken only further down, so a hanging query blocks no other
    // caller.
    co_return HalvoError(HalvoErrorCode::Aborted, "fake meta: name query dropped");
  }
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) co_return std::nullopt;
  co_return it->second;
}

// A verifier, the three searchers and a device manager over a fake noc and
// a fake meta chain, for a local device of its own key.
struct ResolverRig {
  // Members are initialised in the order they are declared, and later ones use earlier ones: local
  // needs local_key, the verifier needs local and meta, and the searchers need the verifier and
  // the noc. Reordering them would read members not yet built.
  Key local_key = make_key();
  Device local = make_device(0x01, local_key);
  std::shared_ptr<FakeNoc> noc = std::make_shared<FakeNoc>();
  std::shared_ptr<FakeMeta> meta = std::make_shared<FakeMeta>();
  std::shared_ptr<ObjectVerifier> verifier = std::make_shared<ObjectVerifier>(id_of(local), meta);
  // The rig puts no remote searcher into this slot; the composite searcher holds the same slot, so
  // a test can reach it from here.
  std::shared_ptr<RemoteSearcherSlot> remote = std::make_shared<RemoteSearcherSlot>();
  std::shared_ptr<NocObjectSearcher> noc_searcher = std::make_shared<NocObjectSearcher>(noc, id_of(local));
  std::shared_ptr<MetaObjectSearcher> meta_searcher = std::make_shared<MetaObjectSearcher>(meta, verifier);
  std::shared_ptr<CompositeObjectSearcher> searcher =
      std::make_shared<CompositeObjectSearcher>(meta_searcher, noc_searcher, remote);
  // Null until init runs, because creating the manager can fail and needs the bindings made first.
  std::shared_ptr<DeviceManager> devices;

  explicit ResolverRig(size_t capacity = kDefaultDeviceCacheCapacity) { init(capacity); }
  // The local device made by the caller (an owned one, say).
  ResolverRig(Key key, Device device, size_t capacity = kDefaultDeviceCacheCapacity)
      : local_key(std::move(key)), local(std::move(device)) {
    // Built again in order of dependency: the meta searcher takes the new verifier, and the
    // composite takes both new searchers. Replacing one alone would leave the others holding an
    // earlier instance.
    verifier = std::make_shared<ObjectVerifier>(id_of(local), meta);
    noc_searcher = std::make_shared<NocObjectSearcher>(noc, id_of(local));
    meta_searcher = std::make_shared<MetaObjectSearcher>(meta, verifier);
    searcher = std::make_shared<CompositeObjectSearcher>(meta_searcher, noc_searcher, remote);
    init(capacity);
  }

 private:
  void init(size_t capacity) {
    // Both bindings are made before the device manager is created over these parts, so they share
    // one noc from its first lookup on.
    verifier->bind_noc(noc);
    meta->bind_noc(noc);
    // The manager gets a clone, so the rig's local stays usable for tests.
    devices = *DeviceManager::create(noc, verifier, searcher, local.clone(), capacity);
  }
};

}  // namespace tolm_mini::resolver::test
