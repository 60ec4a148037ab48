#pragma once
// Desc content types and a key for the desc codec's tests, fuzz targets and
// benchmark. The real contents of the standard objects live with those
// objects; these stand in with the same obj_type numbers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tolm_base_testing/hex.h"
#include "tolm_base/objects/named_object_desc.h"

namespace tolm_base::objects::desc_test {

namespace raw = codec::raw;

using tolm_base_testing::hex;

// A content that is its bytes: it takes every byte it is given.
template <uint16_t ObjType>
struct Blob {
  std::vector<uint8_t> data;

  static constexpr uint16_t obj_type() { return ObjType; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return data.size(); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    if (buf.size() < data.size()) return raw::not_enough_buffer("Blob");
    std::copy(data.begin(), data.end(), buf.begin());
    return buf.subspan(data.size());
  }
  static HalvoResult<raw::Decoded<Blob>> raw_decode(raw::ConstBytes buf) {
    return raw::Decoded<Blob>{Blob{{buf.begin(), buf.end()}}, buf.subspan(buf.size())};
  }
  friend bool operator==(const Blob&, const Blob&) = default;
};

// A content without bytes, as the group and org contents are.
template <uint16_t ObjType>
struct Empty {
  static constexpr uint16_t obj_type() { return ObjType; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{0}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const { return buf; }
  static HalvoResult<raw::Decoded<Empty>> raw_decode(raw::ConstBytes buf) { return raw::Decoded<Empty>{{}, buf}; }
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The secp256k1 generator point, compressed; its raw key form is 0a and the
// 33 bytes.
inline constexpr std::string_view kKeyHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

inline crypto::PublicKey test_key() {
  const auto point = hex(kKeyHex);
  return *crypto::PublicKey::from_secp256k1(point);
}

inline ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

}  // namespace tolm_base::objects::desc_test
