#pragma once
// The object type tags of the standard objects and of the two typeless
// kinds, and the whole-object types over them: Device, File, Dir ... as
// NamedObjectBase<DeviceType> and so on. A tag names the obj_type, the desc
// type and the body content type; a new object type adds one line here or
// beside its contents.

#include <cstdint>

#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/contract_desc.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/dir_desc.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_object_base.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/object_typeless.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"
#include "tolm_base/objects/union_account.h"

namespace tolm_base::objects::object_impl {

// The tag of an object type whose desc is a NamedObjectDesc over DC; its
// obj_type is DC's. (The Contract and ProofOfService tags end in
// ObjectType: ContractType and ProofOfServiceType name their content kinds.)
template <class DC, class BC>
struct StandardObjectType {
  static constexpr uint16_t obj_type() { return DC::obj_type(); }
  using DescType = NamedObjectDesc<DC>;
  using ContentType = BC;
};

using DeviceType = StandardObjectType<DeviceDescContent, DeviceBodyContent>;
using PeopleType = StandardObjectType<PeopleDescContent, PeopleBodyContent>;
using SimpleGroupType = StandardObjectType<SimpleGroupDescContent, SimpleGroupBodyContent>;
using OrgType = StandardObjectType<OrgDescContent, OrgBodyContent>;
using AppGroupType = StandardObjectType<AppGroupDescContent, AppGroupBodyContent>;
using UnionAccountType = StandardObjectType<UnionAccountDescContent, UnionAccountBodyContent>;
using FileType = StandardObjectType<FileDescContent, FileBodyContent>;
using DirType = StandardObjectType<DirDescContent, DirBodyContent>;
using DiffType = StandardObjectType<DiffDescContent, DiffBodyContent>;
using ProofOfServiceObjectType = StandardObjectType<ProofOfServiceDescContent, ProofOfServiceBodyContent>;
using ContractObjectType = StandardObjectType<ContractDescContent, ContractBodyContent>;

using Device = NamedObjectBase<DeviceType>;
using People = NamedObjectBase<PeopleType>;
using SimpleGroup = NamedObjectBase<SimpleGroupType>;
using Org = NamedObjectBase<OrgType>;
using AppGroup = NamedObjectBase<AppGroupType>;
using UnionAccount = NamedObjectBase<UnionAccountType>;
using File = NamedObjectBase<FileType>;
using Dir = NamedObjectBase<DirType>;
using Diff = NamedObjectBase<DiffType>;
using ProofOfService = NamedObjectBase<ProofOfServiceObjectType>;
using Contract = NamedObjectBase<ContractObjectType>;

using DeviceDesc = NamedObjectDesc<DeviceDescContent>;
using FileDesc = NamedObjectDesc<FileDescContent>;
using DirDesc = NamedObjectDesc<DirDescContent>;

// The typeless kinds: obj_type 0 makes the decoder take whatever obj_type
// the bytes carry. Which kind a Custom object becomes is the caller's
// choice by bit 15 of its obj_type; both decode alike.
struct TypelessCoreObjectType {
  static constexpr uint16_t obj_type() { return 0; }
  using DescType = TypelessObjectDesc;
  using ContentType = TypelessObjectBodyContent;
};
struct TypelessDECAppObjectType {
  static constexpr uint16_t obj_type() { return 0; }
  using DescType = TypelessObjectDesc;
  using ContentType = TypelessObjectBodyContent;
};
using TypelessCoreObject = NamedObjectBase<TypelessCoreObjectType>;
using TypelessDECAppObject = NamedObjectBase<TypelessDECAppObjectType>;

// ---- device accessors -------------------------------------------------------------------

// The id of a device desc, typed. It fails only for a desc without its key,
// which has no hash encoding.
[[nodiscard]] HalvoResult<DeviceId> device_id(const DeviceDesc& desc);
// Two devices are the same device when their ids are; bodies and signatures
// are not compared. A device without an id is the same as none.
bool same_device(const Device& a, const Device& b);
// The body content, or nullptr for a device without a body.
const DeviceBodyContent* body_content(const Device& device);
// From the inner byte of the desc's area; Unknown for a desc without one.
DeviceCategory category(const DeviceDesc& desc);

// A builder of a file object: the file's length and hash in the desc, its
// chunk list in the body, owner given.
NamedObjectBuilder<FileType> new_file(const ObjectId& owner, uint64_t len, const HashValue& hash,
                                      ChunkList chunk_list);

}  // namespace tolm_base::objects::object_impl

namespace tolm_base {
using objects::object_impl::AppGroup;
using objects::object_impl::Contract;
using objects::object_impl::Device;
using objects::object_impl::DeviceDesc;
using objects::object_impl::device_id;
using objects::object_impl::DeviceType;
using objects::object_impl::Diff;
using objects::object_impl::Dir;
using objects::object_impl::DirDesc;
using objects::object_impl::DirType;
using objects::object_impl::File;
using objects::object_impl::FileDesc;
using objects::object_impl::FileType;
using objects::object_impl::new_file;
using objects::object_impl::Org;
using objects::object_impl::People;
using objects::object_impl::ProofOfService;
using objects::object_impl::same_device;
using objects::object_impl::SimpleGroup;
using objects::object_impl::StandardObjectType;
using objects::object_impl::TypelessCoreObject;
using objects::object_impl::TypelessCoreObjectType;
using objects::object_impl::TypelessDECAppObject;
using objects::object_impl::TypelessDECAppObjectType;
using objects::object_impl::UnionAccount;
}  // namespace tolm_base
