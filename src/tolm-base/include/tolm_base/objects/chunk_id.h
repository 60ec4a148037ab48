#pragma once
// ChunkId: the content id of a piece of raw data. Byte 0 is 0x5C (a standard
// id of type Chunk without area), bytes 1-4 the length as unsigned 32-bit
// little-endian, bytes 5-31 the first 27 bytes of the data's SHA-256. The
// same 32 bytes serve as an ObjectId.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolm_base/base/text_formatter.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::chunk {

inline constexpr std::string_view kChunkTarget = "tolm_base::objects::chunk";

class ChunkId {
 public:
  static constexpr size_t kLen = 32;
  static constexpr uint8_t kTypeByte = 0x5C;
  using Bytes = std::array<uint8_t, kLen>;

  // 32 zero bytes: a placeholder only.
  constexpr ChunkId() = default;
  constexpr explicit ChunkId(const Bytes& bytes) : bytes_(bytes) {}

  // From the SHA-256 of the content and its length.
  static ChunkId create(const HashValue& hash, uint32_t len);
  // Hashes the data. Data longer than 4 GiB - 1 has no chunk id: the length
  // field would lie about it, so it is refused with OutOfLimit.
  [[nodiscard]] static HalvoResult<ChunkId> calculate(codec::raw::ConstBytes data);

  uint32_t len() const;
  const Bytes& as_array() const { return bytes_; }
  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }
  ObjectId object_id() const { return ObjectId(bytes_); }

  std::string to_string() const;     // base58
  std::string debug_string() const;  // "ChunkId: " and the base58 text
  // 49 or 50 characters are base36, anything else base58. Any 32 bytes are
  // accepted; byte 0 and the length are not checked.
  [[nodiscard]] static HalvoResult<ChunkId> from_str(std::string_view text);

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<ChunkId>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

 private:
  Bytes bytes_{};
};

// The stored state of a chunk; the stores keep the number.
enum class ChunkState : uint8_t { Unknown = 0, NotFound = 1, Pending = 2, OnAir = 3, Ready = 4, Ignore = 5 };

[[nodiscard]] HalvoResult<ChunkState> chunk_state_try_from_u8(uint8_t v);
constexpr uint8_t as_u8(ChunkState s) { return static_cast<uint8_t>(s); }
std::string_view debug_name(ChunkState s);

}  // namespace tolm_base::objects::chunk

namespace tolm_base {
using objects::chunk::ChunkId;
using objects::chunk::ChunkState;
}  // namespace tolm_base

template <>
struct fmt::formatter<tolm_base::objects::chunk::ChunkId> : tolm_base::base::text::TextFormatter {
  template <class Ctx>
  auto format(const tolm_base::objects::chunk::ChunkId& id, Ctx& ctx) const {
    return write(id.to_string(), ctx);
  }
};

template <>
struct std::hash<tolm_base::objects::chunk::ChunkId> {
  size_t operator()(const tolm_base::objects::chunk::ChunkId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.as_array().data()), id.as_array().size()));
  }
};
