/*
 * Decodes a buffer into whichever kind of object its leading obj_type names, and answers the same
 * questions about the result whatever kind it is. The decoders first read the context just to
 * choose, then give the chosen typed decoder the buffer from its start, context included. Most
 * accessors go through visit_object, which unwraps the outer variant and the StandardObject inside
 * it, and settle the chunk case first, since a ChunkId is a bare id without desc, body or signs.
 * Fields that only some desc types carry are picked at compile time by the desc_ helpers.
 */
#include "tolm_base/objects/any_named_object.h"

#include <type_traits>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::any {

namespace {

using object_typeless::TypelessObjectDesc;

template <class T>
constexpr bool kIsChunk = std::is_same_v<T, ChunkId>;

// A chunk is known by its id alone: its 32 bytes are its object id.
ObjectId chunk_object_id(const ChunkId& c) { return ObjectId(c.as_array()); }

// Logs the message and returns the same text as a NotSupport error, so the log and the caller name
// the chunk alike.
HalvoError chunk_has_no(std::string_view what, const ChunkId& c) {
  std::string msg = fmt::format("chunk has no {}: {}", what, chunk_object_id(c).to_string());
  TOLM_ERROR(kAnyTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::NotSupport, std::move(msg));
}

// Calls f with the held object, whatever kind holds it: one of the standard
// objects, a ChunkId or a typeless object.
template <class R, class F>
R visit_object(const AnyNamedObject::Value& v, const F& f) {
  // std::visit needs one return type from all alternatives, hence the explicit R on both lambdas;
  // without it, returning nullopt in one branch and an optional in another would not compile.
  return std::visit(
      [&](const auto& held) -> R {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, StandardObject>) {
          return std::visit([&](const auto& obj) -> R { return f(obj); }, held.value);
        } else {
          return f(held);
        }
      },
      v);
}

// Per-desc answers: a typeless desc has every field; a typed desc only those
// its type carries.
template <class D>
constexpr bool kTypeless = std::is_same_v<D, TypelessObjectDesc>;

// The typeless check comes first, so OwnerField is looked up on typed descs only. An empty answer
// has two meanings: the type has no owner field, as with Tx, or the field is there but unset.
template <class D>
std::optional<ObjectId> desc_owner(const D& d) {
  if constexpr (kTypeless<D>) {
    return d.owner;
  } else if constexpr (D::OwnerField::kSupport) {
    return d.owner;
  } else {
    return std::nullopt;
  }
}

template <class D>
std::optional<ObjectId> desc_author(const D& d) {
  if constexpr (kTypeless<D>) {
    return d.author;
  } else if constexpr (D::AuthorField::kSupport) {
    return d.author;
  } else {
    return std::nullopt;
  }
}

// Gives the single key or the key list of a desc, or nothing for types without a key, such as
// File.
template <class D>
std::optional<ObjectPublicKey> desc_key(const D& d) {
  if constexpr (kTypeless<D>) {
    // A typeless desc has room for both keys; if both are set, the single one wins.
    if (d.single_public_key) return ObjectPublicKey(*d.single_public_key);
    if (d.mn_public_key) return ObjectPublicKey(*d.mn_public_key);
    return std::nullopt;
  } else if constexpr (std::is_same_v<typename D::PublicKeyType, crypto::PublicKey>) {
    // A desc decoded without its key flag holds the invalid key.
    if (!d.public_key.is_valid()) return std::nullopt;
    return ObjectPublicKey(d.public_key);
  } else if constexpr (std::is_same_v<typename D::PublicKeyType, crypto::MNPublicKey>) {
    // Unlike the single key above, a key list is passed on without a validity check.
    return ObjectPublicKey(d.public_key);
  } else {
    return std::nullopt;
  }
}

// The OOD answers of a standard object or a chunk.
template <class T>
constexpr bool kHasOods = std::is_same_v<T, People> || std::is_same_v<T, SimpleGroup>;

// Two different failures: NotSupport means the type can't have the list, NotFound that this object
// came without the body that would hold it. On success the caller gets a copy.
template <class T>
HalvoResult<std::vector<DeviceId>> standard_ood_list(const T& obj) {
  if constexpr (kHasOods<T>) {
    if (!obj.body) return HalvoError(HalvoErrorCode::NotFound, "missing body");
    return obj.body->content.ood_list;
  } else {
    (void)obj;
    return HalvoError(HalvoErrorCode::NotSupport, "ood_list not support");
  }
}

template <class T>
HalvoResult<OODWorkMode> standard_ood_work_mode(const T& obj) {
  if constexpr (kHasOods<T>) {
    if (!obj.body) return HalvoError(HalvoErrorCode::NotFound, "missing body");
    // A body that leaves the mode unset reads as Standalone, so callers can't tell unset from
    // chosen.
    return obj.body->content.ood_work_mode.value_or(OODWorkMode::Standalone);
  } else {
    (void)obj;
    return HalvoError(HalvoErrorCode::NotSupport, "ood_work_mode not support");
  }
}

// The typed decoder of the alternative at `index`, given the whole buffer.
template <size_t I = 0>
HalvoResult<raw::Decoded<StandardObject>> decode_alternative(size_t index, raw::ConstBytes buf) {
  using Value = StandardObject::Value;
  // The runtime index is matched by compile-time recursion: for index 7 the calls run from I = 0
  // up to I = 7, where T is the eighth alternative. An index past the last one ends in NotSupport.
  if constexpr (I < std::variant_size_v<Value>) {
    if (index != I) return decode_alternative<I + 1>(index, buf);
    using T = std::variant_alternative_t<I, Value>;
    HALVO_TRY(auto d, T::raw_decode(buf));
    // The alternative is placed by position, so it is the one the index asked for; d.second is the
    // input left after the object.
    return raw::Decoded<StandardObject>{StandardObject{Value(std::in_place_index<I>, std::move(d.first))}, d.second};
  } else {
    (void)index;
    (void)buf;
    return HALVO_NOT_SUPPORT();
  }
}

// Type codes count from 1 and alternatives from 0, so obj_type 8 becomes index 7. This holds only
// while the alternatives of StandardObject::Value stand in the order of their codes; both callers
// turn Custom away before they get here.
size_t index_of(ObjectTypeCode c) { return static_cast<size_t>(object_id::to_u8(c)) - 1; }

}  // namespace

std::string_view to_string(ObjectCategory c) {
  switch (c) {
    case ObjectCategory::Standard: return "standard";
    case ObjectCategory::Core: return "core";
    case ObjectCategory::DecApp: return "dec_app";
    case ObjectCategory::Data: break;
  }
  // Also the answer for a value outside the enum.
  return "data";
}

// ---- StandardObject -----------------------------------------------------------------

HalvoResult<size_t> StandardObject::raw_measure(raw::Purpose p) const {
  return std::visit([&](const auto& obj) { return obj.raw_measure(p); }, value);
}

HalvoResult<raw::MutBytes> StandardObject::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  return std::visit([&](const auto& obj) { return obj.raw_encode(buf, p); }, value);
}

HalvoResult<raw::Decoded<StandardObject>> StandardObject::raw_decode(raw::ConstBytes buf) {
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) {
    TOLM_ERROR(kAnyTarget, "StandardObject::raw_decode/NamedObjectContext error:{}", ctx.error().to_string());
    return std::move(ctx).error();
  }
  const ObjectTypeCode code = ctx->first.obj_type_code();
  // Custom covers the obj_type values without a standard code, such as 0, 16 or 0x8000. Chunk is
  // let through: its decoder then takes the leading 32 bytes, context included, as the id.
  if (code == ObjectTypeCode::Custom) {
    return HalvoError(HalvoErrorCode::NotSupport,
                      fmt::format("StandardObject::raw_decode: obj_type {} is no standard object type",
                                  ctx->first.obj_type()));
  }
  return decode_alternative(index_of(code), buf);
}

HalvoResult<std::vector<DeviceId>> StandardObject::ood_list() const {
  return std::visit([](const auto& obj) { return standard_ood_list(obj); }, value);
}

HalvoResult<OODWorkMode> StandardObject::ood_work_mode() const {
  return std::visit([](const auto& obj) { return standard_ood_work_mode(obj); }, value);
}

// ---- AnyNamedObject -----------------------------------------------------------------

std::string_view AnyNamedObject::kind_name() const {
  switch (kind()) {
    case Kind::Standard: return "Standard";
    case Kind::Core: return "Core";
    case Kind::DECApp: break;
  }
  return "DECApp";
}

HalvoResult<size_t> AnyNamedObject::raw_measure(raw::Purpose p) const {
  return std::visit([&](const auto& obj) { return obj.raw_measure(p); }, value);
}

// No kind tag is written; the bytes are those of the held object alone, and raw_decode finds the
// kind again from obj_type. A chunk writes its bare id, which does not decode back to a chunk.
HalvoResult<raw::MutBytes> AnyNamedObject::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  return std::visit([&](const auto& obj) { return obj.raw_encode(buf, p); }, value);
}

HalvoResult<raw::Decoded<AnyNamedObject>> AnyNamedObject::raw_decode(raw::ConstBytes buf) {
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) {
    TOLM_ERROR(kAnyTarget, "AnyNamedObject::raw_decode/obj_type_info error:{}", ctx.error().to_string());
    return std::move(ctx).error();
  }
  const uint16_t obj_type = ctx->first.obj_type();
  const ObjectTypeCode code = ctx->first.obj_type_code();
  // Must come before the standard branch, where the ChunkId decoder would accept the bytes as an
  // id.
  if (code == ObjectTypeCode::Chunk) {
    return HalvoError(HalvoErrorCode::NotSupport,
                      fmt::format("AnyNamedObject::raw_decode: obj_type {} is a chunk, which has no object form",
                                  obj_type));
  }
  if (code != ObjectTypeCode::Custom) {
    // Goes straight to the alternative, as the context is already read. The error is logged with
    // the type's decode word but returned unchanged.
    auto d = decode_alternative(index_of(code), buf);
    if (!d) {
      TOLM_ERROR(kAnyTarget, "AnyNamedObject::raw_decode/{} error:{}", standard_type_info(code)->decode_word,
                 d.error().to_string());
      return std::move(d).error();
    }
    return raw::Decoded<AnyNamedObject>{AnyNamedObject{Value(std::move(d->first))}, d->second};
  }
  // Only Custom codes are left here. The upper half of the range goes to DECApp and the rest to
  // Core: 0x7FFF is Core, 0x8000 is DECApp.
  if (object_id::is_dec_app_type(obj_type)) {
    HALVO_TRY(auto d, TypelessDECAppObject::raw_decode(buf));
    return raw::Decoded<AnyNamedObject>{AnyNamedObject{Value(std::move(d.first))}, d.second};
  }
  HALVO_TRY(auto d, TypelessCoreObject::raw_decode(buf));
  return raw::Decoded<AnyNamedObject>{AnyNamedObject{Value(std::move(d.first))}, d.second};
}

HalvoResult<ObjectId> AnyNamedObject::calculate_id() const {
  return visit_object<HalvoResult<ObjectId>>(value, [](const auto& obj) -> HalvoResult<ObjectId> {
    // This has to be if constexpr, here and in the accessors below: the other branch names members
    // that ChunkId lacks and would not compile for it.
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return chunk_object_id(obj);
    } else {
      return obj.calculate_id();
    }
  });
}

uint16_t AnyNamedObject::obj_type() const {
  return visit_object<uint16_t>(value, [](const auto& obj) -> uint16_t {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      // A chunk has no desc to read the type from, so its code, 7, is given directly.
      return object_id::to_u8(ObjectTypeCode::Chunk);
    } else {
      return obj.desc.obj_type;
    }
  });
}

ObjectTypeCode AnyNamedObject::obj_type_code() const { return object_id::object_type_code_from_u16(obj_type()); }

std::optional<ObjectId> AnyNamedObject::dec_id() const {
  return visit_object<std::optional<ObjectId>>(value, [](const auto& obj) -> std::optional<ObjectId> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      return obj.desc.dec_id;
    }
  });
}

std::optional<ObjectId> AnyNamedObject::owner() const {
  return visit_object<std::optional<ObjectId>>(value, [](const auto& obj) -> std::optional<ObjectId> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      return desc_owner(obj.desc);
    }
  });
}

std::optional<ObjectId> AnyNamedObject::author() const {
  return visit_object<std::optional<ObjectId>>(value, [](const auto& obj) -> std::optional<ObjectId> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      return desc_author(obj.desc);
    }
  });
}

std::optional<ObjectPublicKey> AnyNamedObject::public_key() const {
  return visit_object<std::optional<ObjectPublicKey>>(value, [](const auto& obj) -> std::optional<ObjectPublicKey> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      return desc_key(obj.desc);
    }
  });
}

// Empty for a chunk as well as for a desc that sets no expiry.
std::optional<uint64_t> AnyNamedObject::expired_time() const {
  return visit_object<std::optional<uint64_t>>(value, [](const auto& obj) -> std::optional<uint64_t> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      return obj.desc.expired_time;
    }
  });
}

HalvoResult<std::vector<DeviceId>> AnyNamedObject::ood_list() const {
  switch (kind()) {
    // std::get throws if the alternative is another one, so kind() must agree with what value
    // holds.
    case Kind::Standard: return std::get<StandardObject>(value).ood_list();
    case Kind::Core: return HalvoError(HalvoErrorCode::NotSupport, "ood_list not support in typeless Core object");
    case Kind::DECApp: break;
  }
  return HalvoError(HalvoErrorCode::NotSupport, "ood_list not support in typeless DECApp object");
}

HalvoResult<OODWorkMode> AnyNamedObject::ood_work_mode() const {
  switch (kind()) {
    case Kind::Standard: return std::get<StandardObject>(value).ood_work_mode();
    case Kind::Core:
      return HalvoError(HalvoErrorCode::NotSupport, "ood_work_mode not support in typeless Core object");
    case Kind::DECApp: break;
  }
  return HalvoError(HalvoErrorCode::NotSupport, "ood_work_mode not support in typeless DECApp object");
}

// The pointer leads into this object and is good only while the object lives and its value is not
// replaced. A chunk gives null and logs an error, so callers check before use.
const crypto::ObjectSigns* AnyNamedObject::signs() const {
  return visit_object<const crypto::ObjectSigns*>(value, [](const auto& obj) -> const crypto::ObjectSigns* {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      TOLM_ERROR(kAnyTarget, "chunk has no signs: {}", chunk_object_id(obj).to_string());
      return nullptr;
    } else {
      return &obj.signs;
    }
  });
}

// Null for a chunk here too.
crypto::ObjectSigns* AnyNamedObject::signs_mut() {
  // One answer for both: the object is ours to hand out mutably.
  return const_cast<crypto::ObjectSigns*>(static_cast<const AnyNamedObject&>(*this).signs());
}

HalvoResult<HashValue> AnyNamedObject::desc_hash() const {
  return visit_object<HalvoResult<HashValue>>(value, [](const auto& obj) -> HalvoResult<HashValue> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return chunk_has_no("desc", obj);
    } else {
      return obj.desc.raw_hash_value();
    }
  });
}

// Three outcomes: an error for a chunk or a failed hash, success with an empty optional when there
// is no body, and success with the hash otherwise. Callers have to look at both layers.
HalvoResult<std::optional<HashValue>> AnyNamedObject::body_hash() const {
  using R = HalvoResult<std::optional<HashValue>>;
  return visit_object<R>(value, [](const auto& obj) -> R {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return chunk_has_no("body", obj);
    } else {
      if (!obj.body) return std::optional<HashValue>();
      HALVO_TRY(HashValue h, obj.body->raw_hash_value());
      return std::optional<HashValue>(h);
    }
  });
}

// Empty for a chunk and for an object without a body; neither is logged or treated as an error.
std::optional<uint64_t> AnyNamedObject::body_update_time() const {
  return visit_object<std::optional<uint64_t>>(value, [](const auto& obj) -> std::optional<uint64_t> {
    if constexpr (kIsChunk<std::decay_t<decltype(obj)>>) {
      return std::nullopt;
    } else {
      if (!obj.body) return std::nullopt;
      return obj.body->update_time;
    }
  });
}

}  // namespace tolm_base::objects::any
