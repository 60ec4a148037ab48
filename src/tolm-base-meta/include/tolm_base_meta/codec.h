#pragma once
// What the meta chain's types share: they are only ever read, with the raw
// codec of tolm-base, extended here to types that provide only a decoder (a
// structure lists its fields once with HALVO_RAW_FIELDS, an enumeration is a
// std::variant whose index is the wire tag). An enumeration decodes through decode_enum, so that a tag of
// no variant names the enumeration's own decoder in its NotSupport text.

#include <array>
#include <cstdint>
#include <variant>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

// The raw codec of a type that provides raw_decode alone. measure and encode
// are declared for the desc codec's contract and never defined: the meta
// chain's data is never written, and a use of them fails to link.
namespace tolm_base::codec::raw {

template <class T>
concept HasMemberDecodeOnly = !HasMemberCodec<T> && !HasRawFields<T> && requires(ConstBytes c) {
  { T::raw_decode(c) } -> std::same_as<HalvoResult<Decoded<T>>>;
};

template <class T>
struct RawCodec<T, std::enable_if_t<HasMemberDecodeOnly<T>>> {
  static constexpr std::optional<size_t> raw_bytes() {
    if constexpr (requires { T::raw_bytes(); }) return T::raw_bytes();
    else return std::nullopt;
  }
  static HalvoResult<Decoded<T>> decode(ConstBytes b) { return T::raw_decode(b); }
  static HalvoResult<size_t> measure(const T& v, Purpose p);
  static HalvoResult<MutBytes> encode(const T& v, MutBytes b, Purpose p);
};

}  // namespace tolm_base::codec::raw

namespace tolm_base_meta {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
namespace raw = tolm_base::codec::raw;
using raw::ConstBytes;
using raw::Decoded;

namespace detail {
template <class V>
HalvoResult<Decoded<V>> decode_enum(ConstBytes buf, const char* file, int line) {
  HALVO_TRY(auto tag, raw::decode_usize(buf));
  if (tag.first >= std::variant_size_v<V>) return raw::not_support_error(file, line);
  return raw::decode<V>(buf);
}
}  // namespace detail

// The variant V from the front of buf: its USize tag, then the payload of
// that alternative; an unknown tag is NotSupport naming the calling line.
#define TOLM_META_DECODE_ENUM(V, buf) ::tolm_base_meta::detail::decode_enum<V>(buf, __FILE__, __LINE__)

// Defines T::raw_decode for an enumeration T that holds its variant as
// `Value value`; an unknown tag names the line of this definition.
#define TOLM_META_DEFINE_ENUM_DECODE(T)                                         \
  ::tolm_base_meta::HalvoResult<::tolm_base_meta::Decoded<T>> T::raw_decode( \
      ::tolm_base_meta::ConstBytes buf) {                                       \
    HALVO_TRY(auto d, TOLM_META_DECODE_ENUM(T::Value, buf));                    \
    return ::tolm_base_meta::Decoded<T>{T{std::move(d.first)}, d.second};       \
  }

// A fixed 32-byte value with no prefix (the topics of a contract log, the
// array of one contract body).
struct GenericArray {
  std::array<uint8_t, 32> bytes{};

  static constexpr std::optional<size_t> raw_bytes() { return 32; }
  static HalvoResult<Decoded<GenericArray>> raw_decode(ConstBytes buf);
  friend bool operator==(const GenericArray&, const GenericArray&) = default;
};

}  // namespace tolm_base_meta
