#pragma once
// LocalTolmClient: the miner's thin client of the object stack in its own
// process, for named objects: fetch a typed object from a device, and (with
// the stack's requestors) post objects and find OODs. It keeps no state of
// its own and does not retry; errors of the stack pass on unchanged.

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_lib/requestors.h"

namespace zel_revev::local_tolm_client {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_lib::Task;

class LocalTolmClient {
 public:
  // The stack's NON and util requestors (SharedTolmStackInterface::non_service and
  // ::util).
  LocalTolmClient(std::shared_ptr<tolm_lib::NONRequestorInterface> non,
                  std::shared_ptr<tolm_lib::UtilRequestorInterface> util)
      : non_(std::move(non)), util_(std::move(util)) {}

  // The object `object_id`, asked of `target` (level Router) or of the local
  // cache (level NOC), decoded as T. A peer may answer any bytes, so the
  // object is taken only when the id computed from its desc is the id asked
  // for; otherwise InvalidData naming both ids.
  template <class T>
  Task<T> get_object(std::optional<ObjectId> target, ObjectId object_id) const {
    HALVO_CO_TRY(auto raw, co_await get_object_raw(target, object_id));
    auto decoded = tolm_base::codec::raw::decode<T>(raw);
    if (!decoded.ok()) co_return std::move(decoded).error();
    T obj = std::move(decoded->first);
    HALVO_CO_TRY(ObjectId got, obj.desc.calculate_id());
    if (got != object_id) {
      co_return HalvoError(HalvoErrorCode::InvalidData,
                           fmt::format("LocalTolmClient::get_object/object_id error: asked for {}, got {}",
                                       object_id.to_string(), got.to_string()));
    }
    co_return obj;
  }

  // The bytes of the answer, unchecked.
  Task<std::vector<uint8_t>> get_object_raw(std::optional<ObjectId> target, ObjectId object_id) const;

  // The first OOD device of the owner of `object_id` (the object itself when
  // it is the owner); an error when it has none.
  Task<ObjectId> resolve_ood(ObjectId object_id) const;

  // Posts the object to the device and service that the request path
  // "/<device>/<dec id>/<service path>" names; the service's answer, which
  // carries an object (an answer without one is InvalidData).
  Task<tolm_lib::NONPostObjectOutputResponse> put_object_with_resp2(std::string req_path, ObjectId object_id,
                                                                    std::vector<uint8_t> object_raw) const;

  const std::shared_ptr<tolm_lib::NONRequestorInterface>& non_service() const { return non_; }
  const std::shared_ptr<tolm_lib::UtilRequestorInterface>& util() const { return util_; }

 private:
  std::shared_ptr<tolm_lib::NONRequestorInterface> non_;
  std::shared_ptr<tolm_lib::UtilRequestorInterface> util_;
};

}  // namespace zel_revev::local_tolm_client
