/*
 * Checks an object before it is accepted: first that its computed id is the one asked for, then
 * that its body carries a signature by the key its kind calls for. The second step builds a
 * request for the verifier and turns a result that is not valid into InvalidSignature, while
 * errors of the verifier itself pass through unchanged.
 */
#include "tolm_mini/resolver/object_check.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_mini::resolver {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::ObjectTypeCode;
namespace asio = boost::asio;

HalvoResult<void> check_object_id(const ObjectId& expected, const AnyNamedObject& object) {
  HALVO_TRY(ObjectId got, object.calculate_id());
  if (got == expected) return {};
  std::string text = fmt::format("object id not match: except={}, got={}", expected, got);
  TOLM_ERROR(kCheckTarget, "{}", text);
  return HalvoError(HalvoErrorCode::Unmatch, std::move(text));
}

asio::awaitable<HalvoResult<void>> check_object_by_kind(ObjectVerifier& verifier, const ObjectId& id,
                                                        std::shared_ptr<const AnyNamedObject> object) {
  HALVO_CO_CHECK(check_object_id(id, *object));
  const ObjectTypeCode code = object->obj_type_code();
  const auto owner = object->owner();
  const bool has_body = object->body_update_time().has_value();
  std::optional<SignerSource> signer;
  if (code == ObjectTypeCode::Dir) {
    co_return tolm_base::halvo_ok();
  } else if (code == ObjectTypeCode::Device) {
    if (has_body) signer = SignerSource::own();
  } else if ((code == ObjectTypeCode::People || code == ObjectTypeCode::SimpleGroup) && !owner) {
    signer = SignerSource::own();
  } else if (owner && has_body) {
    signer = SignerSource::owner();
  }
  // Without a signer the matching id alone is enough: this covers a Device without a body and an
  // ownerless object of a kind not named above.
  if (!signer) co_return tolm_base::halvo_ok();
  // Read before signer is moved into the request, because the error text below still needs it.
  const bool by_owner = signer->kind == SignerSource::Kind::Owner;
  VerifyObjectRequest req{object, id, std::move(*signer), tolm_lib::VerifySignType::Body};
  HALVO_CO_TRY(auto result, co_await verifier.verify_object(std::move(req)));
  if (result.valid) co_return tolm_base::halvo_ok();
  std::string text = by_owner ? fmt::format("object's body sign by owner unmatch! obj={}, owner={}", id, *owner)
                              : fmt::format("object's body sign by own key unmatch! obj={}", id);
  TOLM_ERROR(kCheckTarget, "{}", text);
  co_return HalvoError(HalvoErrorCode::InvalidSignature, std::move(text));
}

}  // namespace tolm_mini::resolver
