/*
 * Looks up objects and names at the meta service, and passes fetched objects on to the noc. Each
 * lookup first asks the fail cache, then the client, and reports the outcome back so that later
 * lookups can be held off. The fail cache locks only inside its own calls, so no lock of its is
 * held across a wait. Reading an object returns it whatever the noc says, while flushing returns
 * the noc's verdict. Without a client, every lookup answers with the error that explains why.
 */
#include "tolm_mini/meta/raw_meta.h"

#include <utility>

#include "tolm_base/log/log.h"

namespace tolm_mini::meta::raw_meta {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_mini::yro_store::noc::NocInsertObjectRequest;
using tolm_mini::yro_store::noc::NocInsertResult;

}  // namespace

HalvoResult<RawMetaCache> RawMetaCache::create(const MetaTarget& target, std::shared_ptr<NocStore> noc,
                                               MetaFailCacheSettings settings, MetaClocks clocks) {
  TOLM_INFO(kTarget, "raw meta cache: {}", tolm_meta_lib::loggable_text(target));
  MetaFailCache fail_cache(settings, std::move(clocks));
  auto client = MetaClient::create(target);
  if (!client.ok()) {
    // No service (Formal): the stack opens all the same, and each lookup
    // answers why nothing was asked.
    if (client.error().code() != HalvoErrorCode::NotImplement) return std::move(client).error();
    // Exactly one of client and client_error is set. The lookups rely on this, as they dereference
    // the error whenever the client is null.
    return RawMetaCache(nullptr, std::make_shared<const HalvoError>(client.error()), std::move(noc),
                        std::move(fail_cache));
  }
  return RawMetaCache(std::make_shared<const MetaClient>(std::move(*client)), nullptr, std::move(noc),
                      std::move(fail_cache));
}

RawMetaCache::RawMetaCache(MetaClient client, std::shared_ptr<NocStore> noc, MetaFailCache fail_cache)
    : RawMetaCache(std::make_shared<const MetaClient>(std::move(client)), nullptr, std::move(noc),
                   std::move(fail_cache)) {}

RawMetaCache::RawMetaCache(std::shared_ptr<const MetaClient> client, std::shared_ptr<const HalvoError> client_error,
                           std::shared_ptr<NocStore> noc, MetaFailCache fail_cache)
    : noc_(std::move(noc)),
      meta_client_(std::move(client)),
      client_error_(std::move(client_error)),
      fail_cache_(std::move(fail_cache)),
      device_id_(DeviceId()),
      name_failed_lines_(std::make_shared<tolm_base::log::BackoffLogLimiter>()) {}

// The copy shares the client, the noc, the fail cache and the log limiter, so a failure seen
// through one handle holds back the others.
std::unique_ptr<MetaCache> RawMetaCache::clone_meta() const { return std::make_unique<RawMetaCache>(*this); }

// A missing object is an empty value and not an error, whether the service says so now or the fail
// cache remembers it. Other remembered failures come back as errors.
Task<std::optional<MetaObjectData>> RawMetaCache::get_from_meta(ObjectId id) const {
  if (!meta_client_) co_return *client_error_;
  auto key = MetaFailCacheKey::object(id);
  if (auto e = fail_cache_.check(key)) {
    if (e->code() == HalvoErrorCode::NotFound) co_return std::optional<MetaObjectData>();
    co_return std::move(*e);
  }
  // Keep the client alive across the wait whatever happens to this handle.
  std::shared_ptr<const MetaClient> client = meta_client_;
  auto lookup = co_await client->lookup_object(id);
  if (!lookup.result.ok()) {
    HalvoError e = std::move(lookup.result).error();
    // A malformed object or one of another id is that key's fault: the
    // service answered, and other lookups need not wait for it.
    if (lookup.object_fault) {
      // The error is copied here because it is also returned below.
      fail_cache_.on_key_error(std::move(key), e);
    } else {
      // on_error decides by kind whether this stays with the key or opens the window for all
      // lookups.
      fail_cache_.on_error(std::move(key), e);
    }
    co_return e;
  }
  if (!lookup.result->has_value()) {
    fail_cache_.on_success();
    // The service answered, but the miss is stored under the key, so repeated lookups of an absent
    // object do not reach the service until the entry expires.
    fail_cache_.on_error(std::move(key), HalvoError(HalvoErrorCode::NotFound));
    co_return std::optional<MetaObjectData>();
  }
  fail_cache_.on_success();
  // The first star takes the optional out of the result and the second takes the object out of the
  // optional; both were checked above.
  auto& fetched = **lookup.result;
  co_return std::optional<MetaObjectData>(MetaObjectData{
      std::move(fetched.object_raw), std::make_shared<AnyNamedObject>(std::move(fetched.object))});
}

// True means the noc changed something: a new object, an update or merged signatures.
// AlreadyExists gives false, and a noc failure is passed on as the error.
Task<bool> RawMetaCache::put_object_to_noc(ObjectId id, const MetaObjectData& data) const {
  NocInsertObjectRequest req;
  req.protocol = tolm_lib::NONInputProtocol::Meta;
  req.source = device_id_;
  req.object_id = id;
  req.object_raw = data.object_raw;
  req.object = data.object;
  req.flags = 0;
  // Nobody has checked the fetched copy's signatures.
  req.merge_signs = false;
  std::shared_ptr<NocStore> noc = noc_;
  auto resp = co_await noc->insert_object(req);
  std::string text = id.to_string();
  if (!resp.ok()) {
    TOLM_ERROR(kTarget, "put_object to noc error! {}, {}", text, resp.error().to_string());
    co_return std::move(resp).error();
  }
  switch (resp->result) {
    case NocInsertResult::Accept: TOLM_INFO(kTarget, "put meta object to noc success! {}", text); co_return true;
    case NocInsertResult::AlreadyExists: TOLM_INFO(kTarget, "meta object alreay in noc: {}", text); co_return false;
    case NocInsertResult::Updated: TOLM_INFO(kTarget, "put meta object to noc and updated! {}", text); co_return true;
    case NocInsertResult::Merged: break;
  }
  TOLM_INFO(kTarget, "meta object alreay in noc but signs merged: {}", text);
  co_return true;
}

Task<std::optional<MetaObjectData>> RawMetaCache::get_object(ObjectId id) {
  HALVO_CO_TRY(auto data, co_await get_from_meta(id));
  if (data) {
    // Its outcome is logged there; the caller gets the object either way.
    (void)co_await put_object_to_noc(id, *data);
  }
  co_return data;
}

// The key's entry is dropped first, or a remembered miss would answer instead of the service. An
// open back-off window still applies. False means either that the object is missing or that the
// noc already held it.
Task<bool> RawMetaCache::flush_object(ObjectId id) {
  (void)fail_cache_.remove(MetaFailCacheKey::object(id));
  HALVO_CO_TRY(auto data, co_await get_from_meta(id));
  if (!data) co_return false;
  co_return co_await put_object_to_noc(id, *data);
}

Task<std::optional<NameRecord>> RawMetaCache::get_name_from_meta(std::string name) const {
  if (!meta_client_) co_return *client_error_;
  auto key = MetaFailCacheKey::name(name);
  // Unlike the object lookup, a remembered NotFound is returned as an error here; get_name turns
  // it into an empty value.
  if (auto e = fail_cache_.check(key)) co_return std::move(*e);
  std::shared_ptr<const MetaClient> client = meta_client_;
  auto r = co_await client->get_name(name);
  if (!r.ok()) {
    fail_cache_.on_error(std::move(key), r.error());
    co_return std::move(r).error();
  }
  // An answer without a record is a success too, so it is not remembered and the next call asks
  // again.
  fail_cache_.on_success();
  co_return r;
}

Task<std::optional<NameRecord>> RawMetaCache::get_name(std::string name) {
  auto r = co_await get_name_from_meta(name);
  if (!r.ok()) {
    const HalvoError& e = r.error();
    if (e.code() == HalvoErrorCode::NotFound) {
      TOLM_WARN(kTarget, "get name from meta chain but not found! name={} err={}", name, e.to_string());
      co_return std::optional<NameRecord>();
    }
    // The caller gets Unknown whatever the first error was; its code survives only in this text.
    std::string msg = "get name from meta chain failed! name=" + name + " err=" + e.to_string();
    TOLM_BACKOFF_LIMITED(tolm_base::log::LogLevel::Error, *name_failed_lines_, kTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::Unknown, std::move(msg));
  }
  // The service answered without a record, so there is no error to put in the line, unlike the
  // NotFound case above.
  if (!r->has_value()) TOLM_WARN(kTarget, "get name from meta chain but not found! name={}", name);
  co_return r;
}

}  // namespace tolm_mini::meta::raw_meta
