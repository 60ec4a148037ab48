// Every desc content of the standard objects must plug into the one generic
// desc codec; a content that drifts (a lost default constructor, a codec
// signature changed by hand) fails here at build time rather than at the
// first object of its type met on the wire.

#include "tolm_base/objects/contract_desc.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/dir_desc.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"
#include "tolm_base/objects/union_account.h"

namespace tolm_base::objects::object_impl {
namespace {

template <class... T>
constexpr bool all_desc_contents() {
  // Instantiating the desc also checks the content's field set against its type.
  return ((DescContent<T> && sizeof(NamedObjectDesc<T>) > 0) && ...);
}

static_assert(all_desc_contents<DeviceDescContent, PeopleDescContent, SimpleGroupDescContent, OrgDescContent,
                                AppGroupDescContent, UnionAccountDescContent, FileDescContent, DirDescContent,
                                DiffDescContent, ProofOfServiceDescContent, ContractDescContent>());

// Each content names the type code of its own object kind.
template <class T>
constexpr bool is_kind(ObjectTypeCode code) {
  return T::obj_type() == static_cast<uint16_t>(code);
}
static_assert(is_kind<DeviceDescContent>(ObjectTypeCode::Device) && is_kind<PeopleDescContent>(ObjectTypeCode::People) &&
              is_kind<SimpleGroupDescContent>(ObjectTypeCode::SimpleGroup) && is_kind<OrgDescContent>(ObjectTypeCode::Org) &&
              is_kind<AppGroupDescContent>(ObjectTypeCode::AppGroup) &&
              is_kind<UnionAccountDescContent>(ObjectTypeCode::UnionAccount) && is_kind<FileDescContent>(ObjectTypeCode::File) &&
              is_kind<DirDescContent>(ObjectTypeCode::Dir) && is_kind<DiffDescContent>(ObjectTypeCode::Diff) &&
              is_kind<ProofOfServiceDescContent>(ObjectTypeCode::ProofOfService) &&
              is_kind<ContractDescContent>(ObjectTypeCode::Contract));

}  // namespace
}  // namespace tolm_base::objects::object_impl
