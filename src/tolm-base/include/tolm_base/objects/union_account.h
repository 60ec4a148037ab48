/*
 * Describes a fixed-size desc content, whose size is known without an instance, and pairs it with
 * a body that takes all its coding from the shared empty content. The desc's encoder and decoder
 * are only declared here.
 */
#pragma once
// The UnionAccount object: a desc joining two accounts for one service, and
// an empty body.

#include "tolm_base/objects/group.h"

namespace tolm_base::objects::union_account {

inline constexpr std::string_view kUnionAccountTarget = "tolm_base::objects::union_account";

// 65 bytes: left (32), right (32), service_type (1).
struct UnionAccountDescContent {
  ObjectId left;
  ObjectId right;
  uint8_t service_type = 0;

  static constexpr uint16_t obj_type() { return 6; }
  static constexpr uint8_t kFormat = 0;
  // 32 + 32 + 1 = 65. Both raw_bytes and raw_measure return this constant instead of adding up the
  // fields, so a change to the fields must change it too, along with the encoder and decoder.
  static constexpr size_t kLen = 65;
  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  static HalvoResult<codec::raw::Decoded<UnionAccountDescContent>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const UnionAccountDescContent&, const UnionAccountDescContent&) = default;
};

struct UnionAccountBodyContent : group::EmptyContent<UnionAccountBodyContent> {
  static constexpr std::string_view kDebugName = "UnionAccountBodyContent";
};

}  // namespace tolm_base::objects::union_account

namespace tolm_base {
using objects::union_account::UnionAccountBodyContent;
using objects::union_account::UnionAccountDescContent;
}  // namespace tolm_base
