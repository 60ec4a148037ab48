#pragma once
// Helpers of this component's tests and fuzz targets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_rivo_client::test {

using Bytes = std::vector<uint8_t>;

// Hex with blanks and line breaks allowed between bytes.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact += c;
  }
  auto b = tolm_base::base::text::hex_decode(compact);
  return b ? *b : Bytes{};
}

// `byte` repeated n times, as hex.
inline std::string rep(std::string_view byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += byte;
    out += ' ';
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixed-size values with every byte set to fill, told apart in tests by it.
template <class T>
T filled(uint8_t fill) {
  typename T::Bytes b;
  b.fill(fill);
  return T(b);
}
inline tolm_base::ObjectId id_of(uint8_t fill) { return filled<tolm_base::ObjectId>(fill); }
inline tolm_base::ChunkId chunk_of(uint8_t fill) { return filled<tolm_base::ChunkId>(fill); }
inline tolm_base::HashValue hash_of(uint8_t fill) { return filled<tolm_base::HashValue>(fill); }

}  // namespace tolm_rivo_client::test
