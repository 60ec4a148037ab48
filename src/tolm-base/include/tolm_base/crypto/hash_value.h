#pragma once
// HashValue: the system's 32-byte SHA-256 digest, and hash_data that makes
// one. Written as lower-case hex; read from hex (64 characters) or base58.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/base/result.h"
#include "tolm_base/base/text_formatter.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::crypto::hash {

inline constexpr std::string_view kHashTarget = "tolm_base::crypto::hash";

class HashValue {
 public:
  static constexpr size_t kLen = 32;
  using Bytes = std::array<uint8_t, kLen>;

  constexpr HashValue() = default;
  constexpr explicit HashValue(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& as_array() const { return bytes_; }
  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }
  std::span<uint8_t, kLen> as_mut_slice() { return bytes_; }
  // Never fails; the result form is the raw codec's.
  HalvoResult<std::vector<uint8_t>> to_vec() const {
    return std::vector<uint8_t>(bytes_.begin(), bytes_.end());
  }

  [[nodiscard]] static HalvoResult<HashValue> try_from_slice(codec::raw::ConstBytes bytes);
  [[nodiscard]] static HalvoResult<HashValue> try_from_vec(std::vector<uint8_t>&& bytes);

  // 64 lower-case hex characters.
  std::string to_hex_string() const;
  std::string to_string() const { return to_hex_string(); }
  // "HashValue: " and the hex text.
  std::string debug_string() const;

  [[nodiscard]] static HalvoResult<HashValue> from_hex_string(std::string_view text);
  [[nodiscard]] static HalvoResult<HashValue> from_base58(std::string_view text);
  // 64 characters are hex, never base58; any other length is base58.
  [[nodiscard]] static HalvoResult<HashValue> from_str(std::string_view text);

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<HashValue>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const HashValue&, const HashValue&) = default;
  friend auto operator<=>(const HashValue&, const HashValue&) = default;

 private:
  Bytes bytes_{};
};

// SHA-256 of any bytes, the empty input included.
HashValue hash_data(codec::raw::ConstBytes data);

// SHA-256 over bytes that come in pieces, for data too large or too
// scattered to gather first. finish() gives the digest and starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(codec::raw::ConstBytes data);
  HashValue finish();

 private:
  struct State;
  State* state_;
};

}  // namespace tolm_base::crypto::hash

namespace tolm_base {
using crypto::hash::hash_data;
using crypto::hash::HashValue;
}  // namespace tolm_base

template <>
struct fmt::formatter<tolm_base::crypto::hash::HashValue> : tolm_base::base::text::TextFormatter {
  template <class Ctx>
  auto format(const tolm_base::crypto::hash::HashValue& h, Ctx& ctx) const {
    return write(h.to_hex_string(), ctx);
  }
};

template <>
struct std::hash<tolm_base::crypto::hash::HashValue> {
  size_t operator()(const tolm_base::crypto::hash::HashValue& h) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(h.as_array().data()), h.as_array().size()));
  }
};
