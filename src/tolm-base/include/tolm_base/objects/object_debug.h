#pragma once
// The debug texts of descs and of the parts they are made of (ids, links,
// areas, keys, signatures), in the form of base/debug_text.h. The debug text
// of a whole object stands beside NamedObjectBase.

#include <string_view>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/area.h"
#include "tolm_base/objects/contract_desc.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/dir_desc.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_object_base.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_base/objects/object_link.h"
#include "tolm_base/objects/object_typeless.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"
#include "tolm_base/objects/tx.h"
#include "tolm_base/objects/union_account.h"

namespace tolm_base::objects::object_id {
// The base58 text.
void debug_fmt(DebugWriter& w, const ObjectId& id);
}  // namespace tolm_base::objects::object_id

namespace tolm_base::objects::area {
void debug_fmt(DebugWriter& w, const Area& a);
}  // namespace tolm_base::objects::area

namespace tolm_base::objects::object_link {
void debug_fmt(DebugWriter& w, const ObjectLink& l);
}  // namespace tolm_base::objects::object_link

namespace tolm_base::crypto::public_key {
// Rsa(<DER hex>), Secp256k1(<compressed point hex>) or Invalid.
void debug_fmt(DebugWriter& w, const PublicKey& k);
// (threshold, [keys])
void debug_fmt(DebugWriter& w, const MNPublicKey& k);
// Single(key) or MN(key set)
void debug_fmt(DebugWriter& w, const ObjectPublicKey& k);
}  // namespace tolm_base::crypto::public_key

namespace tolm_base::crypto::signature {
void debug_fmt(DebugWriter& w, const SignatureSource& s);
void debug_fmt(DebugWriter& w, const SignData& s);
void debug_fmt(DebugWriter& w, const Signature& s);
void debug_fmt(DebugWriter& w, const ObjectSigns& s);
}  // namespace tolm_base::crypto::signature

// ---- desc contents ------------------------------------------------------------------

namespace tolm_base::objects::device {
void debug_fmt(DebugWriter& w, const DeviceDescContent& c);
}
namespace tolm_base::objects::people {
void debug_fmt(DebugWriter& w, const PeopleDescContent& c);
}
namespace tolm_base::objects::group {
void debug_fmt(DebugWriter& w, const SimpleGroupDescContent& c);
void debug_fmt(DebugWriter& w, const OrgDescContent& c);
void debug_fmt(DebugWriter& w, const AppGroupDescContent& c);
}  // namespace tolm_base::objects::group
namespace tolm_base::objects::union_account {
void debug_fmt(DebugWriter& w, const UnionAccountDescContent& c);
}
namespace tolm_base::objects::file {
void debug_fmt(DebugWriter& w, const FileDescContent& c);
}
namespace tolm_base::objects::dir {
void debug_fmt(DebugWriter& w, const Attributes& a);
void debug_fmt(DebugWriter& w, const IndexInParentChunk& i);
void debug_fmt(DebugWriter& w, const InnerNodeInfo& i);
void debug_fmt(DebugWriter& w, const NDNObjectList& l);
void debug_fmt(DebugWriter& w, const DirDescContent& c);
}  // namespace tolm_base::objects::dir
namespace tolm_base::objects::diff {
void debug_fmt(DebugWriter& w, const DiffDescContent& c);
}
namespace tolm_base::objects::contract {
void debug_fmt(DebugWriter& w, const ContractDescContent& c);
}
namespace tolm_base::objects::proof_of_service {
void debug_fmt(DebugWriter& w, const ProofOfServiceDescContent& c);
}


// ---- descs ----------------------------------------------------------------------------

namespace tolm_base::objects::object_typeless {
void debug_fmt(DebugWriter& w, const TypelessObjectDesc& d);
}

namespace tolm_base::objects::object_impl {

// The bare word: the type has no such field at all (None would say the
// field exists and is empty).
void debug_fmt(DebugWriter& w, const SubDescNone&);

namespace desc_detail {
// A timestamp prints as its 64 hexadecimal digits.
void debug_hash_option(DebugWriter& w, const std::optional<HashValue>& h);
}  // namespace desc_detail

// Every field, always, in wire order. A key field holds its key (never
// wrapped in Some); a field the type lacks prints SubDescNone.
template <class T>
void debug_fmt(DebugWriter& w, const NamedObjectDesc<T>& d) {
  auto s = w.open_struct("NamedObjectDesc");
  s.item("obj_type", [&](DebugWriter& o) { write_debug(o, d.obj_type); });
  s.item("dec_id", [&](DebugWriter& o) { write_debug(o, d.dec_id); });
  s.item("ref_objects", [&](DebugWriter& o) { write_debug(o, d.ref_objects); });
  s.item("prev", [&](DebugWriter& o) { write_debug(o, d.prev); });
  s.item("create_timestamp", [&](DebugWriter& o) { desc_detail::debug_hash_option(o, d.create_timestamp); });
  s.item("create_time", [&](DebugWriter& o) { write_debug(o, d.create_time); });
  s.item("expired_time", [&](DebugWriter& o) { write_debug(o, d.expired_time); });
  s.item("owner", [&](DebugWriter& o) { write_debug(o, d.owner); });
  s.item("area", [&](DebugWriter& o) { write_debug(o, d.area); });
  s.item("author", [&](DebugWriter& o) { write_debug(o, d.author); });
  s.item("public_key", [&](DebugWriter& o) { write_debug(o, d.public_key); });
  s.item("desc_content", [&](DebugWriter& o) {
    // A content without a debug text of its own is left out.
    if constexpr (base::debug::HasDebugText<T>) {
      write_debug(o, d.desc_content);
    } else {
      o.write("...");
    }
  });
  s.close();
}

}  // namespace tolm_base::objects::object_impl

// ---- whole objects -----------------------------------------------------------------------

namespace tolm_base::objects::object_impl {

namespace object_detail {
// "ObjectMutBody:{ prev_version:<None|Some(hex)>, update_time:<t>, version=<v>,
// format=<f>, content:<content>, user_data: ... }" -- the user data itself
// never reaches a log.
template <class Body>
void debug_body(DebugWriter& w, const Body& b) {
  if constexpr (requires { { b.debug_string() } -> std::convertible_to<std::string>; }) {
    w.write(b.debug_string());
  } else {
    using Traits = typename Body::Traits;
    w.write("ObjectMutBody:{ prev_version:");
    desc_detail::debug_hash_option(w, b.prev_version);
    w.write(fmt::format(", update_time:{}, version={}, format={}, content:", b.update_time,
                        Traits::version(b.content), Traits::format(b.content)));
    // A content without a debug text of its own is left out like user data.
    if constexpr (base::debug::HasDebugText<typename Body::ContentType>) {
      write_debug(w, b.content);
    } else {
      w.write("...");
    }
    w.write(", user_data: ... }");
  }
}
}  // namespace object_detail

template <class O>
void debug_fmt(DebugWriter& w, const NamedObjectBase<O>& obj) {
  auto s = w.open_struct("NamedObjectBase");
  s.item("desc", [&](DebugWriter& o) { write_debug(o, obj.desc); });
  s.item("body", [&](DebugWriter& o) {
    if (!obj.body) {
      o.write("None");
      return;
    }
    o.open_tuple("Some").item({}, [&](DebugWriter& b) { object_detail::debug_body(b, *obj.body); }).close();
  });
  s.item("signs", [&](DebugWriter& o) { write_debug(o, obj.signs); });
  s.item("nonce", [&](DebugWriter& o) { write_debug(o, obj.nonce); });
  s.close();
}

}  // namespace tolm_base::objects::object_impl
