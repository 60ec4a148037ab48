#pragma once
// NamedObjectBase<O>: one whole named object of object type O in memory: its
// desc, an optional mutable body, its two signature lists and an optional
// 128-bit nonce. The object holds no context: each encoding measures the
// object into a fresh NamedObjectContext, which gathers the presence flags
// and the content sizes, and writes with that context; a decode reads the
// context back from the front of the bytes.
//
// Frame, pieces back to back with no outer length:
//   context 4 (obj_type u16, obj_flags u16) | desc | body (flag 0x0002) |
//   desc signatures (0x0004) | body signatures (0x0008) | nonce 16 (0x0010)
//
// An object type tag O supplies `static constexpr uint16_t obj_type()`,
// `using DescType` (a NamedObjectDesc, or TypelessObjectDesc for the typeless
// kinds) and `using ContentType` (the body content). Its obj_type and the
// type code derived from it are what every log line of the codec prints; the
// decoder accepts only bytes of that obj_type, except for a tag whose
// obj_type is 0 (the typeless kinds), which takes the obj_type the bytes
// carry.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/base/time.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/object.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/object_mut_body.h"
#include "tolm_base/objects/object_type.h"

namespace tolm_base::objects::object_impl {

using codec::raw::u128;
using crypto::ObjectSigns;

template <class O>
concept NamedObjectType = object::ObjectType<O> && requires {
  typename O::DescType;
  typename O::ContentType;
};

namespace object_detail {
// "<text><error>, obj_type:<t>, obj_type_code:<name>" at error level under
// the object_impl target.
void log_step(std::string_view text, const HalvoError& error, uint16_t obj_type);
// OutOfLimit "[raw_encode] not enough buffer for NamedObjectBase, ..."; not logged.
HalvoError encode_buffer_short(uint16_t obj_type);
// Unmatch "obj_type_code not match! required=<r>, got=<g>", logged alone.
HalvoError type_unmatch(uint16_t required, uint16_t got);
inline constexpr size_t kNonceLen = 16;
}  // namespace object_detail

template <NamedObjectType O>
struct NamedObjectBase {
  using ObjectTypeTag = O;
  using DescType = typename O::DescType;
  using ContentType = typename O::ContentType;
  using BodyType = object::ObjectMutBody<ContentType, O>;
  static constexpr uint16_t kObjType = object::obj_type_of<O>();
  static constexpr ObjectTypeCode kObjTypeCode = object::object_type_code_of<O>();

  DescType desc;
  std::optional<BodyType> body;
  ObjectSigns signs;
  // Any value, 0 included, is present.
  std::optional<u128> nonce;

  friend bool operator==(const NamedObjectBase&, const NamedObjectBase&) = default;

  // The obj_type the object carries: for a standard type the tag's own, for
  // a typeless object the one it was decoded with.
  uint16_t obj_type() const { return desc.obj_type; }
  HalvoResult<ObjectId> calculate_id() const { return desc.calculate_id(); }

  // A copy that shares nothing with this object.
  NamedObjectBase clone() const { return *this; }

  // ---- measure ----

  // The encoded length, measured into a context of its own.
  HalvoResult<size_t> raw_measure(Purpose p) const {
    NamedObjectContext ctx(desc.obj_type, 0);
    return raw_measure_ex(ctx, p);
  }

  // The encoded length, context included. Sets in ctx the flag of every
  // present piece and caches the desc and body content sizes there; ctx must
  // be fresh, and an encode that follows must use the same ctx.
  HalvoResult<size_t> raw_measure_ex(NamedObjectContext& ctx, Purpose p) const {
    HALVO_TRY(size_t n, step(desc.raw_measure_with_context(ctx, p), "NamedObjectBase<O>::raw_measure_ex/desc error:"));
    size_t size = NamedObjectContext::kRawLen + n;
    if (body) {
      ctx.with_body();
      HALVO_TRY(size_t b,
                step(body->raw_measure_with_context(ctx, p), "NamedObjectBase<O>::raw_measure_ex/body error:"));
      size += b;
    }
    HALVO_TRY(size_t s, step(signs.raw_measure_with_context(ctx, p), "NamedObjectBase<O>::raw_measure_ex/signs error:"));
    size += s;
    if (nonce) {
      ctx.with_nonce();
      size += object_detail::kNonceLen;
    }
    return size;
  }

  // ---- encode ----

  // Writes the whole object at the front of buf and returns the rest. A buf
  // shorter than the measured length is refused before any byte is written.
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const {
    NamedObjectContext ctx(desc.obj_type, 0);
    HALVO_TRY(size_t n, raw_measure_ex(ctx, p));
    if (buf.size() < n) return object_detail::encode_buffer_short(kObjType);
    HALVO_TRY(MutBytes rest, ctx.raw_encode(buf, p));
    HALVO_TRY(rest, desc.raw_encode_with_context(rest, ctx, p));
    if (body) {
      HALVO_TRY(rest, step(body->raw_encode_with_context(rest, ctx, p), "NamedObjectBase<O>::raw_encode/body error:"));
    }
    HALVO_TRY(rest, step(signs.raw_encode_with_context(rest, ctx, p), "NamedObjectBase<O>::raw_encode/signs error:"));
    if (nonce) {
      HALVO_TRY(rest, step(codec::raw::encode(*nonce, rest, p), "NamedObjectBase<O>::raw_encode/nonce error:"));
    }
    return rest;
  }

  // ---- decode ----

  // Reads one object from the front of buf and returns it with the bytes
  // after it, a view of buf. Bytes of another obj_type are refused before the
  // desc is read (Unmatch), unless O is a typeless kind.
  static HalvoResult<Decoded<NamedObjectBase>> raw_decode(ConstBytes buf) {
    HALVO_TRY(auto c, step(NamedObjectContext::raw_decode(buf), "NamedObjectBase<O>::raw_decode/ctx error:"));
    NamedObjectContext& ctx = c.first;
    if (kObjType != 0 && ctx.obj_type() != kObjType) return object_detail::type_unmatch(kObjType, ctx.obj_type());
    NamedObjectBase obj;
    ConstBytes rest = c.second;
    HALVO_CHECK(take(DescType::raw_decode_with_context(rest, ctx), "NamedObjectBase<O>::raw_decode/desc error:",
                     obj.desc, rest));
    if (ctx.has_body()) {
      HALVO_CHECK(take(BodyType::raw_decode_with_context(rest, ctx), "NamedObjectBase<O>::raw_decode/body error:",
                       obj.body, rest));
    }
    HALVO_CHECK(take(ObjectSigns::raw_decode_with_context(rest, ctx), "NamedObjectBase<O>::raw_decode/signs error:",
                     obj.signs, rest));
    if (ctx.has_nonce()) {
      HALVO_CHECK(take(codec::raw::decode<u128>(rest), "NamedObjectBase<O>::raw_decode/nonce error:", obj.nonce, rest));
    }
    return Decoded<NamedObjectBase>{std::move(obj), rest};
  }

  // Reads the file at path into buffer (after what it holds) and decodes one
  // object from the buffer's first byte; the count is the bytes the object
  // took. Bytes after it are left for the caller to judge.
  static HalvoResult<std::pair<NamedObjectBase, size_t>> load_from_file(std::string_view path,
                                                                        std::vector<uint8_t>& buffer) {
    return object_file::load_from_file<NamedObjectBase>(path, buffer);
  }

 private:
  template <class V>
  static HalvoResult<V> step(HalvoResult<V> r, std::string_view text) {
    if (!r) object_detail::log_step(text, r.error(), kObjType);
    return r;
  }

  template <class V, class Out>
  static HalvoResult<void> take(HalvoResult<Decoded<V>> r, std::string_view text, Out& out, ConstBytes& rest) {
    HALVO_TRY(auto v, step(std::move(r), text));
    out = std::move(v.first);
    rest = v.second;
    return {};
  }
};

// ---- building new objects ---------------------------------------------------------

// Assembles a new standard object from its desc and body contents: the desc's
// create time and the body's update time come from the clock, in that order;
// the body is always present; no signatures and no nonce until set. Each
// setter takes the builder and hands it back.
template <NamedObjectType O>
class NamedObjectBuilder {
 public:
  using Object = NamedObjectBase<O>;
  using DescType = typename Object::DescType;
  using BodyType = typename Object::BodyType;
  using DescContentType = typename DescType::ContentType;
  using BodyContentType = typename Object::ContentType;

  static NamedObjectBuilder create(DescContentType desc_content, BodyContentType body_content) {
    NamedObjectBuilder b;
    b.desc_ = DescType(std::move(desc_content));
    b.desc_.create_time = base::time::halvo_time_now();
    b.body_ = BodyType::create(std::move(body_content));
    b.body_.update_time = base::time::halvo_time_now();
    return b;
  }

  NamedObjectBuilder dec_id(ObjectId id) && {
    desc_.dec_id = id;
    return std::move(*this);
  }
  NamedObjectBuilder ref_objects(std::vector<ObjectLink> links) && {
    desc_.ref_objects = std::move(links);
    return std::move(*this);
  }
  NamedObjectBuilder prev(ObjectId id) && {
    desc_.prev = id;
    return std::move(*this);
  }
  NamedObjectBuilder expired_time(uint64_t time) && {
    desc_.expired_time = time;
    return std::move(*this);
  }
  NamedObjectBuilder clear_create_time() && {
    desc_.create_time.reset();
    return std::move(*this);
  }
  NamedObjectBuilder owner(ObjectId id) &&
    requires DescType::OwnerField::kSupport
  {
    desc_.owner = id;
    return std::move(*this);
  }
  NamedObjectBuilder author(ObjectId id) &&
    requires DescType::AuthorField::kSupport
  {
    desc_.author = id;
    return std::move(*this);
  }
  NamedObjectBuilder update_time(uint64_t time) && {
    body_.update_time = time;
    return std::move(*this);
  }
  NamedObjectBuilder user_data(std::vector<uint8_t> data) && {
    body_.user_data = std::move(data);
    return std::move(*this);
  }
  NamedObjectBuilder signs(ObjectSigns s) && {
    signs_ = std::move(s);
    return std::move(*this);
  }
  NamedObjectBuilder nonce(u128 n) && {
    nonce_ = n;
    return std::move(*this);
  }

  Object build() && {
    return Object{std::move(desc_), std::optional<BodyType>(std::move(body_)), std::move(signs_), nonce_};
  }

 private:
  NamedObjectBuilder() = default;

  DescType desc_;
  BodyType body_;
  ObjectSigns signs_;
  std::optional<u128> nonce_;
};

}  // namespace tolm_base::objects::object_impl

namespace tolm_base {
using objects::object_impl::NamedObjectBase;
using objects::object_impl::NamedObjectBuilder;
using objects::object_impl::NamedObjectType;
}  // namespace tolm_base
