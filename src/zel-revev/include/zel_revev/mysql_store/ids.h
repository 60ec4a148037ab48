#pragma once
// The id types the store writes into its columns. Stand-ins with the same
// surface as the base types (32 bytes, base58 text, hex hashes) until those
// are available; swapping them is this header alone.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace zel_revev::mysql_store {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace detail {
std::string base58_encode(const uint8_t* data, size_t len);
HalvoResult<std::vector<uint8_t>> base58_decode(std::string_view text);
}  // namespace detail

template <class Tag>
class Id32 {
 public:
  static constexpr size_t kLen = 32;
  Id32() = default;
  explicit Id32(const std::array<uint8_t, kLen>& b) : bytes_(b) {}
  const std::array<uint8_t, kLen>& as_slice() const { return bytes_; }
  std::string to_string() const { return detail::base58_encode(bytes_.data(), kLen); }
  [[nodiscard]] static HalvoResult<Id32> from_str(std::string_view text) {
    HALVO_TRY(auto v, detail::base58_decode(text));
    if (v.size() != kLen) {
      return HalvoError(HalvoErrorCode::InvalidFormat, std::string(Tag::kName) + "::from_str error: not 32 bytes");
    }
    std::array<uint8_t, kLen> b{};
    std::copy(v.begin(), v.end(), b.begin());
    return Id32(b);
  }
  friend auto operator<=>(const Id32&, const Id32&) = default;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(tolm_base::codec::raw::Purpose) const { return kLen; }
  HalvoResult<tolm_base::codec::raw::MutBytes> raw_encode(tolm_base::codec::raw::MutBytes buf,
                                                          tolm_base::codec::raw::Purpose) const {
    if (buf.size() < kLen)
      return HalvoError(HalvoErrorCode::OutOfLimit, std::string("not enough buffer for encode ") + Tag::kName);
    std::copy(bytes_.begin(), bytes_.end(), buf.begin());
    return buf.subspan(kLen);
  }
  static HalvoResult<tolm_base::codec::raw::Decoded<Id32>> raw_decode(tolm_base::codec::raw::ConstBytes buf) {
    if (buf.size() < kLen)
      return HalvoError(HalvoErrorCode::OutOfLimit, std::string("not enough buffer for decode ") + Tag::kName);
    std::array<uint8_t, kLen> b{};
    std::copy(buf.begin(), buf.begin() + kLen, b.begin());
    return tolm_base::codec::raw::Decoded<Id32>(Id32(b), buf.subspan(kLen));
  }

 private:
  std::array<uint8_t, kLen> bytes_{};
};

struct ObjectIdTag {
  static constexpr const char* kName = "ObjectId";
};
struct ChunkIdTag {
  static constexpr const char* kName = "ChunkId";
};
using ObjectId = Id32<ObjectIdTag>;
using ChunkId = Id32<ChunkIdTag>;

// A SHA-256 value; its text is 64 lower-case hex characters.
class HashValue {
 public:
  HashValue() = default;
  explicit HashValue(const std::array<uint8_t, 32>& b) : bytes_(b) {}
  std::string to_string() const;
  // 64 hex characters, else base58.
  [[nodiscard]] static HalvoResult<HashValue> from_str(std::string_view text);
  friend bool operator==(const HashValue&, const HashValue&) = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

}  // namespace zel_revev::mysql_store
