#pragma once
// Whether a named object carries a valid signature by a given signer: the
// object's owner, the object itself, or an object the caller hands over.
// A signer with one key must have signed with it; a group signer with an
// m-of-n key needs at least m of its n keys among the object's signatures.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/crypto/signer.h"
#include "tolm_lib/non/def.h"
#include "tolm_mini/resolver/meta_access.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::resolver {

using tolm_base::DeviceId;
using tolm_lib::VerifySignResult;
using tolm_lib::VerifySignType;

inline constexpr std::string_view kVerifierTarget = "tolm_mini::resolver::obj_verifier";
inline constexpr std::string_view kVerifierUtilTarget = "tolm_base::crypto::verifier_util";

struct SignerSource {
  enum class Kind : uint8_t { Owner = 0, Own = 1, Object = 2, Signs = 3 };
  Kind kind = Kind::Owner;
  // Only for Object.
  std::optional<tolm_lib::NONPartialObjectInfo> object;

  static SignerSource owner() { return {Kind::Owner, std::nullopt}; }
  static SignerSource own() { return {Kind::Own, std::nullopt}; }
  static SignerSource of(tolm_lib::NONPartialObjectInfo info) { return {Kind::Object, std::move(info)}; }
};

struct VerifyObjectRequest {
  std::shared_ptr<const AnyNamedObject> object;
  // As printed; not recomputed.
  ObjectId object_id;
  SignerSource signer;
  VerifySignType sign_type = VerifySignType::Desc;
};

class ObjectVerifier {
 public:
  ObjectVerifier(DeviceId local_device_id, std::shared_ptr<MetaAccess> meta);

  // Once, before the first search.
  void bind_noc(std::shared_ptr<yro_store::noc::NocStore> noc);

  // An error when the check could not run (signer not found, no key, no
  // signatures); `valid` false when the signatures did not match.
  boost::asio::awaitable<HalvoResult<VerifySignResult>> verify_object(VerifyObjectRequest req);
  HalvoResult<VerifySignResult> verify_by_object(const AnyNamedObject& object, const ObjectId& object_id,
                                                 VerifySignType sign_type, const AnyNamedObject& signer) const;
  // One key against one or both sets; the first matching signature of a set
  // is enough. Entries of matches go into `result`.
  HalvoResult<bool> verify_signs(const AnyNamedObject& object, const ObjectId& object_id, const ObjectId& signer_id,
                                 const tolm_base::crypto::Verifier& checker, VerifySignType sign_type,
                                 VerifySignResult& result) const;
  // The noc first, then the meta chain.
  boost::asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> search_object(const ObjectId& id);
  static HalvoResult<std::shared_ptr<const AnyNamedObject>> decode_object(const ObjectId& expected,
                                                                         tolm_base::codec::raw::ConstBytes bytes);

 private:
  DeviceId local_device_id_;
  std::shared_ptr<MetaAccess> meta_;
  std::shared_ptr<yro_store::noc::NocStore> noc_;
};

}  // namespace tolm_mini::resolver
