#pragma once
// NamedObjectDesc<T>: the immutable part of a named object, generic over its
// desc content type T. The common optional fields (dec_id .. expired_time)
// exist for every type; owner, area, author and public key exist only where
// the object type has them, and SubDescNone stands in for the others. The
// object id is computed from the desc's hash encoding.
//
// Layout behind the 4-byte object context, each optional field only when its
// context flag is set (decoding) or its value is present (encoding):
//   dec_id 32 | ref_objects USize + links | prev 32 | create_timestamp 32 |
//   create_time u64 | expired_time u64 | owner 32 | area 5 | author 32 |
//   key_type u8 + key | ext (u16 length + bytes; skipped, never written) |
//   version u8 | format u8 | content size u16 | content
//
// One mechanism serves every object type: a content type names its
// obj_type(), has a raw codec, and takes its four field types and format
// from the table below (DescFieldsOf<obj_type>). A content type outside the
// table declares `using DescFields = DescFieldSet<...>;` itself.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/objects/area.h"
#include "tolm_base/objects/object.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_base/objects/object_impl.h"
#include "tolm_base/objects/object_link.h"

namespace tolm_base::objects::object_impl {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;
using crypto::MNPublicKey;
using crypto::PublicKey;
using object::NamedObjectContext;

// The largest content the 16-bit content size can announce.
inline constexpr size_t kMaxDescContentSize = 65535;

// The field an object type does not have. It is never measured, written or
// read: the codec skips it by its type.
struct SubDescNone {
  friend bool operator==(const SubDescNone&, const SubDescNone&) = default;
};

// ---- the field-type contract ---------------------------------------------------

template <class F>
struct OptionalDescField;

template <>
struct OptionalDescField<SubDescNone> {
  static constexpr bool kSupport = false;
  static bool is_none(const SubDescNone&) { return true; }
  static bool is_single(const SubDescNone&) { return false; }
  static bool is_mn(const SubDescNone&) { return false; }
  static SubDescNone make_default() { return {}; }
  static std::optional<Area> area_value(const SubDescNone&) { return std::nullopt; }
  [[noreturn]] static HalvoResult<size_t> inner_raw_measure(const SubDescNone&, Purpose) {
    object::broken_contract("Should not call here!!!");
  }
  [[noreturn]] static HalvoResult<MutBytes> inner_raw_encode(const SubDescNone&, MutBytes, Purpose) {
    object::broken_contract("Should not call here!!!");
  }
  static HalvoResult<Decoded<SubDescNone>> inner_raw_decode(ConstBytes buf) {
    return Decoded<SubDescNone>{SubDescNone{}, buf};
  }
};

// An optional id or area: written bare, its presence travels in the flags.
template <class V>
struct OptionalValueField {
  static constexpr bool kSupport = true;
  static bool is_none(const std::optional<V>& v) { return !v.has_value(); }
  static bool is_single(const std::optional<V>&) { return false; }
  static bool is_mn(const std::optional<V>&) { return false; }
  static std::optional<V> make_default() { return std::nullopt; }
  static HalvoResult<size_t> inner_raw_measure(const std::optional<V>& v, Purpose) {
    return object_impl::inner_raw_measure(v);
  }
  static HalvoResult<MutBytes> inner_raw_encode(const std::optional<V>& v, MutBytes buf, Purpose p) {
    return object_impl::inner_raw_encode(v, buf, p);
  }
  static HalvoResult<Decoded<std::optional<V>>> inner_raw_decode(ConstBytes buf) {
    std::optional<V> out;
    HALVO_TRY(ConstBytes rest, object_impl::inner_raw_decode(out, buf));
    return Decoded<std::optional<V>>{out, rest};
  }
};

template <>
struct OptionalDescField<std::optional<ObjectId>> : OptionalValueField<ObjectId> {};

template <>
struct OptionalDescField<std::optional<Area>> : OptionalValueField<Area> {
  static std::optional<Area> area_value(const std::optional<Area>& v) { return v; }
};

// A key is part of every desc of a type that has one; a decoded desc whose
// key flag is clear holds the absent key, which has no encoded form.
template <>
struct OptionalDescField<PublicKey> {
  static constexpr bool kSupport = true;
  static bool is_none(const PublicKey& k) { return k.is_none(); }
  static bool is_single(const PublicKey& k) { return k.is_single(); }
  static bool is_mn(const PublicKey& k) { return k.is_mn(); }
  static PublicKey make_default() { return PublicKey::default_none(); }
  static HalvoResult<size_t> inner_raw_measure(const PublicKey& k, Purpose p) { return k.inner_raw_measure(p); }
  static HalvoResult<MutBytes> inner_raw_encode(const PublicKey& k, MutBytes buf, Purpose p) {
    return k.inner_raw_encode(buf, p);
  }
  static HalvoResult<Decoded<PublicKey>> inner_raw_decode(ConstBytes buf) { return PublicKey::inner_raw_decode(buf); }
};

template <>
struct OptionalDescField<MNPublicKey> {
  static constexpr bool kSupport = true;
  static bool is_none(const MNPublicKey&) { return false; }
  static bool is_single(const MNPublicKey&) { return false; }
  static bool is_mn(const MNPublicKey&) { return true; }
  static MNPublicKey make_default() { return {}; }
  static HalvoResult<size_t> inner_raw_measure(const MNPublicKey& k, Purpose p) { return k.raw_measure(p); }
  static HalvoResult<MutBytes> inner_raw_encode(const MNPublicKey& k, MutBytes buf, Purpose p) {
    return k.raw_encode(buf, p);
  }
  static HalvoResult<Decoded<MNPublicKey>> inner_raw_decode(ConstBytes buf) {
    return MNPublicKey::inner_raw_decode(buf);
  }
};

// ---- the per-type description ---------------------------------------------------

enum class DescKeyKind : uint8_t { None, Single, MN };

// One row per object type whose desc the system codes.
struct DescFieldRow {
  std::string_view name;
  uint16_t obj_type;
  bool owner;
  bool area;
  bool author;
  DescKeyKind key;
  // 0 the raw form, 1 a protobuf message. Types that are only ever decoded
  // carry 0: their decoders do not look at the byte.
  uint8_t format;
};

inline constexpr std::array<DescFieldRow, 25> kDescFieldTable{{
    {"Device", 1, true, true, false, DescKeyKind::Single, 0},
    {"People", 2, true, true, false, DescKeyKind::Single, 0},
    {"SimpleGroup", 3, false, true, false, DescKeyKind::MN, 0},
    {"Org", 4, true, false, false, DescKeyKind::None, 0},
    {"AppGroup", 5, true, false, false, DescKeyKind::None, 0},
    {"UnionAccount", 6, false, false, false, DescKeyKind::None, 0},
    {"File", 8, true, false, true, DescKeyKind::None, 0},
    {"Dir", 9, true, false, true, DescKeyKind::None, 0},
    {"Diff", 10, true, false, false, DescKeyKind::None, 0},
    {"ProofOfService", 11, true, false, false, DescKeyKind::None, 0},
    {"Tx", 12, false, false, false, DescKeyKind::None, 0},
    {"Action", 13, true, false, false, DescKeyKind::None, 0},
    {"ObjectMap", 14, true, false, false, DescKeyKind::None, 0},
    {"Contract", 15, true, false, true, DescKeyKind::None, 0},
    {"MetaObject16", 16, true, false, false, DescKeyKind::None, 0},
    {"Zone", 32, true, false, false, DescKeyKind::None, 1},
    {"MetaObject300", 300, false, false, false, DescKeyKind::None, 0},
    {"MetaObject302", 302, false, false, false, DescKeyKind::None, 0},
    {"MetaBlock", 303, false, false, false, DescKeyKind::None, 0},
    {"DecApp", 400, true, false, false, DescKeyKind::None, 1},
    {"NftList", 500, true, false, true, DescKeyKind::None, 1},
    {"RivoContractObject", 0x8001, true, false, false, DescKeyKind::None, 1},
    {"RivoContractStateObject", 0x8002, false, false, false, DescKeyKind::None, 1},
    {"RivoChallengeObject", 0x800B, true, false, false, DescKeyKind::None, 1},
    {"RivoProofObject", 0x800C, true, false, false, DescKeyKind::None, 1},
}};

namespace desc_detail {
// Not constexpr: reaching it in a constant expression names a type that has
// no row.
const DescFieldRow& no_desc_field_row(uint16_t obj_type);

constexpr const DescFieldRow& row_of(uint16_t obj_type) {
  for (const auto& row : kDescFieldTable) {
    if (row.obj_type == obj_type) return row;
  }
  return no_desc_field_row(obj_type);
}

template <bool Has, class F>
using field_if = std::conditional_t<Has, F, SubDescNone>;

template <DescKeyKind K>
using key_type_of = std::conditional_t<K == DescKeyKind::Single, PublicKey,
                                       std::conditional_t<K == DescKeyKind::MN, MNPublicKey, SubDescNone>>;
}  // namespace desc_detail

// The fields, version and format of one object type's desc.
template <uint16_t ObjType, class Owner, class AreaT, class Author, class Key, uint8_t Format = 0,
          uint8_t Version = 0>
struct DescFieldSet {
  static constexpr uint16_t kObjType = ObjType;
  static constexpr uint8_t kVersion = Version;
  static constexpr uint8_t kFormat = Format;
  using OwnerType = Owner;
  using AreaType = AreaT;
  using AuthorType = Author;
  using PublicKeyType = Key;
};

template <uint16_t ObjType>
struct TableDescFields {
  static constexpr const DescFieldRow& kRow = desc_detail::row_of(ObjType);
  using type = DescFieldSet<ObjType, desc_detail::field_if<kRow.owner, std::optional<ObjectId>>,
                            desc_detail::field_if<kRow.area, std::optional<Area>>,
                            desc_detail::field_if<kRow.author, std::optional<ObjectId>>,
                            desc_detail::key_type_of<kRow.key>, kRow.format>;
};

// The fields of a type of the table, by its obj_type.
template <uint16_t ObjType>
using DescFieldsOf = typename TableDescFields<ObjType>::type;

template <class T>
struct DescContentFields {
  using type = DescFieldsOf<T::obj_type()>;
};
template <class T>
  requires requires { typename T::DescFields; }
struct DescContentFields<T> {
  using type = typename T::DescFields;
};

// What a desc content type provides: its object type and its raw codec.
template <class T>
concept DescContent = std::default_initializable<T> && requires(const T& t, MutBytes b, ConstBytes c, Purpose p) {
  { T::obj_type() } -> std::convertible_to<uint16_t>;
  { codec::raw::RawCodec<T>::measure(t, p) } -> std::same_as<HalvoResult<size_t>>;
  { codec::raw::RawCodec<T>::encode(t, b, p) } -> std::same_as<HalvoResult<MutBytes>>;
  { codec::raw::RawCodec<T>::decode(c) } -> std::same_as<HalvoResult<Decoded<T>>>;
};

// ---- what every instance shares, compiled once -------------------------------------

namespace desc_detail {
// "<prefix><error>, obj_type:<t>, obj_type_code:<name>" at error level; built
// only when error records are on.
void log_step(std::string_view prefix, const HalvoError& error, uint16_t obj_type);
// InvalidData "<field> field not support for object type=<ctx obj_type>", logged.
HalvoError refused_field(std::string_view field, uint16_t ctx_obj_type);
// OutOfLimit "desc content encode length extend max limit! ...", logged.
HalvoError content_limit(size_t len);
// The warn line of every ext block.
void warn_ext(uint16_t len, uint16_t obj_type);
HalvoError ext_beyond(uint16_t obj_type, uint16_t len, size_t left);
HalvoError content_beyond(uint16_t size, size_t left);
void warn_unconsumed(uint16_t obj_type, uint16_t size, size_t left);
HalvoError standalone_buffer_short(size_t need, size_t got);
HalvoError content_size_mismatch(size_t measured, size_t written);
}  // namespace desc_detail

template <DescContent T>
struct NamedObjectDesc {
  using ContentType = T;
  using Fields = typename DescContentFields<T>::type;
  using OwnerType = typename Fields::OwnerType;
  using AreaType = typename Fields::AreaType;
  using AuthorType = typename Fields::AuthorType;
  using PublicKeyType = typename Fields::PublicKeyType;
  using OwnerField = OptionalDescField<OwnerType>;
  using AreaField = OptionalDescField<AreaType>;
  using AuthorField = OptionalDescField<AuthorType>;
  using KeyField = OptionalDescField<PublicKeyType>;

  static constexpr uint16_t kObjType = T::obj_type();
  static_assert(Fields::kObjType == kObjType, "a desc content's field set names another object type");

  uint16_t obj_type = kObjType;
  std::optional<ObjectId> dec_id;
  // An empty list is a present list.
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  OwnerType owner = OwnerField::make_default();
  AreaType area = AreaField::make_default();
  AuthorType author = AuthorField::make_default();
  PublicKeyType public_key = KeyField::make_default();
  T desc_content{};

  NamedObjectDesc() = default;
  explicit NamedObjectDesc(T content) : desc_content(std::move(content)) {}

  friend bool operator==(const NamedObjectDesc&, const NamedObjectDesc&) = default;

  // Reports a failed decode step once and passes its result on unchanged.
  template <class V>
  static HalvoResult<V> raw_decode_field_error(HalvoResult<V> r, std::string_view prefix) {
    if (!r) desc_detail::log_step(prefix, r.error(), kObjType);
    return r;
  }

  // ---- measure ----

  // The size behind the context. Sets the flag of every present field in ctx
  // and caches the content size there; ctx must be fresh.
  HalvoResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
    size_t size = 0;
    if (dec_id) {
      ctx.with_dec_id();
      size += ObjectId::kLen;
    }
    if (ref_objects) {
      ctx.with_ref_objects();
      HALVO_TRY(size_t n, step(codec::raw::measure(*ref_objects, p),
                                "NamedObjectDesc<T>::raw_measure_with_context/ref_objects error:"));
      size += n;
    }
    if (prev) {
      ctx.with_prev();
      size += ObjectId::kLen;
    }
    if (create_timestamp) {
      ctx.with_create_timestamp();
      size += HashValue::kLen;
    }
    if (create_time) {
      ctx.with_create_time();
      size += sizeof(uint64_t);
    }
    if (expired_time) {
      ctx.with_expired_time();
      size += sizeof(uint64_t);
    }
    if constexpr (OwnerField::kSupport) {
      if (!OwnerField::is_none(owner)) {
        ctx.with_owner();
        HALVO_TRY(size_t n, step(OwnerField::inner_raw_measure(owner, p),
                                  "NamedObjectDesc<T>::raw_measure_with_context/owner error:"));
        size += n;
      }
    }
    if constexpr (AreaField::kSupport) {
      if (!AreaField::is_none(area)) {
        ctx.with_area();
        HALVO_TRY(size_t n, step(AreaField::inner_raw_measure(area, p),
                                  "NamedObjectDesc<T>::raw_measure_with_context/area error:"));
        size += n;
      }
    }
    if constexpr (AuthorField::kSupport) {
      if (!AuthorField::is_none(author)) {
        ctx.with_author();
        HALVO_TRY(size_t n, step(AuthorField::inner_raw_measure(author, p),
                                  "NamedObjectDesc<T>::raw_measure_with_context/author error:"));
        size += n;
      }
    }
    if constexpr (KeyField::kSupport) {
      if (!KeyField::is_none(public_key)) {
        ctx.with_public_key();
        HALVO_TRY(size_t n, step(KeyField::inner_raw_measure(public_key, p),
                                  "NamedObjectDesc<T>::raw_measure_with_context/public_key error:"));
        size += 1 + n;
      }
    }
    HALVO_TRY(size_t n, step(codec::raw::measure(desc_content, p),
                              "NamedObjectDesc<T>::raw_measure_with_context/desc_content error:"));
    if (n > kMaxDescContentSize) return desc_detail::content_limit(n);
    size += 2 + 2 + n;
    ctx.cache_desc_content_size(static_cast<uint16_t>(n));
    return size;
  }

  // The standalone size: 4 for the desc's own context, then the desc.
  HalvoResult<size_t> raw_measure(Purpose p) const {
    NamedObjectContext ctx(obj_type, 0);
    HALVO_TRY(size_t n, step(raw_measure_with_context(ctx, p),
                              "NamedObjectDesc<T>::raw_measure/raw_measure_with_context error:"));
    return NamedObjectContext::kRawLen + n;
  }

  // ---- encode ----

  // Writes the desc behind a context that measured it. Presence follows the
  // desc's values; the content size comes from ctx's cache.
  HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, const NamedObjectContext& ctx, Purpose p) const {
    MutBytes rest = buf;
    if (dec_id) {
      HALVO_TRY(rest, step(dec_id->raw_encode(rest, p), "NamedObjectDesc<T>::raw_encode_with_context/dec_id error:"));
    }
    if (ref_objects) {
      HALVO_TRY(rest, step(codec::raw::encode(*ref_objects, rest, p),
                           "NamedObjectDesc<T>::raw_encode_with_context/ref_objects error:"));
    }
    if (prev) {
      HALVO_TRY(rest, step(prev->raw_encode(rest, p), "NamedObjectDesc<T>::raw_encode_with_context/prev error:"));
    }
    if (create_timestamp) {
      HALVO_TRY(rest, step(create_timestamp->raw_encode(rest, p),
                           "NamedObjectDesc<T>::raw_encode_with_context/create_timestamp error:"));
    }
    if (create_time) {
      HALVO_TRY(rest, step(codec::raw::encode(*create_time, rest, p),
                           "NamedObjectDesc<T>::raw_encode_with_context/create_time error:"));
    }
    if (expired_time) {
      HALVO_TRY(rest, step(codec::raw::encode(*expired_time, rest, p),
                           "NamedObjectDesc<T>::raw_encode_with_context/expired_time error:"));
    }
    if constexpr (OwnerField::kSupport) {
      if (!OwnerField::is_none(owner)) {
        HALVO_TRY(rest, step(OwnerField::inner_raw_encode(owner, rest, p),
                             "NamedObjectDesc<T>::raw_encode_with_context/owner error:"));
      }
    }
    if constexpr (AreaField::kSupport) {
      if (!AreaField::is_none(area)) {
        HALVO_TRY(rest, step(AreaField::inner_raw_encode(area, rest, p),
                             "NamedObjectDesc<T>::raw_encode_with_context/area error:"));
      }
    }
    if constexpr (AuthorField::kSupport) {
      if (!AuthorField::is_none(author)) {
        HALVO_TRY(rest, step(AuthorField::inner_raw_encode(author, rest, p),
                             "NamedObjectDesc<T>::raw_encode_with_context/inner_raw_encode error:"));
      }
    }
    if constexpr (KeyField::kSupport) {
      if (!KeyField::is_none(public_key)) {
        const uint8_t key_type = KeyField::is_single(public_key) ? 1 : KeyField::is_mn(public_key) ? 2 : 0;
        HALVO_TRY(rest, step(codec::raw::encode(key_type, rest, p),
                             "NamedObjectDesc<T>::raw_encode_with_context/key_type error:"));
        HALVO_TRY(rest, step(KeyField::inner_raw_encode(public_key, rest, p),
                             "NamedObjectDesc<T>::raw_encode_with_context/public_key error:"));
      }
    }
    HALVO_TRY(rest, step(codec::raw::encode(Fields::kVersion, rest, p),
                         "NamedObjectDesc<T>::raw_encode_with_context/version error:"));
    HALVO_TRY(rest, step(codec::raw::encode(Fields::kFormat, rest, p),
                         "NamedObjectDesc<T>::raw_encode_with_context/format error:"));
    const uint16_t content_size = ctx.desc_content_cached_size();
    HALVO_TRY(rest, step(codec::raw::encode(content_size, rest, p),
                         "NamedObjectDesc<T>::raw_encode_with_context/desc_content_size error:"));
    HALVO_TRY(MutBytes after, step(codec::raw::encode(desc_content, rest, p),
                                   "NamedObjectDesc<T>::raw_encode_with_context/desc_content error:"));
    // A content that writes other than it measured would leave a size field
    // that misleads every reader of these bytes.
    const size_t written = rest.size() - after.size();
    if (written != content_size) {
      return step(HalvoResult<MutBytes>(desc_detail::content_size_mismatch(content_size, written)),
                  "NamedObjectDesc<T>::raw_encode_with_context/desc_content error:");
    }
    return after;
  }

  // The standalone form: the desc's own context, then the desc. A buffer
  // shorter than the whole form is refused before anything is written.
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const {
    NamedObjectContext ctx(obj_type, 0);
    HALVO_TRY(size_t n, step(raw_measure_with_context(ctx, p),
                              "NamedObjectDesc<T>::raw_encode/raw_measure_with_context error:"));
    if (buf.size() < NamedObjectContext::kRawLen + n) {
      return desc_detail::standalone_buffer_short(NamedObjectContext::kRawLen + n, buf.size());
    }
    HALVO_TRY(MutBytes rest, step(ctx.raw_encode(buf, p), "NamedObjectDesc<T>::raw_encode/ctx.raw_encode error:"));
    return step(raw_encode_with_context(rest, ctx, p),
                "NamedObjectDesc<T>::raw_encode/self.raw_encode_with_context error:");
  }

  // ---- hash ----

  // The bytes that identify the desc: a fresh context and the desc, written
  // for hashing. Body, signatures and nonce never enter them.
  HalvoResult<std::vector<uint8_t>> raw_hash_encode() const {
    const Purpose p = codec::raw::RawEncodePurpose::Hash;
    NamedObjectContext ctx(obj_type, 0);
    HALVO_TRY(size_t n, step(raw_measure_with_context(ctx, p),
                              "NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:"));
    std::vector<uint8_t> bytes(NamedObjectContext::kRawLen + n, 0);
    HALVO_TRY(MutBytes rest, ctx.raw_encode(MutBytes(bytes), p));
    HALVO_TRY(MutBytes left, step(raw_encode_with_context(rest, ctx, p),
                                  "NamedObjectDesc<T>::raw_hash_encode/raw_encode_with_context error:"));
    if (!left.empty()) object::broken_contract("assertion failed: left_buf.len() == 0");
    return bytes;
  }

  // The SHA-256 of the hash encoding.
  HalvoResult<HashValue> raw_hash_value() const {
    HALVO_TRY(auto bytes, raw_hash_encode());
    return hash_data(bytes);
  }

  // The object id: the digest with the type, owner, key kind and area packed
  // into bytes 0-4. A desc without a hash encoding (one decoded without its
  // key) has no id: its error comes back.
  HalvoResult<ObjectId> calculate_id() const {
    ObjectIdInputs in;
    in.obj_type = obj_type;
    if constexpr (AreaField::kSupport) in.area = AreaField::area_value(area);
    in.has_owner = !OwnerField::is_none(owner);
    in.has_single_key = KeyField::is_single(public_key);
    in.has_mn_key = KeyField::is_mn(public_key);
    return ObjectId::compute(raw_hash_value(), in);
  }

  // ---- decode ----

  // Reads the desc that ctx's flags announce; ctx's obj_type is taken as it
  // is (the whole-object decoder checks it). The rest starts right after the
  // announced content.
  static HalvoResult<Decoded<NamedObjectDesc>> raw_decode_with_context(ConstBytes buf, const NamedObjectContext& ctx) {
    NamedObjectDesc d;
    d.obj_type = ctx.obj_type();
    ConstBytes rest = buf;
    if (ctx.has_dec_id()) {
      HALVO_CHECK(take(ObjectId::raw_decode(rest), "NamedObjectDesc<T>::raw_decode_with_context/dec_id error:",
                       d.dec_id, rest));
    }
    if (ctx.has_ref_objects()) {
      HALVO_CHECK(take(codec::raw::decode<std::vector<ObjectLink>>(rest),
                       "NamedObjectDesc<T>::raw_decode_with_context/ref_objects error:", d.ref_objects, rest));
    }
    if (ctx.has_prev()) {
      HALVO_CHECK(
          take(ObjectId::raw_decode(rest), "NamedObjectDesc<T>::raw_decode_with_context/prev error:", d.prev, rest));
    }
    if (ctx.has_create_timestamp()) {
      HALVO_CHECK(take(HashValue::raw_decode(rest), "NamedObjectDesc<T>::raw_decode_with_context/create_timestamp error:",
                       d.create_timestamp, rest));
    }
    if (ctx.has_create_time()) {
      HALVO_CHECK(take(codec::raw::decode<uint64_t>(rest), "NamedObjectDesc<T>::raw_decode_with_context/create_time error:",
                       d.create_time, rest));
    }
    if (ctx.has_expired_time()) {
      HALVO_CHECK(take(codec::raw::decode<uint64_t>(rest),
                       "NamedObjectDesc<T>::raw_decode_with_context/expired_time error:", d.expired_time, rest));
    }
    if (ctx.has_owner()) {
      if constexpr (!OwnerField::kSupport) return desc_detail::refused_field("owner", ctx.obj_type());
      else
        HALVO_CHECK(take(OwnerField::inner_raw_decode(rest), "NamedObjectDesc<T>::raw_decode_with_context/owner error:",
                         d.owner, rest));
    }
    if (ctx.has_area()) {
      if constexpr (!AreaField::kSupport) return desc_detail::refused_field("area", ctx.obj_type());
      else
        HALVO_CHECK(take(AreaField::inner_raw_decode(rest), "NamedObjectDesc<T>::raw_decode_with_context/area error:",
                         d.area, rest));
    }
    if (ctx.has_author()) {
      if constexpr (!AuthorField::kSupport) return desc_detail::refused_field("author", ctx.obj_type());
      else
        HALVO_CHECK(take(AuthorField::inner_raw_decode(rest),
                         "NamedObjectDesc<T>::raw_decode_with_context/author error:", d.author, rest));
    }
    if (ctx.has_public_key()) {
      if constexpr (!KeyField::kSupport) {
        return desc_detail::refused_field("public key", ctx.obj_type());
      } else {
        // The key's layout is the type's; the key-type byte must be there but
        // its value decides nothing.
        uint8_t key_type = 0;
        HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), "NamedObjectDesc<T>::raw_decode/_key_type error:",
                         key_type, rest));
        HALVO_CHECK(take(KeyField::inner_raw_decode(rest),
                         "NamedObjectDesc<T>::raw_decode_with_context/T::PublicKeyType error:", d.public_key, rest));
      }
    }
    if (ctx.has_ext()) {
      uint16_t len = 0;
      HALVO_CHECK(take(codec::raw::decode<uint16_t>(rest), "NamedObjectDesc<T>::raw_decode/ext error:", len, rest));
      desc_detail::warn_ext(len, kObjType);
      if (len > rest.size()) return desc_detail::ext_beyond(kObjType, len, rest.size());
      rest = rest.subspan(len);
    }
    uint8_t version = 0;
    uint8_t format = 0;
    uint16_t size = 0;
    HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), "NamedObjectDesc<T>::raw_decode/version error:", version, rest));
    HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), "NamedObjectDesc<T>::raw_decode/format error:", format, rest));
    HALVO_CHECK(take(codec::raw::decode<uint16_t>(rest), "NamedObjectDesc<T>::raw_decode/_desc_content_size error:",
                     size, rest));
    if (size > rest.size()) return desc_detail::content_beyond(size, rest.size());
    ConstBytes left;
    HALVO_CHECK(take(codec::raw::decode<T>(rest.first(size)), "NamedObjectDesc<T>::raw_decode/content error:",
                     d.desc_content, left));
    if (!left.empty()) desc_detail::warn_unconsumed(kObjType, size, left.size());
    return Decoded<NamedObjectDesc>{std::move(d), rest.subspan(size)};
  }

  // The standalone form. No type check: bytes of another type are read under
  // this type's field rules.
  static HalvoResult<Decoded<NamedObjectDesc>> raw_decode(ConstBytes buf) {
    HALVO_TRY(auto ctx, raw_decode_field_error(NamedObjectContext::raw_decode(buf),
                                               "NamedObjectDesc<T>::raw_decode/ctx error:"));
    return raw_decode_field_error(raw_decode_with_context(ctx.second, ctx.first),
                                  "NamedObjectDesc<T>::raw_decode/self.raw_decode_with_context error:");
  }

 private:
  // Measure and encode steps report the same way as decode steps.
  template <class V>
  static HalvoResult<V> step(HalvoResult<V> r, std::string_view prefix) {
    return raw_decode_field_error(std::move(r), prefix);
  }

  template <class V, class Out>
  static HalvoResult<void> take(HalvoResult<Decoded<V>> r, std::string_view prefix, Out& out, ConstBytes& rest) {
    HALVO_TRY(auto v, raw_decode_field_error(std::move(r), prefix));
    out = std::move(v.first);
    rest = v.second;
    return {};
  }
};

}  // namespace tolm_base::objects::object_impl

namespace tolm_base {
using objects::object_impl::DescContent;
using objects::object_impl::DescFieldSet;
using objects::object_impl::DescFieldsOf;
using objects::object_impl::NamedObjectDesc;
using objects::object_impl::OptionalDescField;
using objects::object_impl::SubDescNone;
}  // namespace tolm_base
