#pragma once
// The base id and hash types the chunk code names, and the few accessors it
// uses, in one place.
// TEMPORARY stand-in until the base ids are available.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_chunk_lib {

struct HashValue {
  std::array<uint8_t, 32> bytes{};
  std::span<const uint8_t> as_slice() const { return bytes; }
  friend bool operator==(const HashValue&, const HashValue&) = default;
  static constexpr std::optional<size_t> raw_bytes() { return 32; }
  tolm_base::HalvoResult<size_t> raw_measure(tolm_base::codec::raw::Purpose) const { return size_t{32}; }
  tolm_base::HalvoResult<tolm_base::codec::raw::MutBytes> raw_encode(tolm_base::codec::raw::MutBytes b,
                                                                     tolm_base::codec::raw::Purpose) const {
    if (b.size() < 32) return tolm_base::codec::raw::not_enough_buffer("HashValue");
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b.subspan(32);
  }
  static tolm_base::HalvoResult<tolm_base::codec::raw::Decoded<HashValue>> raw_decode(
      tolm_base::codec::raw::ConstBytes b) {
    if (b.size() < 32) return tolm_base::codec::raw::not_enough_buffer("HashValue");
    HashValue h;
    std::copy(b.begin(), b.begin() + 32, h.bytes.begin());
    return tolm_base::codec::raw::Decoded<HashValue>{h, b.subspan(32)};
  }
};

HashValue hash_data(std::span<const uint8_t> data);

struct ChunkId {
  std::array<uint8_t, 32> bytes{};
  static ChunkId make(const HashValue& hash, uint32_t len);
  uint32_t len() const {
    return uint32_t{bytes[1]} | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]} << 16 | uint32_t{bytes[4]} << 24;
  }
  std::span<const uint8_t> as_slice() const { return bytes; }
  std::string to_string() const;
  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;
};

inline ChunkId chunk_id_new(const HashValue& hash, uint32_t len) { return ChunkId::make(hash, len); }
inline ChunkId chunk_id_calculate(std::span<const uint8_t> data) {
  return chunk_id_new(hash_data(data), static_cast<uint32_t>(data.size()));
}
inline uint32_t chunk_id_len(const ChunkId& id) { return id.len(); }
inline std::string chunk_id_text(const ChunkId& id) { return id.to_string(); }
inline std::span<const uint8_t> chunk_id_bytes(const ChunkId& id) { return id.as_slice(); }
inline std::span<const uint8_t> hash_bytes(const HashValue& h) { return h.as_slice(); }

}  // namespace tolm_chunk_lib
