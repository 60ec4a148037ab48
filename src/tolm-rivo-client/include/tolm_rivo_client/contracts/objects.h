#pragma once
// The four storage-guarantee objects as whole named objects: each is the
// generic named object over its contents, with the accessors and texts its
// users need. They are values; decoding one gives a new value.

#include <string>

#include "tolm_base/objects/named_object_base.h"
#include "tolm_rivo_client/contracts/challenge.h"
#include "tolm_rivo_client/contracts/contract.h"
#include "tolm_rivo_client/contracts/contract_state.h"
#include "tolm_rivo_client/proof/proof.h"

namespace tolm_rivo_client {

using tolm_base::NamedObjectBase;
using tolm_base::NamedObjectDesc;

// The type tag of a family member: its obj_type, desc and body content.
template <class DC, class BC>
struct RivoObjectType {
  static constexpr uint16_t obj_type() { return DC::obj_type(); }
  using DescType = NamedObjectDesc<DC>;
  using ContentType = BC;
};

// What the four share: decoding into the derived type, the whole encoding
// and the id, which is computed from the desc as this system encodes it,
// never taken from received bytes.
template <class Derived, class Tag>
class RivoObject : public NamedObjectBase<Tag> {
 public:
  using Base = NamedObjectBase<Tag>;

  RivoObject() = default;
  explicit RivoObject(Base b) : Base(std::move(b)) {}

  static HalvoResult<raw::Decoded<Derived>> raw_decode(raw::ConstBytes buf) {
    HALVO_TRY(auto d, Base::raw_decode(buf));
    return raw::Decoded<Derived>{Derived(std::move(d.first)), d.second};
  }
  HalvoResult<std::vector<uint8_t>> to_vec() const { return raw::to_vec(static_cast<const Base&>(*this)); }
  HalvoResult<ObjectId> id() const { return this->desc.calculate_id(); }

 protected:
  // The id in text form, or the reason there is none (a desc too long to
  // hash); texts never fail.
  std::string id_text() const {
    auto i = id();
    return i.ok() ? i->to_string() : "<no id: " + i.error().msg() + ">";
  }
};

template <class Witness>
using RivoContractType = RivoObjectType<RivoContractDesc<Witness>, RivoContractBodyContent>;

template <class Witness>
class RivoContractObject : public RivoObject<RivoContractObject<Witness>, RivoContractType<Witness>> {
 public:
  using RivoObject<RivoContractObject<Witness>, RivoContractType<Witness>>::RivoObject;

  // "RivoContractObject{id=<id>, desc=<desc debug text>}"
  std::string to_string() const {
    return "RivoContractObject{id=" + this->id_text() + ", desc=" + this->desc.desc_content.debug_string() + "}";
  }
};

using RivoContractStateType = RivoObjectType<RivoContractStateDesc, RivoContractStateBodyContent>;

class RivoContractStateObject : public RivoObject<RivoContractStateObject, RivoContractStateType> {
 public:
  using RivoObject::RivoObject;

  // A copy of the desc's state. An empty chunk list of Reserve or
  // DataSourceChanged is replaced by the body's list when the body has one:
  // a list too long for the desc travels in the body. Without a body, or a
  // body without a list, the empty list stays.
  RivoContractState state() const;
};

using RivoChallengeType = RivoObjectType<RivoChallengeDesc, EmptyBodyContent>;

class RivoChallengeObject : public RivoObject<RivoChallengeObject, RivoChallengeType> {
 public:
  using RivoObject::RivoObject;

  const ObjectId& contract() const { return desc.desc_content.contract; }
  const ObjectId& contract_state() const { return desc.desc_content.contract_state; }
  const std::vector<RivoChallengeSample>& samples() const { return desc.desc_content.samples; }
  uint32_t state_ref() const { return desc.desc_content.state_ref; }
  // The expiry the service sets. A challenge without one cannot be judged
  // on time, so it is an error (InvalidData) for the caller to refuse.
  [[nodiscard]] HalvoResult<uint64_t> expire_at() const;

  // "RivoChallengeObject{id=.., contract=.., state=.., create_at=..,
  // expire_at=.., samples=[..]}"; an absent time shows as 0.
  std::string to_string() const;
};

using RivoProofType = RivoObjectType<RivoProofDesc, EmptyBodyContent>;

}  // namespace tolm_rivo_client
