#pragma once
// Finding a named object by id: in the noc, on the meta chain, or through
// a composite that asks the sources its flags select in a fixed order
// (noc, meta chain, remote) and answers with the first hit.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_lib/non/def.h"
#include "tolm_mini/resolver/meta_access.h"
#include "tolm_mini/resolver/obj_verifier.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::resolver {

using tolm_lib::NONObjectInfo;

inline constexpr std::string_view kSearcherTarget = "tolm_mini::resolver::obj_searcher";

inline constexpr uint32_t kSearchNoc = 1;
inline constexpr uint32_t kSearchMeta = 2;
inline constexpr uint32_t kSearchRemote = 4;

class ObjectSearcher {
 public:
  virtual ~ObjectSearcher() = default;
  virtual boost::asio::awaitable<HalvoResult<NONObjectInfo>> search(std::optional<ObjectId> owner,
                                                                    const ObjectId& id) = 0;
  virtual boost::asio::awaitable<HalvoResult<NONObjectInfo>> search_object(std::optional<ObjectId> owner,
                                                                           const ObjectId& id, uint32_t flags) = 0;
};

class NocObjectSearcher final : public ObjectSearcher {
 public:
  NocObjectSearcher(std::shared_ptr<yro_store::noc::NocStore> noc, DeviceId local_device_id)
      : noc_(std::move(noc)), local_device_id_(local_device_id) {}
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search(std::optional<ObjectId> owner,
                                                            const ObjectId& id) override;
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search_object(std::optional<ObjectId> owner, const ObjectId& id,
                                                                   uint32_t flags) override;

 private:
  std::shared_ptr<yro_store::noc::NocStore> noc_;
  DeviceId local_device_id_;
};

// What the meta chain answers is checked before it is used (see
// object_check.h): the client checks ids only.
class MetaObjectSearcher final : public ObjectSearcher {
 public:
  MetaObjectSearcher(std::shared_ptr<MetaAccess> meta, std::shared_ptr<ObjectVerifier> verifier)
      : meta_(std::move(meta)), verifier_(std::move(verifier)) {}
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search(std::optional<ObjectId> owner,
                                                            const ObjectId& id) override;
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search_object(std::optional<ObjectId> owner, const ObjectId& id,
                                                                   uint32_t flags) override;
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> load_from_meta(const ObjectId& id);

 private:
  std::shared_ptr<MetaAccess> meta_;
  std::shared_ptr<ObjectVerifier> verifier_;
};

// The slot of a further searcher, set at most once; empty until then.
class RemoteSearcherSlot {
 public:
  // False when it was set already.
  bool set(std::shared_ptr<ObjectSearcher> searcher);
  std::shared_ptr<ObjectSearcher> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ObjectSearcher> searcher_;
};

class CompositeObjectSearcher final : public ObjectSearcher {
 public:
  CompositeObjectSearcher(std::shared_ptr<ObjectSearcher> meta, std::shared_ptr<ObjectSearcher> noc,
                          std::shared_ptr<RemoteSearcherSlot> remote)
      : meta_(std::move(meta)), noc_(std::move(noc)), remote_(std::move(remote)) {}
  // Flags 7: every source.
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search(std::optional<ObjectId> owner,
                                                            const ObjectId& id) override;
  boost::asio::awaitable<HalvoResult<NONObjectInfo>> search_object(std::optional<ObjectId> owner, const ObjectId& id,
                                                                   uint32_t flags) override;

 private:
  std::shared_ptr<ObjectSearcher> meta_;
  std::shared_ptr<ObjectSearcher> noc_;
  std::shared_ptr<RemoteSearcherSlot> remote_;
};

}  // namespace tolm_mini::resolver
