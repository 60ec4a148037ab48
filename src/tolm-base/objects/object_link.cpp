/*
 * Encodes an object id followed by an optional owner id, and decodes them in the same order. Each
 * step hands its remaining bytes to the next, and a failing step is logged by name before its
 * error is returned.
 */
#include "tolm_base/objects/object_link.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_link {
namespace {

constexpr std::string_view kTarget = "tolm_base::objects::object_link";

// Passes the result through unchanged, so it can wrap a step inside HALVO_TRY.
template <class R>
R logged(R r, const char* step) {
  if (!r) TOLM_ERROR(kTarget, "{}{}", step, r.error().to_string());
  return r;
}

}  // namespace

HalvoResult<codec::raw::MutBytes> ObjectLink::raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const {
  HALVO_TRY(size_t need, raw_measure(p));
  // Checking the whole size first, 65 bytes with an owner, keeps a short buffer from being left
  // half written.
  if (buf.size() < need) {
    auto msg = fmt::format("not enough buffer for encode ObjectLink, except={}, got={}", need, buf.size());
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  HALVO_TRY(auto rest, logged(codec::raw::encode(obj_id, buf, p), "ObjectId::raw_encode/obj_id error:"));
  return logged(codec::raw::encode(obj_owner, rest, p), "ObjectId::raw_encode/obj_owner error:");
}

HalvoResult<codec::raw::Decoded<ObjectLink>> ObjectLink::raw_decode(codec::raw::ConstBytes buf) {
  HALVO_TRY(auto id, logged(codec::raw::decode<ObjectId>(buf), "ObjectId::raw_decode/obj_id error:"));
  HALVO_TRY(auto owner,
            logged(codec::raw::decode<std::optional<ObjectId>>(id.second), "ObjectId::raw_decode/obj_owner error:"));
  return codec::raw::Decoded<ObjectLink>{ObjectLink{id.first, owner.first}, owner.second};
}

}  // namespace tolm_base::objects::object_link
