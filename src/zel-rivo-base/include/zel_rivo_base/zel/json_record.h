#pragma once
// Strict reading of JSON answers straight into plain records. Each record
// lists its members once (name, member pointer); the reader walks the text in
// one pass and refuses: a duplicate member, a missing required member, an
// integer given as a string or with a fraction or exponent, a value that does
// not fit, a wrong kind, and anything but whitespace after the value. Members
// a record does not list are skipped. A record may also arrive as an array
// of its values in declared order. Failures say what and where ("... at line
// L column C").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_base::zel::json {

using tolm_base::HalvoResult;

enum class Kind : uint8_t { Str, OptStr, I64, U64, U32, OptU64, Bool, StrList, Record, RecordList };

struct RecordDesc;

struct FieldDesc {
  std::string_view name;
  Kind kind;
  void* (*access)(void* record);
  const RecordDesc& (*sub)() = nullptr;        // Record, RecordList
  void* (*emplace_back)(void* list) = nullptr;  // RecordList
};

struct RecordDesc {
  std::string_view name;  // "GetInfoResult"
  std::span<const FieldDesc> fields;
};

namespace detail {

template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::Str;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return Kind::OptStr;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<T, uint64_t>) return Kind::U64;
  else if constexpr (std::is_same_v<T, uint32_t>) return Kind::U32;
  else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) return Kind::OptU64;
  else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::StrList;
  else if constexpr (IsVector<T>::value) return Kind::RecordList;
  else return Kind::Record;
}

}  // namespace detail

// json::field<&GetInfoResult::chain_id>("chain_id")
template <auto M>
FieldDesc field(std::string_view name) {
  using C = typename detail::MemberOf<M>::Class;
  using T = typename detail::MemberOf<M>::Type;
  FieldDesc f{name, detail::kind_of<T>(), [](void* r) -> void* { return &(static_cast<C*>(r)->*M); }};
  if constexpr (detail::kind_of<T>() == Kind::Record) {
    f.sub = &T::json_desc;
  } else if constexpr (detail::kind_of<T>() == Kind::RecordList) {
    using E = typename detail::IsVector<T>::Elem;
    f.sub = &E::json_desc;
    f.emplace_back = [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
  }
  return f;
}

// Reads the whole text into *record; InvalidData with the reader's message.
[[nodiscard]] HalvoResult<void> read_record(std::string_view text, const RecordDesc& desc,
                                            void* record);

template <class T>
[[nodiscard]] HalvoResult<T> read(std::string_view text) {
  T value{};
  HALVO_CHECK(read_record(text, T::json_desc(), &value));
  return value;
}

}  // namespace zel_rivo_base::zel::json
