#pragma once
// The raw codec: the system's compact big-endian binary form. Every encodable
// type can measure itself, encode into a caller's buffer and decode from one.
//
// A type joins the codec in one of three ways:
//  - it lists its members once with HALVO_RAW_FIELDS(a, b, c) (a structure:
//    members back to back in declaration order);
//  - it provides the member operations
//      HalvoResult<size_t>   raw_measure(Purpose) const;
//      HalvoResult<MutBytes> raw_encode(MutBytes, Purpose) const;
//      static HalvoResult<Decoded<T>> raw_decode(ConstBytes);
//    and optionally  static constexpr std::optional<size_t> raw_bytes();
//  - or RawCodec<T> is specialised for it.
// Callers use the free functions measure / encode / decode / to_vec.

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/base/text_codec.h"

namespace tolm_base::codec::raw {

enum class RawEncodePurpose : uint8_t { Serialize, Hash };
using Purpose = std::optional<RawEncodePurpose>;

using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;
template <class T>
using Decoded = std::pair<T, ConstBytes>;

__extension__ using u128 = unsigned __int128;

inline constexpr std::string_view kRawTarget = "tolm_base::codec::raw::raw_types";

// "not enough buffer for <what>", OutOfLimit.
HalvoError not_enough_buffer(std::string_view what);
// The NotSupport error of an enumeration tag that names no variant.
HalvoError not_support_error(const char* file, int line);
#define HALVO_NOT_SUPPORT() ::tolm_base::codec::raw::not_support_error(__FILE__, __LINE__)
// An encoder that left measured bytes unwritten: our own fault, never the
// input's. Logs and stops the process in every build type, because the
// zero-filled rest would otherwise be stored or sent as if it were data.
[[noreturn]] void measure_encode_mismatch(size_t measured, size_t unwritten);
// The InvalidData error of decode_all when the value ends before the input.
HalvoError trailing_bytes(size_t input, size_t left);

template <class T, class Enable = void>
struct RawCodec;

// ---- member protocols -------------------------------------------------------

template <class T>
concept HasMemberCodec = requires(const T& t, MutBytes b, ConstBytes c, Purpose p) {
  { t.raw_measure(p) } -> std::same_as<HalvoResult<size_t>>;
  { t.raw_encode(b, p) } -> std::same_as<HalvoResult<MutBytes>>;
  { T::raw_decode(c) } -> std::same_as<HalvoResult<Decoded<T>>>;
};

template <class T>
concept HasRawFields = requires(T& t, const T& ct) {
  t.raw_fields();
  ct.raw_fields();
};

// ---- free entry points ------------------------------------------------------

template <class T>
constexpr std::optional<size_t> raw_bytes() {
  if constexpr (requires { RawCodec<T>::raw_bytes(); }) {
    return RawCodec<T>::raw_bytes();
  } else {
    return std::nullopt;
  }
}

template <class T>
HalvoResult<size_t> measure(const T& v, Purpose p = std::nullopt) {
  return RawCodec<T>::measure(v, p);
}

template <class T>
HalvoResult<MutBytes> encode(const T& v, MutBytes buf, Purpose p = std::nullopt) {
  return RawCodec<T>::encode(v, buf, p);
}

template <class T>
HalvoResult<Decoded<T>> decode(ConstBytes buf) {
  return RawCodec<T>::decode(buf);
}

// Decodes into an existing value; returns the rest.
template <class T>
HalvoResult<ConstBytes> decode_into(T& out, ConstBytes buf) {
  auto r = RawCodec<T>::decode(buf);
  if (!r) return std::move(r).error();
  out = std::move(r->first);
  return r->second;
}

namespace detail {

// A codec may decode straight into an existing value (a structure member, a
// vector slot), which saves moving every decoded member through results.
template <class T>
concept HasInPlaceDecode = requires(T& out, ConstBytes b) {
  { RawCodec<T>::decode_in_place(out, b) } -> std::same_as<HalvoResult<ConstBytes>>;
};

// Decodes into `out`; on failure `out` may be partly written, and the caller
// drops it (every caller here is itself failing then).
template <class T>
HalvoResult<ConstBytes> decode_in_place(T& out, ConstBytes b) {
  if constexpr (HasInPlaceDecode<T>) {
    return RawCodec<T>::decode_in_place(out, b);
  } else {
    auto r = RawCodec<T>::decode(b);
    if (!r) return std::move(r).error();
    out = std::move(r->first);
    return r->second;
  }
}

// decode() of a codec that decodes in place.
template <class T>
HalvoResult<Decoded<T>> decode_via_in_place(ConstBytes b) {
  T v{};
  auto rest = RawCodec<T>::decode_in_place(v, b);
  if (!rest) return std::move(rest).error();
  return Decoded<T>{std::move(v), *rest};
}

}  // namespace detail

// Decodes over an existing value; returns the rest. Unlike decode_into it
// keeps the storage the value holds (a vector's room and elements, their
// texts' buffers) for the new value, as a caller that reads message after
// message into one value wants. On failure `out` holds a partly decoded value,
// to be dropped or decoded over again.
template <class T>
HalvoResult<ConstBytes> decode_over(T& out, ConstBytes buf) {
  return detail::decode_in_place(out, buf);
}

// Measures, allocates once and encodes. Measure and encode disagreeing is our
// own fault, never the input's.
template <class T>
HalvoResult<std::vector<uint8_t>> to_vec(const T& v, Purpose p = std::nullopt) {
  HALVO_TRY(size_t n, measure(v, p));
  std::vector<uint8_t> out(n, 0);
  HALVO_TRY(MutBytes rest, encode(v, MutBytes(out), p));
  if (!rest.empty()) measure_encode_mismatch(n, rest.size());
  return out;
}

// Decodes a value that must fill the whole input; bytes left over are
// InvalidData, not silently dropped.
template <class T>
HalvoResult<T> decode_all(ConstBytes buf) {
  HALVO_TRY(auto d, decode<T>(buf));
  if (!d.second.empty()) return trailing_bytes(buf.size(), d.second.size());
  return std::move(d.first);
}

// ---- fixed-width integers ---------------------------------------------------

// Named by width and signedness, so that `long long` and `int64_t` (distinct
// types of the same width) report the same text.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, u128>) {
    return "u128";
  } else {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
    else if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
    else if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
    else if constexpr (sizeof(T) == 8) return s ? "i64" : "u64";
    else static_assert(sizeof(T) == 0, "no raw form for this integer width");
  }
}

// Whole-word loads and stores with a byte swap: what the compiler makes of
// them is one instruction each.
template <class T>
inline void store_be(uint8_t* out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
  else if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
  else if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
  static_assert(sizeof(U) <= 8 && std::endian::native == std::endian::little, "store_be: a little-endian host");
  std::memcpy(out, &u, sizeof u);
}

template <class T>
inline T load_be(const uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, in, sizeof u);
  if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
  else if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
  else if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
  static_assert(sizeof(U) <= 8 && std::endian::native == std::endian::little, "load_be: a little-endian host");
  return static_cast<T>(u);
}

template <class T>
struct RawCodec<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                    std::is_same_v<T, u128>>> {
  static constexpr std::optional<size_t> raw_bytes() { return sizeof(T); }
  static HalvoResult<size_t> measure(const T&, Purpose) { return sizeof(T); }
  static HalvoResult<MutBytes> encode(const T& v, MutBytes buf, Purpose) {
    if (buf.size() < sizeof(T)) return not_enough_buffer(int_name<T>());
    if constexpr (std::is_same_v<T, u128>) {
      store_be<uint64_t>(buf.data(), static_cast<uint64_t>(v >> 64));
      store_be<uint64_t>(buf.data() + 8, static_cast<uint64_t>(v));
    } else {
      store_be<T>(buf.data(), v);
    }
    return buf.subspan(sizeof(T));
  }
  static HalvoResult<ConstBytes> decode_in_place(T& v, ConstBytes buf) {
    if (buf.size() < sizeof(T)) return not_enough_buffer(int_name<T>());
    if constexpr (std::is_same_v<T, u128>) {
      v = (static_cast<u128>(load_be<uint64_t>(buf.data())) << 64) |
          static_cast<u128>(load_be<uint64_t>(buf.data() + 8));
    } else {
      v = load_be<T>(buf.data());
    }
    return buf.subspan(sizeof(T));
  }
  static HalvoResult<Decoded<T>> decode(ConstBytes buf) { return detail::decode_via_in_place<T>(buf); }
};

// ---- USize: the length prefix -------------------------------------------------

struct USize {
  static constexpr uint64_t kMax = (uint64_t{1} << 62) - 1;
  uint64_t v = 0;

  constexpr USize() = default;
  constexpr explicit USize(uint64_t value) : v(value) {}
  constexpr uint64_t value() const { return v; }
  friend constexpr bool operator==(USize a, USize b) { return a.v == b.v; }

  // 1, 2, 4 or 8; 0 for a value beyond kMax.
  static constexpr size_t width_of(uint64_t value) {
    if (value < 0x40) return 1;
    if (value <= 0x3FFF) return 2;
    if (value < 0x4000'0000) return 4;
    if (value <= kMax) return 8;
    return 0;
  }
};

template <>
struct RawCodec<USize> {
  static HalvoResult<size_t> measure(const USize& v, Purpose);
  static HalvoResult<MutBytes> encode(const USize& v, MutBytes buf, Purpose);
  static HalvoResult<Decoded<USize>> decode(ConstBytes buf);
};

// Counts of in-memory collections always fit the form.
inline size_t usize_width(uint64_t v) { return USize::width_of(v); }

// ---- the hot path of plain values -------------------------------------------

// Values made only of integers, texts, optionals, vectors, pairs, tuples and
// field-listed structures of these also have an inlined path that writes or
// reads through a cursor and only says whether it worked. Their codecs try it
// first; when it fails, the full path runs again from the start and builds
// its exact error (and log line), so no result carrying an error is made on
// the way through, and a failure reads exactly as before.
namespace fast {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
constexpr bool is_int() {
  return (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, u128>;
}

template <class T>
constexpr bool plain();

template <class Tuple, size_t... I>
constexpr bool all_plain(std::index_sequence<I...>) {
  return (plain<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>() && ...);
}

template <class T>
constexpr bool plain() {
  if constexpr (is_int<T>() || std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    using E = typename T::value_type;
    return std::is_default_constructible_v<E> && plain<E>();
  } else if constexpr (IsTuple<T>::value) {
    return std::is_default_constructible_v<T> &&
           all_plain<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (HasRawFields<T> && !HasMemberCodec<T>) {
    using Fields = decltype(std::declval<T&>().raw_fields());
    return std::is_default_constructible_v<T> &&
           all_plain<Fields>(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  } else {
    return false;
  }
}

template <class T>
auto fields_of(T& v) {
  if constexpr (IsTuple<std::remove_const_t<T>>::value) {
    if constexpr (std::is_const_v<T>) {
      return std::apply([](const auto&... f) { return std::tie(f...); }, v);
    } else {
      return std::apply([](auto&... f) { return std::tie(f...); }, v);
    }
  } else {
    return v.raw_fields();
  }
}

inline size_t usize_size(uint64_t n) { return USize::width_of(n); }

// A hot-path step: the cursor after the value, or null when it does not fit
// (the cursor is a value, so byte stores never make the compiler reload it).
[[gnu::always_inline]] inline uint8_t* put_usize(uint64_t n, uint8_t* p, const uint8_t* end) {
  const size_t room = static_cast<size_t>(end - p);
  if (n < 0x40) {
    if (room < 1) return nullptr;
    *p = static_cast<uint8_t>(n);
    return p + 1;
  }
  if (n <= 0x3FFF) {
    if (room < 2) return nullptr;
    store_be<uint16_t>(p, static_cast<uint16_t>(0x4000 | n));
    return p + 2;
  }
  if (n < 0x4000'0000) {
    if (room < 4) return nullptr;
    store_be<uint32_t>(p, static_cast<uint32_t>(0xC000'0000u | n));
    return p + 4;
  }
  if (n <= USize::kMax) {
    if (room < 8) return nullptr;
    store_be<uint64_t>(p, 0x8000'0000'0000'0000ull | n);
    return p + 8;
  }
  return nullptr;
}

[[gnu::always_inline]] inline const uint8_t* take_usize(uint64_t& n, const uint8_t* p, const uint8_t* end) {
  const size_t have = static_cast<size_t>(end - p);
  if (have < 1) return nullptr;
  switch (*p >> 6) {
    case 0b00:
      n = *p;
      return p + 1;
    case 0b01:
      if (have < 2) return nullptr;
      n = load_be<uint16_t>(p) & 0x3FFFu;
      return p + 2;
    case 0b11:
      if (have < 4) return nullptr;
      n = load_be<uint32_t>(p) & 0x3FFF'FFFFu;
      return p + 4;
    default:
      if (have < 8) return nullptr;
      n = load_be<uint64_t>(p) & USize::kMax;
      return p + 8;
  }
}

// The fewest bytes a value of the type takes (an empty text, an absent
// optional, an empty vector).
template <class T>
constexpr size_t min_size() {
  if constexpr (is_int<T>()) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 2;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return 1;
  } else {
    using Fields = decltype(fields_of(std::declval<T&>()));
    return []<size_t... I>(std::index_sequence<I...>) {
      return (size_t{0} + ... + min_size<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>());
    }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  }
}

template <class T>
[[gnu::always_inline]] inline T load_word(const uint8_t* p) {
  T w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// True when every byte is below 0x80 (valid UTF-8 without a look at
// sequences); texts are mostly that. A short text is read as two words that
// may overlap, without a loop.
[[gnu::always_inline]] inline bool ascii(const uint8_t* p, size_t n) {
  uint64_t any = 0;
  if (n > 16) {
    for (size_t i = 0; i + 8 < n; i += 8) any |= load_word<uint64_t>(p + i);
    any |= load_word<uint64_t>(p + n - 8);
  } else if (n >= 8) {
    any = load_word<uint64_t>(p) | load_word<uint64_t>(p + n - 8);
  } else if (n >= 4) {
    any = load_word<uint32_t>(p) | load_word<uint32_t>(p + n - 4);
  } else if (n > 0) {
    any = p[0] | p[n / 2] | p[n - 1];
  }
  return (any & 0x8080808080808080ull) == 0;
}

// n bytes from `from` to `to`; up to 16 as two words that may overlap,
// which beats a call for the short texts of most records.
[[gnu::always_inline]] inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    const auto head = load_word<uint64_t>(from);
    const auto tail = load_word<uint64_t>(from + n - 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    const auto head = load_word<uint32_t>(from);
    const auto tail = load_word<uint32_t>(from + n - 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    const uint8_t first = from[0];
    const uint8_t mid = from[n / 2];
    const uint8_t last = from[n - 1];
    to[0] = first;
    to[n / 2] = mid;
    to[n - 1] = last;
  }
}

// A value whose size is known without a walk over elements: integers,
// texts, and optionals, pairs, tuples and structures of these. Such a value
// is sized first and then written without a check per member.
template <class T>
constexpr bool flat();

template <class Tuple, size_t... I>
constexpr bool all_flat(std::index_sequence<I...>) {
  return (flat<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>() && ...);
}

template <class T>
constexpr bool flat() {
  if constexpr (is_int<T>() || std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return false;
  } else if constexpr (IsOptional<T>::value) {
    return flat<typename T::value_type>();
  } else {
    using Fields = decltype(fields_of(std::declval<T&>()));
    return all_flat<Fields>(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  }
}

template <class T>
size_t size_of(const T& v);

template <class Fields, size_t... I>
[[gnu::always_inline]] inline size_t size_of_fields(const Fields& f, std::index_sequence<I...>) {
  return (size_t{0} + ... + size_of(std::get<I>(f)));
}

template <class T>
[[gnu::always_inline]] inline size_t size_of(const T& v) {
  if constexpr (is_int<T>()) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (IsOptional<T>::value) {
    return v ? 1 + size_of(*v) : 1;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (is_int<E>()) {
      return usize_size(v.size()) + v.size() * sizeof(E);
    } else {
      size_t total = usize_size(v.size());
      for (const auto& e : v) total += size_of(e);
      return total;
    }
  } else {
    const auto fields = fields_of(v);
    return size_of_fields(fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  }
}

template <class T>
uint8_t* put(const T& v, uint8_t* p, const uint8_t* end);
template <size_t Known, bool Over, class T>
const uint8_t* take(T& v, const uint8_t* p, const uint8_t* end);

template <class T>
uint8_t* put_sized(const T& v, uint8_t* p);

template <class Fields, size_t... I>
[[gnu::always_inline]] inline uint8_t* put_sized_fields(const Fields& f, uint8_t* p, std::index_sequence<I...>) {
  ((p = p ? put_sized(std::get<I>(f), p) : nullptr), ...);
  return p;
}

// A flat value into room already checked; null only for a text too long
// for its length field.
template <class T>
[[gnu::always_inline]] inline uint8_t* put_sized(const T& v, uint8_t* p) {
  if constexpr (is_int<T>()) {
    if constexpr (std::is_same_v<T, u128>) {
      store_be<uint64_t>(p, static_cast<uint64_t>(v >> 64));
      store_be<uint64_t>(p + 8, static_cast<uint64_t>(v));
    } else {
      store_be<T>(p, v);
    }
    return p + sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const size_t n = v.size();
    if (n > 65535) return nullptr;
    store_be<uint16_t>(p, static_cast<uint16_t>(n));
    copy_bytes(p + 2, reinterpret_cast<const uint8_t*>(v.data()), n);
    return p + n + 2;
  } else if constexpr (IsOptional<T>::value) {
    *p = v ? 1 : 0;
    return v ? put_sized(*v, p + 1) : p + 1;
  } else {
    const auto fields = fields_of(v);
    return put_sized_fields(fields, p, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  }
}

// The fields of a structure or tuple in turn, the cursor kept in a register
// (a lambda capturing it by reference would hold it in memory).
template <class Fields, size_t... I>
[[gnu::always_inline]] inline uint8_t* put_fields(const Fields& f, uint8_t* p, const uint8_t* end,
                                                  std::index_sequence<I...>) {
  ((p = p ? put(std::get<I>(f), p, end) : nullptr), ...);
  return p;
}

// Bytes of input known to be there at each field: the room known at the
// start, less the fixed-width fields before it; nothing is known past the
// first field of varying width.
template <class Fields, size_t I>
constexpr size_t known_before(size_t known) {
  if constexpr (I == 0) {
    return known;
  } else {
    using Prev = std::remove_cvref_t<std::tuple_element_t<I - 1, Fields>>;
    if constexpr (is_int<Prev>()) {
      const size_t before = known_before<Fields, I - 1>(known);
      return before >= sizeof(Prev) ? before - sizeof(Prev) : 0;
    } else {
      return 0;
    }
  }
}

template <size_t Known, bool Over, class Fields, size_t... I>
[[gnu::always_inline]] inline const uint8_t* take_fields(const Fields& f, const uint8_t* p, const uint8_t* end,
                                                         std::index_sequence<I...>) {
  ((p = p ? take<known_before<Fields, I>(Known), Over>(std::get<I>(f), p, end) : nullptr), ...);
  return p;
}

template <class T>
[[gnu::always_inline]] inline uint8_t* put(const T& v, uint8_t* p, const uint8_t* end) {
  if constexpr (flat<T>() && !is_int<T>()) {
    if (static_cast<size_t>(end - p) < size_of(v)) return nullptr;
    return put_sized(v, p);
  } else if constexpr (is_int<T>()) {
    if (static_cast<size_t>(end - p) < sizeof(T)) return nullptr;
    return put_sized(v, p);
  } else if constexpr (IsOptional<T>::value) {
    if (p == end) return nullptr;
    *p = v ? 1 : 0;
    return v ? put(*v, p + 1, end) : p + 1;
  } else if constexpr (IsVector<T>::value) {
    p = put_usize(v.size(), p, end);
    if (p == nullptr) return nullptr;
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      if (static_cast<size_t>(end - p) < v.size()) return nullptr;
      if (!v.empty()) std::memcpy(p, v.data(), v.size());
      return p + v.size();
    } else {
      for (const auto& e : v) {
        p = put(e, p, end);
        if (p == nullptr) return nullptr;
      }
      return p;
    }
  } else {
    auto fields = fields_of(v);
    return put_fields(fields, p, end, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  }
}

template <size_t Known, bool Over, class T>
const uint8_t* take(T& v, const uint8_t* p, const uint8_t* end);

// A flat element of a fresh vector is decoded in two walks over its bytes:
// the first makes every check of take, to the same verdict, and writes
// nothing; the second fills the element just made from input known good,
// with no exit between making the element and filling it, and little live
// besides the cursor, the end and the element. A fresh decode spends its
// time on stores (one a cycle at best, and making an element is five), so
// the fill writes each member once where it can.
template <size_t Known, bool Quick, class T>
const uint8_t* check(const uint8_t* p, const uint8_t* end);

template <size_t Known, bool Quick, class Fields, size_t... I>
[[gnu::always_inline]] inline const uint8_t* check_fields(const uint8_t* p, const uint8_t* end,
                                                          std::index_sequence<I...>) {
  ((p = p ? check<known_before<Fields, I>(Known), Quick, std::remove_cvref_t<std::tuple_element_t<I, Fields>>>(
                p, end)
          : nullptr),
   ...);
  return p;
}

// The cursor after a flat value, or null where take would fail. Quick: null
// also where the value cannot be filled without a call (a text that is not
// ASCII, longer than 15 bytes, or too near the end of the input for a fixed
// 15), so that fill<true> has no call in it.
template <size_t Known, bool Quick, class T>
[[gnu::always_inline]] inline const uint8_t* check(const uint8_t* p, const uint8_t* end) {
  if constexpr (is_int<T>()) {
    if constexpr (Known < sizeof(T)) {
      if (static_cast<size_t>(end - p) < sizeof(T)) return nullptr;
    }
    return p + sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (Known < 2) {
      if (static_cast<size_t>(end - p) < 2) return nullptr;
    }
    const size_t n = load_be<uint16_t>(p);
    if constexpr (Quick) {
      if (n > 15 || static_cast<size_t>(end - p) < 2 + 15 || !ascii(p + 2, n)) return nullptr;
      return p + n + 2;
    }
    if (static_cast<size_t>(end - p) - 2 < n) return nullptr;
    if (!ascii(p + 2, n) &&
        !base::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p + 2), n))) {
      return nullptr;
    }
    return p + n + 2;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (Known < 1) {
      if (p == end) return nullptr;
    }
    if (*p != 1) return p + 1;
    return check<(Known > 0 ? Known - 1 : 0), Quick, typename T::value_type>(p + 1, end);
  } else {
    constexpr size_t kMin = min_size<T>();
    if constexpr (Known < kMin) {
      if (static_cast<size_t>(end - p) < kMin) return nullptr;
    }
    using Fields = decltype(fields_of(std::declval<T&>()));
    return check_fields<std::max(Known, kMin), Quick, Fields>(p, end,
                                                             std::make_index_sequence<std::tuple_size_v<Fields>>{});
  }
}

// A short text from input that holds at least 15 bytes from `text` on: as
// in take, a fixed 15 bytes (a copy of known size, inlined) cut to length.
// The cut is an erase, which sets the length whatever it was, where resize
// leaves a length of 15 alone and so must keep the store of 15. The input
// is never the text's own storage; said so, the compiler keeps what it
// knows of the text across the copy.
[[gnu::always_inline]] inline void fill_short_text(std::string& v, const char* __restrict text, size_t n) {
  v.clear();
  v.append(text, 15);
  v.erase(n);
}

// A text that is not short, or too near the end of the input for a fixed
// 15 bytes: out of line, so that the fill loop keeps nothing live across a
// call it almost never makes.
[[gnu::noinline, gnu::cold]] inline const uint8_t* fill_text(std::string& v, const uint8_t* p) {
  const size_t n = load_be<uint16_t>(p);
  v.clear();
  v.append(reinterpret_cast<const char*>(p + 2), n);
  return p + n + 2;
}

template <bool Quick, class T>
const uint8_t* fill(T& v, const uint8_t* p, const uint8_t* end);

template <bool Quick, class Fields, size_t... I>
[[gnu::always_inline]] inline const uint8_t* fill_fields(const Fields& f, const uint8_t* p, const uint8_t* end,
                                                         std::index_sequence<I...>) {
  ((p = fill<Quick>(std::get<I>(f), p, end)), ...);
  return p;
}

// A value just made, filled from input that check<.., Quick> passed: what
// take<.., false> leaves in it from the same input.
template <bool Quick, class T>
[[gnu::always_inline]] inline const uint8_t* fill(T& v, const uint8_t* p, const uint8_t* end) {
  if constexpr (is_int<T>()) {
    if constexpr (std::is_same_v<T, u128>) {
      v = (static_cast<u128>(load_be<uint64_t>(p)) << 64) | static_cast<u128>(load_be<uint64_t>(p + 8));
    } else {
      v = load_be<T>(p);
    }
    return p + sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const size_t n = load_be<uint16_t>(p);
    if constexpr (Quick) {
      // check<.., true> let only these through; said so, the cut to length
      // needs no check of its own.
      if (n > 15) __builtin_unreachable();
    } else {
      if (n > 15 || static_cast<size_t>(end - p) < 2 + 15) return fill_text(v, p);
    }
    fill_short_text(v, reinterpret_cast<const char*>(p + 2), n);
    return p + n + 2;
  } else if constexpr (IsOptional<T>::value) {
    using X = typename T::value_type;
    if (*p != 1) {
      v.reset();
      return p + 1;
    }
    if constexpr (is_int<X>()) {
      // Made with its value, where emplace() makes it zero first.
      v.emplace(load_be<X>(p + 1));
      return p + 1 + sizeof(X);
    } else {
      return fill<Quick>(v.emplace(), p + 1, end);
    }
  } else {
    auto fields = fields_of(v);
    return fill_fields<Quick>(fields, p, end, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  }
}

// k elements made at the end of a vector whose room is already reserved,
// each decoded where it stays. Inlined into the flattened take_new, so that
// making an element and its decode are one body: the compiler then knows
// the state of each new member (an empty text in its own buffer, an absent
// optional) and keeps the cursor in a register, where an out-of-line
// emplace_back per element makes it store and reload both. A flat element
// is checked whole before it is made.
template <class E>
[[gnu::always_inline]] inline const uint8_t* take_new_in(std::vector<E>& v, size_t k, const uint8_t* p,
                                                         const uint8_t* end) {
  // The caller reserved room for all k, so the growth path of emplace_back
  // never runs; told so, the compiler drops it, and with it the join after
  // it that hid the new element's state.
  auto make = [&v]() -> E& {
    if (v.size() == v.capacity()) __builtin_unreachable();
    E* slot = v.data() + v.size();
    v.emplace_back();
    return *slot;
  };
  if constexpr (flat<E>()) {
    while (k > 0) {
      // A run of elements that fill without a call: with no call in the
      // loop, its state (cursor, end, count, the vector's end) needs no
      // register a call preserves, so none of it is stored to the stack and
      // read back per element.
      for (; k > 0; --k) {
        const uint8_t* next = check<0, true, E>(p, end);
        if (next == nullptr) break;
        // A long vector's elements outgrow the first-level cache, so each
        // store to a new line waits for the line to come in, and stores
        // leave in order: asked for two lines ahead, the line is there when
        // the element's stores reach it. The address may lie past the room;
        // a prefetch never faults.
        const auto slot = reinterpret_cast<uintptr_t>(v.data() + v.size());
        __builtin_prefetch(reinterpret_cast<const void*>(slot + 128), 1);
        fill<true>(make(), p, end);
        p = next;
      }
      if (k == 0) break;
      // The element that stopped the run, the long way: a failure here is
      // the input's.
      if (check<0, false, E>(p, end) == nullptr) return nullptr;
      p = fill<false>(make(), p, end);
      --k;
    }
  } else {
    for (; k > 0; --k) {
      p = take<0, false>(make(), p, end);
      if (p == nullptr) return nullptr;
    }
  }
  return p;
}

template <class E>
[[gnu::flatten]] const uint8_t* take_new(std::vector<E>& v, size_t k, const uint8_t* p, const uint8_t* end) {
  assert(v.capacity() - v.size() >= k);
  // The elements are made in a vector of this frame, which no store into
  // them can reach: its end pointer then stays out of memory, and what
  // making an element wrote is still known when the element is filled.
  // Through the caller's reference, every pointer stored into an element (a
  // text's own buffer) might have changed the vector's end, and the end
  // stored by each emplace_back might have changed the element.
  std::vector<E> work;
  work.swap(v);
  p = take_new_in(work, k, p, end);
  work.swap(v);
  return p;
}

// Known: bytes of input the caller has already seen to be there, so the
// checks they answer are left out at compile time. Over: the value may hold
// an earlier one whose storage is worth keeping (a value just made holds
// none, and skips the look); either way it is overwritten whole.
template <size_t Known, bool Over, class T>
[[gnu::always_inline]] inline const uint8_t* take(T& v, const uint8_t* p, const uint8_t* end) {
  if constexpr (is_int<T>()) {
    if constexpr (Known < sizeof(T)) {
      if (static_cast<size_t>(end - p) < sizeof(T)) return nullptr;
    }
    if constexpr (std::is_same_v<T, u128>) {
      v = (static_cast<u128>(load_be<uint64_t>(p)) << 64) | static_cast<u128>(load_be<uint64_t>(p + 8));
    } else {
      v = load_be<T>(p);
    }
    return p + sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (Known < 2) {
      if (static_cast<size_t>(end - p) < 2) return nullptr;
    }
    const size_t n = load_be<uint16_t>(p);
    if (static_cast<size_t>(end - p) - 2 < n) return nullptr;
    const char* text = reinterpret_cast<const char*>(p + 2);
    if (!ascii(p + 2, n) && !base::text::is_valid_utf8(std::string_view(text, n))) return nullptr;
    if constexpr (Over) {
      if (n <= v.size()) {
        // A text decoded over one at least as long keeps its storage: only
        // the length changes before the bytes are copied in.
        v.resize(n);
        copy_bytes(reinterpret_cast<uint8_t*>(v.data()), p + 2, n);
        return p + n + 2;
      }
    }
    if constexpr (!Over) {
      if (n <= 15 && static_cast<size_t>(end - p) >= 2 + 15) {
        // Whatever a text just made holds (nothing, or its member's
        // default), it is made anew from a fixed 15 bytes, which cannot
        // allocate and so cannot throw; its every field is then known to
        // the compiler, and the cut to its length is two stores instead of
        // the checks of an append to a string of unknown state.
        std::destroy_at(&v);
        std::construct_at(&v, text, 15);
        v.resize(n);
        return p + n + 2;
      }
    }
    v.clear();
    if (n <= 15 && static_cast<size_t>(end - p) >= 2 + 15) {
      // A short text is copied as a fixed 15 bytes (every string holds that
      // many without an allocation; the input holds them too) and cut to
      // its length: a copy of known size is inlined, one of n bytes calls.
      v.append(text, 15);
      v.resize(n);
    } else {
      v.append(text, n);
    }
    return p + n + 2;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (Known < 1) {
      if (p == end) return nullptr;
    }
    if (*p != 1) {
      v.reset();
      return p + 1;
    }
    return take<(Known > 0 ? Known - 1 : 0), false>(v.emplace(), p + 1, end);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    uint64_t count = 0;
    p = take_usize(count, p, end);
    if (p == nullptr || count >= (uint64_t{1} << 32)) return nullptr;
    const size_t have = static_cast<size_t>(end - p);
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (have < count) return nullptr;
      v.assign(p, p + count);
      return p + count;
    } else {
      // The count is outside input: no more elements than the rest could
      // hold, and storage made a modest block at a time, each only after
      // the one before decoded.
      constexpr size_t kMinElem = std::max<size_t>(1, min_size<E>());
      constexpr size_t kBlock = std::max<size_t>(1, (size_t{64} << 10) / sizeof(E));
      if (count > have / kMinElem) return nullptr;
      const size_t n = static_cast<size_t>(count);
      size_t done = 0;
      if constexpr (Over) {
        // Elements the vector already holds are decoded over, keeping what
        // storage they own; only the rest are made.
        for (E* e = v.data(), *stop = e + std::min(v.size(), n); e != stop; ++e, ++done) {
          p = take<0, true>(*e, p, end);
          if (p == nullptr) return nullptr;
        }
        if (v.size() > n) v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
      } else {
        v.clear();
      }
      while (done < n) {
        // Each element is made where it stays and filled while its memory
        // is at hand, rather than all made first and walked again.
        const size_t stop = done + std::min(n - done, kBlock);
        if (v.capacity() < stop) v.reserve(std::max(stop, 2 * v.capacity()));
        p = take_new(v, stop - done, p, end);
        if (p == nullptr) return nullptr;
        done = stop;
      }
      return p;
    }
  } else {
    // A structure: the least it can take is checked once, and its leading
    // fixed-width fields are read without a check of their own.
    constexpr size_t kMin = min_size<T>();
    if constexpr (Known < kMin) {
      if (static_cast<size_t>(end - p) < kMin) return nullptr;
    }
    auto fields = fields_of(v);
    using Fields = decltype(fields);
    return take_fields<std::max(Known, kMin), Over>(fields, p, end,
                                                    std::make_index_sequence<std::tuple_size_v<Fields>>{});
  }
}

// The codecs' first try: the rest after the value, or nothing.
template <class T>
std::optional<MutBytes> try_encode(const T& v, MutBytes b) {
  const uint8_t* p = put(v, b.data(), b.data() + b.size());
  if (p == nullptr) return std::nullopt;
  return b.subspan(static_cast<size_t>(p - b.data()));
}

// Over: as for take; false only for a value just made.
template <bool Over = true, class T>
std::optional<ConstBytes> try_decode(T& v, ConstBytes b) {
  const uint8_t* p = take<0, Over>(v, b.data(), b.data() + b.size());
  if (p == nullptr) return std::nullopt;
  return b.subspan(static_cast<size_t>(p - b.data()));
}

}  // namespace fast

// Shorthands for counts and tags.
inline HalvoResult<MutBytes> encode_usize(uint64_t v, MutBytes buf) {
  if (const uint8_t* p = fast::put_usize(v, buf.data(), buf.data() + buf.size())) {
    return buf.subspan(static_cast<size_t>(p - buf.data()));
  }
  return RawCodec<USize>::encode(USize(v), buf, std::nullopt);
}
inline HalvoResult<Decoded<uint64_t>> decode_usize(ConstBytes buf) {
  uint64_t v = 0;
  if (const uint8_t* p = fast::take_usize(v, buf.data(), buf.data() + buf.size())) {
    return Decoded<uint64_t>{v, buf.subspan(static_cast<size_t>(p - buf.data()))};
  }
  HALVO_TRY(auto d, RawCodec<USize>::decode(buf));
  return Decoded<uint64_t>{d.first.v, d.second};
}

// ---- structures ---------------------------------------------------------------

#define HALVO_RAW_FIELDS(...)                                  \
  auto raw_fields() { return std::tie(__VA_ARGS__); }          \
  auto raw_fields() const { return std::tie(__VA_ARGS__); }

// Members one after another, each from the rest left by the one before; the
// first failure ends the walk and comes back unchanged. Written as a
// compile-time walk with early returns so the compiler sees each member's
// result on its own and folds the fixed-width ones to plain stores.
namespace detail {

template <size_t I, class Tuple>
HalvoResult<size_t> measure_from(const Tuple& t, Purpose p, size_t total) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return total;
  } else {
    HALVO_TRY(size_t n, measure(std::get<I>(t), p));
    return measure_from<I + 1>(t, p, total + n);
  }
}

template <size_t I, class Tuple>
HalvoResult<MutBytes> encode_from(const Tuple& t, MutBytes buf, Purpose p) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return buf;
  } else {
    HALVO_TRY(MutBytes rest, encode(std::get<I>(t), buf, p));
    return encode_from<I + 1>(t, rest, p);
  }
}

template <size_t I, class Tuple>
HalvoResult<ConstBytes> decode_from(Tuple& t, ConstBytes buf) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return buf;
  } else {
    HALVO_TRY(ConstBytes rest, decode_in_place(std::get<I>(t), buf));
    return decode_from<I + 1>(t, rest);
  }
}

}  // namespace detail

template <class Tuple>
HalvoResult<size_t> measure_tuple(const Tuple& t, Purpose p) {
  return detail::measure_from<0>(t, p, 0);
}

template <class Tuple>
HalvoResult<MutBytes> encode_tuple(const Tuple& t, MutBytes buf, Purpose p) {
  return detail::encode_from<0>(t, buf, p);
}

// Takes a tuple of references (raw_fields(), std::tie) or a tuple of values.
template <class Tuple>
HalvoResult<ConstBytes> decode_tuple(Tuple&& t, ConstBytes buf) {
  return detail::decode_from<0>(t, buf);
}

template <class T>
struct RawCodec<T, std::enable_if_t<HasMemberCodec<T>>> {
  static constexpr std::optional<size_t> raw_bytes() {
    if constexpr (requires { T::raw_bytes(); }) return T::raw_bytes();
    else return std::nullopt;
  }
  static HalvoResult<size_t> measure(const T& v, Purpose p) { return v.raw_measure(p); }
  static HalvoResult<MutBytes> encode(const T& v, MutBytes b, Purpose p) { return v.raw_encode(b, p); }
  static HalvoResult<Decoded<T>> decode(ConstBytes b) { return T::raw_decode(b); }
};

template <class T>
struct RawCodec<T, std::enable_if_t<HasRawFields<T> && !HasMemberCodec<T>>> {
  static HalvoResult<size_t> measure(const T& v, Purpose p) {
    if constexpr (fast::plain<T>()) return fast::size_of(v);
    return measure_tuple(v.raw_fields(), p);
  }
  static HalvoResult<MutBytes> encode(const T& v, MutBytes b, Purpose p) {
    if constexpr (fast::plain<T>()) {
      if (auto rest = fast::try_encode(v, b)) return *rest;
    }
    return encode_tuple(v.raw_fields(), b, p);
  }
  static HalvoResult<ConstBytes> decode_in_place(T& v, ConstBytes b) {
    if constexpr (fast::plain<T>()) {
      if (auto rest = fast::try_decode(v, b)) return *rest;
    }
    return decode_tuple(v.raw_fields(), b);
  }
  static HalvoResult<Decoded<T>> decode(ConstBytes b) { return detail::decode_via_in_place<T>(b); }
};

template <class... Ts>
struct RawCodec<std::tuple<Ts...>> {
  static HalvoResult<size_t> measure(const std::tuple<Ts...>& v, Purpose p) { return measure_tuple(v, p); }
  static HalvoResult<MutBytes> encode(const std::tuple<Ts...>& v, MutBytes b, Purpose p) {
    return encode_tuple(v, b, p);
  }
  static HalvoResult<ConstBytes> decode_in_place(std::tuple<Ts...>& v, ConstBytes b) { return decode_tuple(v, b); }
  static HalvoResult<Decoded<std::tuple<Ts...>>> decode(ConstBytes b) {
    return detail::decode_via_in_place<std::tuple<Ts...>>(b);
  }
};

template <class A, class B>
struct RawCodec<std::pair<A, B>> {
  static HalvoResult<size_t> measure(const std::pair<A, B>& v, Purpose p) {
    return measure_tuple(std::tie(v.first, v.second), p);
  }
  static HalvoResult<MutBytes> encode(const std::pair<A, B>& v, MutBytes b, Purpose p) {
    return encode_tuple(std::tie(v.first, v.second), b, p);
  }
  static HalvoResult<ConstBytes> decode_in_place(std::pair<A, B>& v, ConstBytes b) {
    return decode_tuple(std::tie(v.first, v.second), b);
  }
  static HalvoResult<Decoded<std::pair<A, B>>> decode(ConstBytes b) {
    return detail::decode_via_in_place<std::pair<A, B>>(b);
  }
};

// ---- optional values ------------------------------------------------------------

template <class T>
struct RawCodec<std::optional<T>> {
  static HalvoResult<size_t> measure(const std::optional<T>& v, Purpose p) {
    if (!v) return size_t{1};
    HALVO_TRY(size_t n, raw::measure(*v, p));
    return n + 1;
  }
  static HalvoResult<MutBytes> encode(const std::optional<T>& v, MutBytes b, Purpose p) {
    if constexpr (fast::plain<std::optional<T>>()) {
      if (auto rest = fast::try_encode(v, b)) return *rest;
    }
    if (b.empty()) return not_enough_buffer("u8");
    b[0] = v ? 1 : 0;
    if (!v) return b.subspan(1);
    return raw::encode(*v, b.subspan(1), p);
  }
  static HalvoResult<Decoded<std::optional<T>>> decode(ConstBytes b) {
    if (b.empty()) return not_enough_buffer("u8");
    if (b[0] != 1) return Decoded<std::optional<T>>{std::nullopt, b.subspan(1)};
    HALVO_TRY(auto d, raw::decode<T>(b.subspan(1)));
    return Decoded<std::optional<T>>{std::optional<T>(std::move(d.first)), d.second};
  }
  static HalvoResult<ConstBytes> decode_in_place(std::optional<T>& v, ConstBytes b)
    requires std::is_default_constructible_v<T>
  {
    if constexpr (fast::plain<std::optional<T>>()) {
      if (auto rest = fast::try_decode(v, b)) return *rest;
    }
    if (b.empty()) return not_enough_buffer("u8");
    if (b[0] != 1) {
      v.reset();
      return b.subspan(1);
    }
    return detail::decode_in_place(v.emplace(), b.subspan(1));
  }
};

// ---- enumerations with data ---------------------------------------------------

// A variant is its alternative's index as a USize, then the payload.
// std::monostate stands for a variant without payload.
template <>
struct RawCodec<std::monostate> {
  static constexpr std::optional<size_t> raw_bytes() { return 0; }
  static HalvoResult<size_t> measure(const std::monostate&, Purpose) { return size_t{0}; }
  static HalvoResult<MutBytes> encode(const std::monostate&, MutBytes b, Purpose) { return b; }
  static HalvoResult<Decoded<std::monostate>> decode(ConstBytes b) {
    return Decoded<std::monostate>{std::monostate{}, b};
  }
};

template <class... Ts>
struct RawCodec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static HalvoResult<size_t> measure(const V& v, Purpose p) {
    return std::visit(
        [&](const auto& alt) -> HalvoResult<size_t> {
          HALVO_TRY(size_t n, raw::measure(alt, p));
          return usize_width(v.index()) + n;
        },
        v);
  }
  static HalvoResult<MutBytes> encode(const V& v, MutBytes b, Purpose p) {
    HALVO_TRY(MutBytes rest, encode_usize(v.index(), b));
    return std::visit([&](const auto& alt) { return raw::encode(alt, rest, p); }, v);
  }
  static HalvoResult<Decoded<V>> decode(ConstBytes b) {
    HALVO_TRY(auto tag, decode_usize(b));
    return decode_alt<0>(tag.first, tag.second);
  }

 private:
  template <size_t I>
  static HalvoResult<Decoded<V>> decode_alt(uint64_t index, ConstBytes b) {
    if constexpr (I < sizeof...(Ts)) {
      if (index == I) {
        using Alt = std::variant_alternative_t<I, V>;
        HALVO_TRY(auto d, raw::decode<Alt>(b));
        return Decoded<V>{V(std::in_place_index<I>, std::move(d.first)), d.second};
      }
      return decode_alt<I + 1>(index, b);
    } else {
      (void)index;
      (void)b;
      return HALVO_NOT_SUPPORT();
    }
  }
};

// ---- TailedOwnedData, H256, fixed arrays -----------------------------------------

// Bytes with no length that take the rest of the input; only ever last.
struct TailedOwnedData {
  std::vector<uint8_t> data;

  TailedOwnedData() = default;
  explicit TailedOwnedData(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  explicit TailedOwnedData(ConstBytes bytes) : data(bytes.begin(), bytes.end()) {}
  ConstBytes bytes() const { return data; }
  friend bool operator==(const TailedOwnedData&, const TailedOwnedData&) = default;

  HalvoResult<size_t> raw_measure(Purpose) const { return data.size(); }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  static HalvoResult<Decoded<TailedOwnedData>> raw_decode(ConstBytes buf);
};

struct H256 {
  std::array<uint8_t, 32> bytes{};
  friend bool operator==(const H256&, const H256&) = default;
  friend auto operator<=>(const H256&, const H256&) = default;

  static constexpr std::optional<size_t> raw_bytes() { return 32; }
  HalvoResult<size_t> raw_measure(Purpose) const { return size_t{32}; }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  static HalvoResult<Decoded<H256>> raw_decode(ConstBytes buf);
};

// ---- texts ------------------------------------------------------------------------

template <>
struct RawCodec<std::string> {
  static HalvoResult<size_t> measure(const std::string& v, Purpose) { return v.size() + 2; }
  static HalvoResult<MutBytes> encode(const std::string& v, MutBytes b, Purpose) {
    if (auto rest = fast::try_encode(v, b)) return *rest;
    return encode_checked(v, b);
  }
  static HalvoResult<ConstBytes> decode_in_place(std::string& v, ConstBytes b) {
    if (auto rest = fast::try_decode(v, b)) return *rest;
    return decode_checked(v, b);
  }
  static HalvoResult<Decoded<std::string>> decode(ConstBytes b) {
    return detail::decode_via_in_place<std::string>(b);
  }

 private:
  // Every check in turn, out of line: what a failure of the hot path reports.
  static HalvoResult<MutBytes> encode_checked(const std::string& v, MutBytes b);
  static HalvoResult<ConstBytes> decode_checked(std::string& v, ConstBytes b);
};

// ---- vectors ------------------------------------------------------------------------

HalvoError vec_not_enough();  // "not enough buffer for vec"
HalvoError vec_len_overflow();  // "vec len overflow"

template <class T>
struct RawCodec<std::vector<T>> {
  static HalvoResult<size_t> measure(const std::vector<T>& v, Purpose p) {
    if constexpr (fast::plain<std::vector<T>>()) return fast::size_of(v);
    size_t total = usize_width(v.size());
    if constexpr (raw_bytes<T>().has_value()) {
      return total + v.size() * *raw_bytes<T>();
    } else {
      for (const auto& e : v) {
        HALVO_TRY(size_t n, raw::measure(e, p));
        total += n;
      }
      return total;
    }
  }
  static HalvoResult<MutBytes> encode(const std::vector<T>& v, MutBytes b, Purpose p) {
    if constexpr (fast::plain<std::vector<T>>()) {
      if (auto rest = fast::try_encode(v, b)) return *rest;
    }
    if (b.empty()) return vec_not_enough();
    HALVO_TRY(MutBytes rest, encode_usize(v.size(), b));
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (rest.size() < v.size()) return not_enough_buffer("u8");
      if (!v.empty()) std::memcpy(rest.data(), v.data(), v.size());
      return rest.subspan(v.size());
    } else {
      for (const auto& e : v) {
        HALVO_TRY(rest, raw::encode(e, rest, p));
      }
      return rest;
    }
  }
  static HalvoResult<ConstBytes> decode_in_place(std::vector<T>& v, ConstBytes b) {
    if constexpr (fast::plain<std::vector<T>>()) {
      if (auto rest = fast::try_decode(v, b)) return *rest;
    }
    HALVO_TRY(auto d, decode(b));
    v = std::move(d.first);
    return d.second;
  }
  static HalvoResult<Decoded<std::vector<T>>> decode(ConstBytes b) {
    if constexpr (fast::plain<std::vector<T>>()) {
      std::vector<T> out;
      if (auto rest = fast::try_decode<false>(out, b)) return Decoded<std::vector<T>>{std::move(out), *rest};
    }
    if (b.empty()) return vec_not_enough();
    HALVO_TRY(auto count, decode_usize(b));
    if (count.first >= (uint64_t{1} << 32)) return vec_len_overflow();
    ConstBytes rest = count.second;
    std::vector<T> out;
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (rest.size() < count.first) return not_enough_buffer("u8");
      out.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count.first));
      return Decoded<std::vector<T>>{std::move(out), rest.subspan(count.first)};
    } else {
      // An element that takes no input would let one count byte claim 2^32
      // elements; no such vector exists on the wire.
      static_assert(raw_bytes<T>().value_or(1) != 0, "vector elements must take input");
      static_assert(!std::is_same_v<T, TailedOwnedData>, "TailedOwnedData only ever comes last");
      // The count is outside input: reserve no more elements than the rest
      // could hold, and no more than a modest block; growth does the rest.
      constexpr size_t kMinElem = raw_bytes<T>().value_or(1);
      constexpr uint64_t kMaxReserve = std::max<size_t>(1, (size_t{64} << 10) / sizeof(T));
      out.reserve(static_cast<size_t>(
          std::min<uint64_t>({count.first, rest.size() / kMinElem, kMaxReserve})));
      for (uint64_t i = 0; i < count.first; ++i) {
        if constexpr (std::is_default_constructible_v<T>) {
          HALVO_TRY(rest, detail::decode_in_place(out.emplace_back(), rest));
        } else {
          HALVO_TRY(auto d, raw::decode<T>(rest));
          out.push_back(std::move(d.first));
          rest = d.second;
        }
      }
      return Decoded<std::vector<T>>{std::move(out), rest};
    }
  }
};

// A byte payload written and read in one block: the byte-vector layout, but
// the short-input failure is "not enough buffer for vec".
struct BytePayload {
  std::vector<uint8_t> data;

  BytePayload() = default;
  explicit BytePayload(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  friend bool operator==(const BytePayload&, const BytePayload&) = default;

  HalvoResult<size_t> raw_measure(Purpose) const { return usize_width(data.size()) + data.size(); }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  static HalvoResult<Decoded<BytePayload>> raw_decode(ConstBytes buf);
};
HalvoResult<MutBytes> encode_payload(ConstBytes data, MutBytes buf);
HalvoResult<Decoded<std::vector<uint8_t>>> decode_payload(ConstBytes buf);

// ---- maps and sets ----------------------------------------------------------------

template <class Map>
HalvoResult<Decoded<Map>> decode_map(ConstBytes b) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  HALVO_TRY(auto count, decode_usize(b));
  ConstBytes rest = count.second;
  Map out;
  for (uint64_t i = 0; i < count.first; ++i) {
    HALVO_TRY(auto k, raw::decode<K>(rest));
    HALVO_TRY(auto v, raw::decode<V>(k.second));
    out.insert_or_assign(std::move(k.first), std::move(v.first));
    rest = v.second;
  }
  return Decoded<Map>{std::move(out), rest};
}

template <class K, class V, class C, class A>
struct RawCodec<std::map<K, V, C, A>> {
  using M = std::map<K, V, C, A>;
  static HalvoResult<size_t> measure(const M& m, Purpose p) {
    size_t total = usize_width(m.size());
    for (const auto& [k, v] : m) {
      HALVO_TRY(size_t kn, raw::measure(k, p));
      HALVO_TRY(size_t vn, raw::measure(v, p));
      total += kn + vn;
    }
    return total;
  }
  static HalvoResult<MutBytes> encode(const M& m, MutBytes b, Purpose p) {
    HALVO_TRY(MutBytes rest, encode_usize(m.size(), b));
    for (const auto& [k, v] : m) {
      HALVO_TRY(rest, raw::encode(k, rest, p));
      HALVO_TRY(rest, raw::encode(v, rest, p));
    }
    return rest;
  }
  static HalvoResult<Decoded<M>> decode(ConstBytes b) { return decode_map<M>(b); }
};

// Hash maps with text keys are written in byte-wise ascending key order so
// equal maps give equal bytes.
template <class V, class H, class E, class A>
struct RawCodec<std::unordered_map<std::string, V, H, E, A>> {
  using M = std::unordered_map<std::string, V, H, E, A>;
  static HalvoResult<size_t> measure(const M& m, Purpose p) {
    size_t total = usize_width(m.size());
    for (const auto& [k, v] : m) {
      HALVO_TRY(size_t vn, raw::measure(v, p));
      total += 2 + k.size() + vn;
    }
    return total;
  }
  static HalvoResult<MutBytes> encode(const M& m, MutBytes b, Purpose p) {
    HALVO_TRY(MutBytes rest, encode_usize(m.size(), b));
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* c) { return a->first < c->first; });
    for (const auto* e : entries) {
      HALVO_TRY(rest, raw::encode(e->first, rest, p));
      HALVO_TRY(rest, raw::encode(e->second, rest, p));
    }
    return rest;
  }
  static HalvoResult<Decoded<M>> decode(ConstBytes b) { return decode_map<M>(b); }
};

template <class T, class C, class A>
struct RawCodec<std::set<T, C, A>> {
  using S = std::set<T, C, A>;
  static HalvoResult<size_t> measure(const S& s, Purpose p) {
    size_t total = usize_width(s.size());
    for (const auto& e : s) {
      HALVO_TRY(size_t n, raw::measure(e, p));
      total += n;
    }
    return total;
  }
  static HalvoResult<MutBytes> encode(const S& s, MutBytes b, Purpose p) {
    HALVO_TRY(MutBytes rest, encode_usize(s.size(), b));
    for (const auto& e : s) {
      HALVO_TRY(rest, raw::encode(e, rest, p));
    }
    return rest;
  }
  static HalvoResult<Decoded<S>> decode(ConstBytes b) {
    HALVO_TRY(auto count, decode_usize(b));
    ConstBytes rest = count.second;
    S out;
    for (uint64_t i = 0; i < count.first; ++i) {
      HALVO_TRY(auto d, raw::decode<T>(rest));
      out.insert(std::move(d.first));
      rest = d.second;
    }
    return Decoded<S>{std::move(out), rest};
  }
};

// ---- error codes --------------------------------------------------------------

// The kind's index as a USize, then the sub-code of the meta and dec kinds.
template <>
struct RawCodec<HalvoErrorCode> {
  static HalvoResult<size_t> measure(const HalvoErrorCode& c, Purpose);
  static HalvoResult<MutBytes> encode(const HalvoErrorCode& c, MutBytes b, Purpose);
  static HalvoResult<Decoded<HalvoErrorCode>> decode(ConstBytes b);
};

}  // namespace tolm_base::codec::raw
