#pragma once
// UniqueId: 16 bytes that tell one device from another. Its text is the
// base58 of the 16 bytes; its raw form the bytes as they are.

#include <array>
#include <cstdint>
#include <string>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::objects::unique_id {

inline constexpr std::string_view kUniqueIdTarget = "tolm_base::objects::unique_id";

class UniqueId {
 public:
  static constexpr size_t kLen = 16;
  using Bytes = std::array<uint8_t, kLen>;

  constexpr UniqueId() = default;
  constexpr explicit UniqueId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& as_array() const { return bytes_; }
  std::string to_string() const;     // base58
  std::string debug_string() const;  // "UniqueId: " and the base58 text

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<UniqueId>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const UniqueId&, const UniqueId&) = default;
  friend auto operator<=>(const UniqueId&, const UniqueId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tolm_base::objects::unique_id

namespace tolm_base {
using objects::unique_id::UniqueId;
}  // namespace tolm_base
