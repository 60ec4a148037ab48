#pragma once
// Reading helpers shared by the message decoders.

#include <fmt/core.h>

#include "tolm_rivo_client/protos/message_base.h"

namespace tolm_rivo_client::protos::detail {

// Every field of one message, groups included as StartGroup fields whose
// contents the reader has already skipped; a known field must come with its
// own wire type. Shared with the standard-object body readers.
using tolm_base::codec::protobuf::expect_type;
template <class OnField>
HalvoResult<void> for_each_field(ConstBytes buf, const OnField& on_field) {
  return tolm_base::codec::protobuf::for_each_field_with_groups(buf, on_field);
}

// Unknown numbers are kept; a group is skipped and dropped.
inline void keep_unknown(UnknownFields& u, const Field& f) {
  if (f.type != WireType::StartGroup) u.add(f);
}

// 32-bit fields take the low 32 bits of their varint.
inline uint32_t low32(const Field& f) { return static_cast<uint32_t>(f.value); }
inline int32_t enum_number(const Field& f) { return static_cast<int32_t>(low32(f)); }
// An undefined number of a plain enum field stays on the wire as the varint
// of its sign-extended value.
inline uint64_t unknown_enum_varint(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

inline ConstBytes as_bytes(const std::string& s) {
  return ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace tolm_rivo_client::protos::detail
