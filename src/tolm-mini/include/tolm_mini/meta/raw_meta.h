#pragma once
// The object stack's way to the meta chain. Lookups of objects and names go
// through the fail cache (answered at once for a remembered failure or
// during a back-off), then to the meta-chain service; every object fetched
// is stored in the named-object cache (noc) with the protocol "meta". The
// cache does not read the noc: callers look there first.
//
//   auto cache = *RawMetaCache::create(MetaTarget::from_channel(), noc);
//   std::shared_ptr<MetaCache> handle = cache.clone_meta();
//   auto obj = co_await handle->get_object(id);   // none, the object, or an error
//
// A fetched object's computed id is checked against the id asked for; its
// signatures are not: that is the caller's, per kind (a check here would
// recurse through the verifier's own lookups of signers). So an object that
// is already stored is never given signatures from a fetched copy.
//
// Handles share the client, the noc and the fail cache; they hold no lock
// and serve any number of tasks. Keep a handle alive across its co_await;
// ids and names are taken by value, so a temporary argument is safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/log/backoff_limiter.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/device.h"
#include "tolm_base_meta/nft/nft.h"
#include "tolm_meta_lib/client.h"
#include "tolm_meta_lib/meta_target.h"
#include "tolm_mini/meta/fail_cache.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::meta::raw_meta {

using tolm_base::AnyNamedObject;
using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_base_meta::nft::NameRecord;
using tolm_meta_lib::MetaClient;
using tolm_meta_lib::MetaTarget;
using tolm_mini::yro_store::noc::NocStore;

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kTarget = "tolm_mini::meta::raw_meta";

struct MetaObjectData {
  std::vector<uint8_t> object_raw;         // exactly as the meta chain returned it
  std::shared_ptr<AnyNamedObject> object;  // decoded from object_raw, its id the one asked for
};

class MetaCache {
 public:
  virtual ~MetaCache() = default;
  // None when the meta chain does not have the object.
  virtual Task<std::optional<MetaObjectData>> get_object(ObjectId id) = 0;
  // Reads the object again past a remembered failure of it (a global
  // back-off still applies) and stores it: true when the noc changed.
  virtual Task<bool> flush_object(ObjectId id) = 0;
  // The name's record with its status; none when it is not registered.
  virtual Task<std::optional<NameRecord>> get_name(std::string name) = 0;
  virtual std::unique_ptr<MetaCache> clone_meta() const = 0;
};

class RawMetaCache final : public MetaCache {
 public:
  // The cache for the target's service. A target without a service
  // (Formal) makes a cache whose every lookup answers that target's error
  // and sends nothing.
  [[nodiscard]] static HalvoResult<RawMetaCache> create(const MetaTarget& target, std::shared_ptr<NocStore> noc,
                                                        MetaFailCacheSettings settings = {},
                                                        MetaClocks clocks = MetaClocks::system());
  // Over a client made by the caller (tests against a stand-in service).
  RawMetaCache(MetaClient client, std::shared_ptr<NocStore> noc, MetaFailCache fail_cache);

  Task<std::optional<MetaObjectData>> get_object(ObjectId id) override;
  Task<bool> flush_object(ObjectId id) override;
  Task<std::optional<NameRecord>> get_name(std::string name) override;
  std::unique_ptr<MetaCache> clone_meta() const override;

  // The fail-cache-guarded fetch; stores nothing.
  Task<std::optional<MetaObjectData>> get_from_meta(ObjectId id) const;
  // True when the noc changed; the noc's error otherwise.
  Task<bool> put_object_to_noc(ObjectId id, const MetaObjectData& data) const;
  Task<std::optional<NameRecord>> get_name_from_meta(std::string name) const;

  const MetaFailCache& fail_cache() const { return fail_cache_; }

 private:
  RawMetaCache(std::shared_ptr<const MetaClient> client, std::shared_ptr<const HalvoError> client_error,
               std::shared_ptr<NocStore> noc, MetaFailCache fail_cache);

  std::shared_ptr<NocStore> noc_;
  // Exactly one is set: the client, or why there is none.
  std::shared_ptr<const MetaClient> meta_client_;
  std::shared_ptr<const HalvoError> client_error_;
  MetaFailCache fail_cache_;
  DeviceId device_id_;
  // Shared by the clones. A name lookup that fails is asked again on its
  // caller's back-off.
  std::shared_ptr<tolm_base::log::BackoffLogLimiter> name_failed_lines_;
};

}  // namespace tolm_mini::meta::raw_meta

namespace tolm_mini::meta {
using raw_meta::MetaCache;
using raw_meta::MetaObjectData;
using raw_meta::RawMetaCache;
}  // namespace tolm_mini::meta
