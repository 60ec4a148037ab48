#pragma once
// ObjectMutBody<B, O>: the mutable body of a named object, generic over its
// body content type B and its object type tag O. The body is what changes
// after an object is made (a device's endpoints, a file's chunk list); the
// object id never covers it, its own hash does, and body signatures are made
// over that hash.
//
// Layout, right after the desc inside an object (integers big-endian):
//   body_flags u8 | prev_version 32 (flag 0x01) | update_time u64 |
//   ext u16 length + bytes (flag 0x04; skipped on read, never written) |
//   version u8 | format u8 | content length USize | content |
//   user data length u64 + bytes (flag 0x02)
// The body carries no outer length: its end is found by reading its fields.
//
// Two-pass encoding, as for the desc: raw_measure_with_context caches the
// content size in the object's context, raw_encode_with_context writes with
// that size and never measures the content again. One context takes one
// body measure.
//
// Contexts: the measure takes the object's context writable (it stores the
// content size); the encoder and the decoder take it const, since neither
// changes it and the decoder does not even read it. A writable context binds
// to both.
//
// One mechanism serves every object type. A body content type B supplies
// (BodyContentTraits below):
//   - its codec (raw_measure / raw_encode / raw_decode members, or
//     RawCodec<B>), which sees the content bytes alone;
//   - its version and format bytes: `static constexpr uint8_t kFormat`
//     (and optionally kVersion, else 0) for a content whose bytes are fixed
//     by its type; or, for a content that keeps the bytes it was read with
//     (the typeless content), the members
//        uint8_t content_version() const;  uint8_t content_format() const;
//        static HalvoResult<Decoded<B>> raw_decode_with_framing(
//            ConstBytes content, uint8_t version, uint8_t format);
//   - for the text forms, its debug text (base/debug_text.h: a debug_fmt or
//     a `std::string debug_string() const`).
// Contents that are only ever read (the meta-chain ones) need only a decoder.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/base/result.h"
#include "tolm_base/base/time.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/object.h"
#include "tolm_base/objects/object_type.h"

namespace tolm_base::objects::object {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;

namespace body_flag {
inline constexpr uint8_t kPrevVersion = 0x01;
inline constexpr uint8_t kUserData = 0x02;
inline constexpr uint8_t kExt = 0x04;
}  // namespace body_flag

// The format byte of a content coded with the raw codec, and of one stored
// as a protobuf message.
inline constexpr uint8_t kContentFormatRaw = 0;
inline constexpr uint8_t kContentFormatProtobuf = 1;

// ---- what a body content supplies --------------------------------------------------

// A content that keeps the version and format bytes it was decoded with.
template <class B>
concept BodyContentStoresFraming = requires(const B& b, ConstBytes c, uint8_t v) {
  { b.content_version() } -> std::convertible_to<uint8_t>;
  { b.content_format() } -> std::convertible_to<uint8_t>;
  { B::raw_decode_with_framing(c, v, v) } -> std::same_as<HalvoResult<Decoded<B>>>;
};

// A content whose format byte is fixed by its type.
template <class B>
concept BodyContentFixedFraming = requires {
  { B::kFormat } -> std::convertible_to<uint8_t>;
};

// Measure and encode: the content's own members, or its raw codec.
template <class B>
concept BodyContentMemberCodec = requires(const B& b, MutBytes m, Purpose p) {
  { b.raw_measure(p) } -> std::same_as<HalvoResult<size_t>>;
  { b.raw_encode(m, p) } -> std::same_as<HalvoResult<MutBytes>>;
};
template <class B>
concept BodyContentRawCodec = requires(const B& b, MutBytes m, Purpose p) {
  { codec::raw::RawCodec<B>::measure(b, p) } -> std::same_as<HalvoResult<size_t>>;
  { codec::raw::RawCodec<B>::encode(b, m, p) } -> std::same_as<HalvoResult<MutBytes>>;
};

// Decode: with the framing bytes, the content's own member, or its raw codec.
template <class B>
concept BodyContentMemberDecode = requires(ConstBytes c) {
  { B::raw_decode(c) } -> std::same_as<HalvoResult<Decoded<B>>>;
};
template <class B>
concept BodyContentReadable = BodyContentStoresFraming<B> || BodyContentMemberDecode<B> || requires(ConstBytes c) {
  { codec::raw::RawCodec<B>::decode(c) } -> std::same_as<HalvoResult<Decoded<B>>>;
};

// What every body content supplies; contents that are only ever read need
// only BodyContentReadable.
template <class B>
concept BodyContent = BodyContentReadable<B> && (BodyContentStoresFraming<B> || BodyContentFixedFraming<B>) &&
                      (BodyContentMemberCodec<B> || BodyContentRawCodec<B>);

template <class B>
struct BodyContentTraits {
  static uint8_t version(const B& b) {
    if constexpr (BodyContentStoresFraming<B>) {
      return static_cast<uint8_t>(b.content_version());
    } else if constexpr (requires { B::kVersion; }) {
      return B::kVersion;
    } else {
      return 0;
    }
  }
  static uint8_t format(const B& b) {
    if constexpr (BodyContentStoresFraming<B>) {
      return static_cast<uint8_t>(b.content_format());
    } else {
      return B::kFormat;
    }
  }
  static HalvoResult<size_t> measure(const B& b, Purpose p) {
    if constexpr (BodyContentMemberCodec<B>) {
      return b.raw_measure(p);
    } else {
      return codec::raw::RawCodec<B>::measure(b, p);
    }
  }
  static HalvoResult<MutBytes> encode(const B& b, MutBytes buf, Purpose p) {
    if constexpr (BodyContentMemberCodec<B>) {
      return b.raw_encode(buf, p);
    } else {
      return codec::raw::RawCodec<B>::encode(b, buf, p);
    }
  }
  // Exactly the content bytes; the framing bytes reach only the contents
  // that keep them.
  static HalvoResult<Decoded<B>> decode(ConstBytes content, uint8_t version, uint8_t format) {
    if constexpr (BodyContentStoresFraming<B>) {
      return B::raw_decode_with_framing(content, version, format);
    } else if constexpr (BodyContentMemberDecode<B>) {
      return B::raw_decode(content);
    } else {
      return codec::raw::RawCodec<B>::decode(content);
    }
  }
  // The content's own one-line debug text (a debug_fmt or debug_string of
  // its own, as every debug text of the system).
  static std::string debug_string(const B& b)
    requires base::debug::detail::HasDebugFmt<B> || base::debug::detail::HasFreeDebugFmt<B> ||
             base::debug::detail::HasDebugString<B>
  {
    return base::debug::debug_text(b);
  }
};

// ---- what every instance shares, compiled once --------------------------------------

namespace body_detail {

// The name every content gives in decode messages.
inline constexpr std::string_view kContentLabel = "BodyContent";

enum class DecodeField : uint8_t {
  BodyFlags,
  PrevVersion,
  UpdateTime,
  Ext,
  Version,
  Format,
  ContentUsize,
  Content,
  UserDataLen,
};

// "<prefix><error>" at error level.
void log_step(std::string_view prefix, const HalvoError& error);
// "<prefix><error>, obj_type:<t>, obj_type_code:<name>" at error level.
void log_hash_step(std::string_view prefix, const HalvoError& error, uint16_t obj_type);
// The InvalidData of a failed decode field, its cause inside the text; logged.
HalvoError field_error(DecodeField field, const HalvoError& cause);
void warn_encode_unfilled(uint16_t obj_type, size_t body_size, size_t remaining);
void warn_decode_unconsumed(uint16_t obj_type, size_t body_size, size_t remaining);
void warn_ext(uint16_t len);
HalvoError ext_beyond(uint16_t len, size_t left);
HalvoError content_beyond(uint64_t size, size_t left);
HalvoError user_data_overflow(uint64_t len, size_t left);
// A caller's buffer too short for the content or the user data bytes.
HalvoError encode_span_short(std::string_view what, size_t need, size_t left);
// The body's one-line debug text around its content's.
std::string debug_text(const std::optional<HashValue>& prev_version, uint64_t update_time, uint8_t version,
                       uint8_t format, std::string_view content);

}  // namespace body_detail

// ---- the body --------------------------------------------------------------------------

template <class B, ObjectType O>
struct ObjectMutBody {
  using ContentType = B;
  using ObjType = O;
  using Traits = BodyContentTraits<B>;
  static constexpr uint16_t kObjType = obj_type_of<O>();

  std::optional<HashValue> prev_version;
  // Microseconds since 1601-01-01 UTC; any value is carried unchanged.
  uint64_t update_time = 0;
  B content;
  // Absent and present-but-empty are different bodies on the wire.
  std::optional<std::vector<uint8_t>> user_data;

  // A new body stamped with the clock, without previous version or user data.
  static ObjectMutBody create(B content) {
    return ObjectMutBody{std::nullopt, base::time::halvo_time_now(), std::move(content), std::nullopt};
  }

  uint8_t body_flags() const {
    return static_cast<uint8_t>((prev_version ? body_flag::kPrevVersion : 0) |
                                (user_data ? body_flag::kUserData : 0));
  }

  friend bool operator==(const ObjectMutBody&, const ObjectMutBody&) = default;

  // ---- measure ----

  // The body's encoded size. Caches the content size in ctx, which must not
  // hold one yet (a second measure with one context stops the process); a
  // failed measure leaves ctx as it was.
  HalvoResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const
    requires BodyContent<B>
  {
    size_t size = 1;
    if (prev_version) {
      HALVO_TRY(size_t n, step(prev_version->raw_measure(p), "ObjectMutBody<B, O>::raw_measure/prev_version error:"));
      size += n;
    }
    size += sizeof(uint64_t) + 2;
    HALVO_TRY(size_t content_size,
              step(Traits::measure(content, p), "ObjectMutBody<B, O>::raw_measure/content error:"));
    // A size of 2^62 or more has no length form; the prefix measure says so.
    HALVO_TRY(size_t prefix, codec::raw::measure(codec::raw::USize(content_size), p));
    size += prefix + content_size;
    ctx.body_context_mut().cache_body_content_size(content_size);
    if (user_data) size += sizeof(uint64_t) + user_data->size();
    return size;
  }

  // ---- encode ----

  // Writes the body at the start of buf with the content size that measuring
  // this body with ctx cached there (encoding without that measure stops the
  // process). ctx is only read. Returns the rest of buf. Every byte of the
  // body's extent is written: a content that writes fewer bytes than it
  // measured leaves zeros, never what the buffer held before.
  HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, const NamedObjectContext& ctx, Purpose p) const
    requires BodyContent<B>
  {
    MutBytes rest = buf;
    HALVO_TRY(rest, step(codec::raw::encode(body_flags(), rest, p), "ObjectMutBody<B, O>::raw_encode/body_flags error:"));
    if (prev_version) {
      HALVO_TRY(rest, step(prev_version->raw_encode(rest, p), "ObjectMutBody<B, O>::raw_encode/prev_version error:"));
    }
    HALVO_TRY(rest, step(codec::raw::encode(update_time, rest, p), "ObjectMutBody<B, O>::raw_encode/update_time error:"));
    HALVO_TRY(rest, step(codec::raw::encode(Traits::version(content), rest, p),
                         "ObjectMutBody<B, O>::raw_encode/version error:"));
    HALVO_TRY(rest, step(codec::raw::encode(Traits::format(content), rest, p),
                         "ObjectMutBody<B, O>::raw_encode/format error:"));
    const size_t body_size = ctx.body_context().body_content_cached_size();
    HALVO_TRY(rest, step(codec::raw::encode(codec::raw::USize(body_size), rest, p),
                         "ObjectMutBody<B, O>::raw_encode/content_usize error:"));
    if (rest.size() < body_size) {
      return step(HalvoResult<MutBytes>(body_detail::encode_span_short("content", body_size, rest.size())),
                  "ObjectMutBody<B, O>::raw_encode/content error:");
    }
    const MutBytes slot = rest.first(body_size);
    HALVO_TRY(MutBytes unwritten, step(Traits::encode(content, slot, p),
                                       "ObjectMutBody<B, O>::raw_encode/content error:"));
    if (!unwritten.empty()) {
      body_detail::warn_encode_unfilled(kObjType, body_size, unwritten.size());
      std::fill(unwritten.begin(), unwritten.end(), uint8_t{0});
    }
    rest = rest.subspan(body_size);
    if (user_data) {
      HALVO_TRY(rest, step(codec::raw::encode(static_cast<uint64_t>(user_data->size()), rest, p),
                           "ObjectMutBody<B, O>::raw_encode/user_data len error:"));
      if (rest.size() < user_data->size()) {
        return step(HalvoResult<MutBytes>(body_detail::encode_span_short("user_data", user_data->size(), rest.size())),
                    "ObjectMutBody<B, O>::raw_encode/user_data error:");
      }
      if (!user_data->empty()) std::memcpy(rest.data(), user_data->data(), user_data->size());
      rest = rest.subspan(user_data->size());
    }
    return rest;
  }

  // ---- hash ----

  // The body alone, outside any object, written for hashing: the same bytes
  // the whole-object encoder writes between desc and signatures.
  HalvoResult<std::vector<uint8_t>> raw_hash_encode() const
    requires BodyContent<B>
  {
    const Purpose p = codec::raw::RawEncodePurpose::Hash;
    NamedObjectContext ctx(kObjType, 0);
    HALVO_TRY(size_t n, hash_step(raw_measure_with_context(ctx, p),
                                  "ObjectMutBody<B, O>::rraw_measure_with_context error:"));
    std::vector<uint8_t> bytes(n, 0);
    HALVO_TRY(MutBytes left, hash_step(raw_encode_with_context(MutBytes(bytes), ctx, p),
                                       "ObjectMutBody<B, O>::raw_encode/self.raw_encode_with_context error:"));
    if (!left.empty()) body_detail::warn_encode_unfilled(kObjType, n, left.size());
    return bytes;
  }

  // The SHA-256 of raw_hash_encode: what body signatures cover.
  HalvoResult<HashValue> raw_hash_value() const
    requires BodyContent<B>
  {
    HALVO_TRY(auto bytes, raw_hash_encode());
    return hash_data(bytes);
  }

  // ---- text ----

  // One line: previous version, the raw update time, the framing bytes the
  // encoder writes and the content's own text. The user data is never shown.
  std::string debug_string() const
    requires requires(const B& b) { Traits::debug_string(b); }
  {
    return body_detail::debug_text(prev_version, update_time, Traits::version(content), Traits::format(content),
                                   Traits::debug_string(content));
  }

  // ---- decode ----

  // Reads one body from the front of buf and returns it with the bytes after
  // it. The body's own flags say what it holds; ctx is the object's and is not
  // read. Any failing field is InvalidData with the cause in its text, except
  // an ext block or content that runs past the input (OutOfLimit). An unknown
  // ext block is skipped with a warning, and content bytes the content
  // decoder leaves unread are dropped with one.
  static HalvoResult<Decoded<ObjectMutBody>> raw_decode_with_context(ConstBytes buf, const NamedObjectContext& ctx)
    requires BodyContentReadable<B>
  {
    (void)ctx;
    using body_detail::DecodeField;
    ConstBytes rest = buf;
    uint8_t flags = 0;
    HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), DecodeField::BodyFlags, flags, rest));
    std::optional<HashValue> prev;
    if (flags & body_flag::kPrevVersion) {
      HALVO_CHECK(take(HashValue::raw_decode(rest), DecodeField::PrevVersion, prev, rest));
    }
    uint64_t time = 0;
    HALVO_CHECK(take(codec::raw::decode<uint64_t>(rest), DecodeField::UpdateTime, time, rest));
    if (flags & body_flag::kExt) {
      uint16_t len = 0;
      HALVO_CHECK(take(codec::raw::decode<uint16_t>(rest), DecodeField::Ext, len, rest));
      body_detail::warn_ext(len);
      if (len > rest.size()) return body_detail::ext_beyond(len, rest.size());
      rest = rest.subspan(len);
    }
    uint8_t version = 0;
    uint8_t format = 0;
    HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), DecodeField::Version, version, rest));
    HALVO_CHECK(take(codec::raw::decode<uint8_t>(rest), DecodeField::Format, format, rest));
    uint64_t size = 0;
    HALVO_CHECK(take(codec::raw::decode_usize(rest), DecodeField::ContentUsize, size, rest));
    if (size > rest.size()) return body_detail::content_beyond(size, rest.size());
    auto decoded = Traits::decode(rest.first(static_cast<size_t>(size)), version, format);
    if (!decoded) return body_detail::field_error(DecodeField::Content, decoded.error());
    if (!decoded->second.empty()) {
      body_detail::warn_decode_unconsumed(kObjType, static_cast<size_t>(size), decoded->second.size());
    }
    rest = rest.subspan(static_cast<size_t>(size));
    std::optional<std::vector<uint8_t>> user;
    if (flags & body_flag::kUserData) {
      uint64_t len = 0;
      HALVO_CHECK(take(codec::raw::decode<uint64_t>(rest), DecodeField::UserDataLen, len, rest));
      if (len > rest.size()) return body_detail::user_data_overflow(len, rest.size());
      user.emplace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      rest = rest.subspan(static_cast<size_t>(len));
    }
    return Decoded<ObjectMutBody>{ObjectMutBody{prev, time, std::move(decoded->first), std::move(user)}, rest};
  }

 private:
  template <class V>
  static HalvoResult<V> step(HalvoResult<V> r, std::string_view prefix) {
    if (!r) body_detail::log_step(prefix, r.error());
    return r;
  }

  template <class V>
  static HalvoResult<V> hash_step(HalvoResult<V> r, std::string_view prefix) {
    if (!r) body_detail::log_hash_step(prefix, r.error(), kObjType);
    return r;
  }

  template <class V, class Out>
  static HalvoResult<void> take(HalvoResult<Decoded<V>> r, body_detail::DecodeField field, Out& out,
                                ConstBytes& rest) {
    if (!r) return body_detail::field_error(field, r.error());
    out = std::move(r->first);
    rest = r->second;
    return {};
  }
};

}  // namespace tolm_base::objects::object

// Whatever fmt options are asked for, the text is the same one line, so a
// body stays on one line inside any multi-line print of its object.
template <class B, class O>
struct fmt::formatter<tolm_base::objects::object::ObjectMutBody<B, O>> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const tolm_base::objects::object::ObjectMutBody<B, O>& body, Ctx& ctx) const {
    const std::string text = body.debug_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

namespace tolm_base {
using objects::object::BodyContent;
using objects::object::BodyContentTraits;
using objects::object::ObjectMutBody;
}  // namespace tolm_base
