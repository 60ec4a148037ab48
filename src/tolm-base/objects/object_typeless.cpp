/*
 * Measures, writes, reads and hashes the descriptor of an object whose content is held as plain
 * bytes, and does the same copying for its body content. Field presence lives in the descriptor's
 * optional members and in the flags of a NamedObjectContext: measuring sets the flags from the
 * members, writing goes by the members, and reading goes by the flags. Writing and reading must
 * therefore keep one field order, and measuring must count exactly what is written. The id comes
 * at the end of a chain: measure, write the context, write the descriptor, hash those bytes, then
 * combine the hash with a few fields.
 */
#include "tolm_base/objects/object_typeless.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_typeless {

namespace raw = codec::raw;

namespace {

// The length in front of the content takes two bytes, so 65535 is the largest size it can state.
constexpr size_t kMaxContent = 65535;

// Hands the result back unchanged and logs only a failure, so a call can be wrapped in place
// inside HALVO_TRY. The label carries its own " error:" ending.
template <class V>
HalvoResult<V> logged(HalvoResult<V> r, std::string_view label) {
  if (!r) TOLM_ERROR(kTypelessTarget, "{}{}", label, r.error().to_string());
  return r;
}

// The steps whose line also names the object type.
template <class V>
HalvoResult<V> logged_typed(HalvoResult<V> r, std::string_view label, uint16_t obj_type) {
  if (!r) TOLM_ERROR(kTypelessTarget, "{}{}, obj_type:{}", label, r.error().to_string(), obj_type);
  return r;
}

// Stores the decoded value and moves rest past it in one step. On failure it returns the error
// before touching out or rest, so both keep their earlier values.
template <class V, class Out>
HalvoResult<void> take(HalvoResult<Decoded<V>> r, Out& out, ConstBytes& rest) {
  if (!r) return std::move(r).error();
  out = std::move(r->first);
  rest = r->second;
  return {};
}

// The file and line defaults are evaluated where this function is called. They are passed on
// explicitly, since otherwise the inner call would record this wrapper as the place of the error.
HalvoError logged_error(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                        uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kTypelessTarget, code, std::move(msg), file, line);
}

}  // namespace

// Returns the size and, as a side effect, marks each present field in ctx. Pass a context whose
// flags start at 0, since nothing here removes a flag left by another descriptor, and a reader
// would then look for a field that was not written. When an error is returned, ctx may already
// hold some of the flags. An owner, an area and 3 content bytes give 32 + 5 + 4 + 3 = 44.
HalvoResult<size_t> TypelessObjectDesc::raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
  size_t size = 0;
  if (dec_id) {
    ctx.with_dec_id();
    size += ObjectId::kLen;
  }
  if (ref_objects) {
    ctx.with_ref_objects();
    HALVO_TRY(size_t n,
              logged(raw::measure(*ref_objects, p), "TypelessObjectDesc::raw_measure_with_context/ref_objects error:"));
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
  if (owner) {
    ctx.with_owner();
    size += ObjectId::kLen;
  }
  if (area) {
    ctx.with_area();
    size += Area::kRawLen;
  }
  if (author) {
    ctx.with_author();
    size += ObjectId::kLen;
  }
  // With both keys set, only the single key counts. The writer makes the same choice, and the two
  // must stay alike or the measured size will be wrong.
  if (single_public_key) {
    ctx.with_public_key();
    HALVO_TRY(size_t n, logged(single_public_key->raw_measure(p),
                               "TypelessObjectDesc::raw_measure_with_context/single_public_key error:"));
    // The extra 1 is the key type byte that precedes the key.
    size += 1 + n;
  } else if (mn_public_key) {
    ctx.with_public_key();
    HALVO_TRY(size_t n,
              logged(mn_public_key->raw_measure(p), "TypelessObjectDesc::raw_measure_with_context/mn_public_key error:"));
    // The threshold byte is part of the key's own measure.
    size += 1 + n;
  }
  if (desc_content_buf.size() > kMaxContent) {
    return logged_error(HalvoErrorCode::OutOfLimit,
                        fmt::format("desc content encode length extend max limit! len={}, max={}",
                                    desc_content_buf.size(), kMaxContent));
  }
  // The 4 covers one byte of version, one of format and two of content length, which are present
  // even when everything else is absent.
  return size + 4 + desc_content_buf.size();
}

// Writes the fields without the object type or the flags, which belong to the context and are
// written by the caller. The context is not consulted, so the descriptor must not change between
// measuring and writing, or the stored flags will describe other fields. Returns the unused tail
// of buf, which is empty when buf has the measured size.
HalvoResult<MutBytes> TypelessObjectDesc::raw_encode_with_context(MutBytes buf, const NamedObjectContext&,
                                                                  Purpose p) const {
  constexpr std::string_view kPrefix = "TypelessObjectDesc::raw_encode_with_context/";
  // Logs a failed step under the field's name and passes the result through. HALVO_TRY then leaves
  // the method, so bytes of earlier fields may already be in buf.
  auto step = [&](HalvoResult<MutBytes> r, std::string_view field) -> HalvoResult<MutBytes> {
    if (!r) TOLM_ERROR(kTypelessTarget, "{}{} error:{}", kPrefix, field, r.error().to_string());
    return r;
  };
  MutBytes rest = buf;
  if (dec_id) {
    HALVO_TRY(rest, step(dec_id->raw_encode(rest, p), "dec_id"));
  }
  if (ref_objects) {
    HALVO_TRY(rest, step(raw::encode(*ref_objects, rest, p), "ref_objects"));
  }
  if (prev) {
    HALVO_TRY(rest, step(prev->raw_encode(rest, p), "prev"));
  }
  if (create_timestamp) {
    HALVO_TRY(rest, step(create_timestamp->raw_encode(rest, p), "create_timestamp"));
  }
  if (create_time) {
    HALVO_TRY(rest, step(raw::encode(*create_time, rest, p), "create_time"));
  }
  if (expired_time) {
    HALVO_TRY(rest, step(raw::encode(*expired_time, rest, p), "expired_time"));
  }
  if (owner) {
    HALVO_TRY(rest, step(owner->raw_encode(rest, p), "owner"));
  }
  if (area) {
    HALVO_TRY(rest, step(area->raw_encode(rest, p), "area"));
  }
  if (author) {
    HALVO_TRY(rest, step(author->raw_encode(rest, p), "author"));
  }
  // The context has a single flag for both kinds of key, so this leading byte tells the reader
  // which one follows: 1 for the single key, 2 for the other.
  if (single_public_key) {
    HALVO_TRY(rest, step(raw::encode(uint8_t{1}, rest, p), "key_flag_single"));
    HALVO_TRY(rest, step(single_public_key->raw_encode(rest, p), "single_public_key"));
  } else if (mn_public_key) {
    HALVO_TRY(rest, step(raw::encode(uint8_t{2}, rest, p), "key_flag_mn"));
    HALVO_TRY(rest, step(mn_public_key->raw_encode(rest, p), "mn_public_key"));
  }
  HALVO_TRY(rest, logged_typed(raw::encode(version, rest, p), "TypelessObjectDesc::raw_encode_with_context/version error:",
                               obj_type));
  HALVO_TRY(rest, logged_typed(raw::encode(format, rest, p), "TypelessObjectDesc::raw_encode_with_context/format error:",
                               obj_type));
  // Checked here as well as in the measuring, because this method can be called on its own and a
  // larger size would not fit the two length bytes.
  if (desc_content_buf.size() > kMaxContent) {
    return logged_error(HalvoErrorCode::OutOfLimit,
                        fmt::format("desc content encode length extend max limit! len={}, max={}",
                                    desc_content_buf.size(), kMaxContent));
  }
  HALVO_TRY(rest, step(raw::encode(desc_content_len(), rest, p), "desc_content_len"));
  // memcpy does no bounds check, so the room has to be proved before the copy.
  if (rest.size() < desc_content_buf.size()) {
    return step(HalvoResult<MutBytes>(raw::not_enough_buffer("desc content")), "desc_content_buf");
  }
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!desc_content_buf.empty()) std::memcpy(rest.data(), desc_content_buf.data(), desc_content_buf.size());
  return rest.subspan(desc_content_buf.size());
}

// Takes the object type and the set of present fields from ctx, which must have been read
// beforehand, and walks buf in the order the writer uses. Returns the descriptor with the bytes
// behind its content; those are left for the caller and are no error.
HalvoResult<Decoded<TypelessObjectDesc>> TypelessObjectDesc::raw_decode_with_context(ConstBytes buf,
                                                                                      const NamedObjectContext& ctx) {
  constexpr std::string_view kPrefix = "TypelessObjectDesc::raw_decode_with_context/";
  TypelessObjectDesc d;
  d.obj_type = ctx.obj_type();
  ConstBytes rest = buf;
  // Adds the field name to the log line, then lets take advance the shared rest. Each call decodes
  // from the rest that the previous one left, so the order of the calls below is the wire order.
  auto field = [&](auto r, auto& out, std::string_view name) -> HalvoResult<void> {
    if (!r) TOLM_ERROR(kTypelessTarget, "{}{} error:{}", kPrefix, name, r.error().to_string());
    return take(std::move(r), out, rest);
  };
  if (ctx.has_dec_id()) HALVO_CHECK(field(ObjectId::raw_decode(rest), d.dec_id, "dec_id"));
  if (ctx.has_ref_objects()) {
    HALVO_CHECK(field(raw::decode<std::vector<ObjectLink>>(rest), d.ref_objects, "ref_objects"));
  }
  if (ctx.has_prev()) HALVO_CHECK(field(ObjectId::raw_decode(rest), d.prev, "prev"));
  if (ctx.has_create_timestamp()) {
    HALVO_CHECK(field(HashValue::raw_decode(rest), d.create_timestamp, "create_timestamp"));
  }
  if (ctx.has_create_time()) HALVO_CHECK(field(raw::decode<uint64_t>(rest), d.create_time, "create_time"));
  if (ctx.has_expired_time()) HALVO_CHECK(field(raw::decode<uint64_t>(rest), d.expired_time, "expired_time"));
  if (ctx.has_owner()) HALVO_CHECK(field(ObjectId::raw_decode(rest), d.owner, "owner"));
  if (ctx.has_area()) HALVO_CHECK(field(Area::raw_decode(rest), d.area, "area"));
  if (ctx.has_author()) HALVO_CHECK(field(ObjectId::raw_decode(rest), d.author, "author"));
  if (ctx.has_public_key()) {
    uint8_t key_type = 0;
    HALVO_CHECK(field(raw::decode<uint8_t>(rest), key_type, "key_type"));
    if (key_type == 1) {
      HALVO_CHECK(field(crypto::PublicKey::raw_decode(rest), d.single_public_key, "single_public_key"));
    } else if (key_type == 2) {
      HALVO_CHECK(field(crypto::MNPublicKey::raw_decode(rest), d.mn_public_key, "mn_public_key"));
    } else {
      // The length of an unknown kind of key cannot be told, so decoding cannot step over it and
      // has to stop.
      return logged_error(HalvoErrorCode::InvalidData,
                          fmt::format("TypelessObjectDesc::raw_decode_with_context/key_type invalid: key_type={}, "
                                      "obj_type:{}",
                                      key_type, d.obj_type));
    }
  }
  // An extension is a two byte length and that many bytes. It is stepped over with a warning and
  // not stored, so writing the descriptor again yields neither the bytes nor the flag.
  if (ctx.has_ext()) {
    uint16_t len = 0;
    HALVO_CHECK(take(logged_typed(raw::decode<uint16_t>(rest), "NamedObjectDesc<T>::raw_decode/ext error:", d.obj_type),
                     len, rest));
    TOLM_WARN(kTypelessTarget, "read unknown ext content! len={},  obj_type:{}", len, d.obj_type);
    // Has to come before the subspan below, whose offset must not exceed the size. A length of 5
    // with 1 byte left is refused here.
    if (len > rest.size()) {
      return logged_error(HalvoErrorCode::OutOfLimit,
                          fmt::format("read unknown ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                                      d.obj_type, len, rest.size()));
    }
    rest = rest.subspan(len);
  }
  HALVO_CHECK(take(logged_typed(raw::decode<uint8_t>(rest), "TypelessObjectDesc::raw_decode/version error:", d.obj_type),
                   d.version, rest));
  HALVO_CHECK(take(logged_typed(raw::decode<uint8_t>(rest), "TypelessObjectDesc::raw_decode/format error:", d.obj_type),
                   d.format, rest));
  uint16_t len = 0;
  HALVO_CHECK(field(raw::decode<uint16_t>(rest), len, "desc_content_len"));
  // A length equal to the remaining bytes is accepted and leaves an empty rest; a length of 2 with
  // 1 byte left is refused.
  if (len > rest.size()) {
    // Named for the reader of the error, not only of the log.
    return logged_error(HalvoErrorCode::InvalidData,
                        fmt::format("TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow: len={}, "
                                    "buf={}",
                                    len, rest.size()));
  }
  // Copies the content, so the descriptor does not depend on the input buffer staying alive.
  d.desc_content_buf.assign(rest.begin(), rest.begin() + len);
  return Decoded<TypelessObjectDesc>{std::move(d), rest.subspan(len)};
}

// Builds the bytes that are hashed: the context first, then the descriptor, both encoded for the
// Hash purpose. A descriptor of type 0x8001 with nothing set gives 8 bytes, 80 01 followed by six
// zeros.
HalvoResult<std::vector<uint8_t>> TypelessObjectDesc::raw_hash_encode() const {
  const Purpose p = raw::RawEncodePurpose::Hash;
  NamedObjectContext ctx(obj_type, 0);
  // Must run before ctx.raw_encode, because measuring is what puts the flags into ctx.
  auto n = raw_measure_with_context(ctx, p);
  if (!n) {
    TOLM_ERROR(kTypelessTarget, "NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:{}, obj_type:{}",
               n.error().to_string(), obj_type);
    return std::move(n).error();
  }
  std::vector<uint8_t> bytes(NamedObjectContext::kRawLen + *n, 0);
  auto rest = ctx.raw_encode(MutBytes(bytes), p);
  if (!rest) {
    TOLM_ERROR(kTypelessTarget, "TypelessObjectDesc::raw_hash_encode/ctx.raw_encode error:{}, obj_type:{}",
               rest.error().to_string(), obj_type);
    return std::move(rest).error();
  }
  // Starts at the tail the context left, so the descriptor follows the header directly.
  auto left = raw_encode_with_context(*rest, ctx, p);
  if (!left) {
    TOLM_ERROR(kTypelessTarget,
               "NamedObjectDesc<T>::raw_hash_encode/self.raw_encode_with_context error:{}, obj_type:{}",
               left.error().to_string(), obj_type);
    return std::move(left).error();
  }
  // Leftover room means that measuring counted more than was written, and those bytes would still
  // be zeros from the allocation.
  if (!left->empty()) raw::measure_encode_mismatch(bytes.size(), left->size());
  return bytes;
}

HalvoResult<HashValue> TypelessObjectDesc::raw_hash_value() const {
  HALVO_TRY(auto bytes, raw_hash_encode());
  return hash_data(bytes);
}

// The result of the hashing is handed to compute without being unwrapped. The other inputs are the
// object type, the area and which of owner and keys are present.
HalvoResult<ObjectId> TypelessObjectDesc::calculate_id() const {
  ObjectIdInputs in;
  in.obj_type = obj_type;
  in.area = area;
  in.has_owner = owner.has_value();
  in.has_single_key = single_public_key.has_value();
  // Follows the precedence of the encoding: with both keys set, only has_single_key is true.
  in.has_mn_key = !single_public_key && mn_public_key.has_value();
  return ObjectId::compute(raw_hash_value(), in);
}

// Only the content bytes are written. Version and format are left out, so the caller has to frame
// them.
HalvoResult<MutBytes> TypelessObjectBodyContent::raw_encode(MutBytes buf, Purpose) const {
  if (buf.size() < content_buf.size()) {
    return logged_error(HalvoErrorCode::OutOfLimit,
                        fmt::format("TypelessObjectBodyContent::raw_encode: not enough buffer, except={}, got={}",
                                    content_buf.size(), buf.size()));
  }
  if (!content_buf.empty()) std::memcpy(buf.data(), content_buf.data(), content_buf.size());
  return buf.subspan(content_buf.size());
}

// Takes the whole span as content, so the caller must cut it to the right length first. Version
// and format come from the framing already read, and the returned rest is empty.
HalvoResult<Decoded<TypelessObjectBodyContent>> TypelessObjectBodyContent::raw_decode_with_framing(ConstBytes content,
                                                                                                 uint8_t version,
                                                                                                 uint8_t format) {
  TypelessObjectBodyContent c{version, format, std::vector<uint8_t>(content.begin(), content.end())};
  return Decoded<TypelessObjectBodyContent>{std::move(c), content.subspan(content.size())};
}

std::string TypelessObjectBodyContent::debug_string() const {
  return base::debug::debug_text(*this);
}

void TypelessObjectBodyContent::debug_fmt(DebugWriter& w) const {
  w.open_struct("TypelessObjectBodyContent")
      .item("version", [&](DebugWriter& o) { write_debug(o, version); })
      .item("format", [&](DebugWriter& o) { write_debug(o, format); })
      .item("content_buf", [&](DebugWriter& o) { write_debug(o, content_buf); })
      .close();
}

}  // namespace tolm_base::objects::object_typeless
