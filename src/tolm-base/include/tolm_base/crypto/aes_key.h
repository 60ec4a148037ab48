#pragma once
// AesKey: the system's symmetric key, 32 bytes of AES-256 key followed by the
// 16-byte CBC initialisation vector. KeyMixHash: the 8-byte fingerprint of a
// key that travels in the clear so a receiver can find the key it holds.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::crypto::aes {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;

namespace detail {
// The cipher contexts of one key, shared by its copies; internal.
struct CipherBox;
}  // namespace detail

struct KeyMixHash {
  std::array<uint8_t, 8> bytes{};

  friend bool operator==(const KeyMixHash&, const KeyMixHash&) = default;
  friend auto operator<=>(const KeyMixHash&, const KeyMixHash&) = default;

  // 16 lower-case hex digits.
  std::string to_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return 8; }
  HalvoResult<size_t> raw_measure(Purpose) const { return size_t{8}; }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<KeyMixHash>> raw_decode(ConstBytes buf);
};

class AesKey {
 public:
  static constexpr size_t kKeyLen = 32;
  static constexpr size_t kIvLen = 16;
  static constexpr size_t kLen = kKeyLen + kIvLen;
  static constexpr size_t kBlock = 16;

  // 48 zero bytes.
  AesKey() = default;
  explicit AesKey(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}
  // Wipes the key bytes.
  ~AesKey();
  // Copies share the keyed cipher contexts of the original.
  AesKey(const AesKey& other);
  AesKey(AesKey&& other) noexcept;
  AesKey& operator=(const AesKey& other);
  AesKey& operator=(AesKey&& other) noexcept;

  // 48 bytes from the secure random source.
  [[nodiscard]] static HalvoResult<AesKey> random();
  [[nodiscard]] static HalvoResult<AesKey> from_slice(ConstBytes bytes);

  ConstBytes as_slice() const { return bytes_; }
  // The bytes may change through the span: the key lets go of its contexts.
  MutBytes as_mut_slice();

  // SHA-256 of the 48 bytes, then the salt's 8 bytes little-endian when
  // given; the first 8 digest bytes with the top bit of the first cleared.
  KeyMixHash mix_hash(std::optional<uint64_t> salt = std::nullopt) const;

  // Ciphertext length for len plaintext bytes: len plus 1 to 16 of padding.
  static constexpr size_t padded_len(size_t len) { return (len + kBlock) / kBlock * kBlock; }

  // AES-256-CBC with PKCS#7 padding in the caller's buffer; returns the
  // ciphertext length. The buffer must have room for the padding.
  [[nodiscard]] HalvoResult<size_t> inplace_encrypt(MutBytes buf, size_t data_len) const;
  // Copies data_len bytes of input to the start of output, then encrypts there.
  [[nodiscard]] HalvoResult<size_t> encrypt(ConstBytes input, MutBytes output, size_t data_len) const;
  // Decrypts data_len bytes in place and strips the padding; returns the
  // plaintext length. On failure the bytes are garbage and must be dropped.
  [[nodiscard]] HalvoResult<size_t> inplace_decrypt(MutBytes buf, size_t data_len) const;

  friend bool operator==(const AesKey&, const AesKey&);

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(Purpose) const { return kLen; }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<AesKey>> raw_decode(ConstBytes buf);

 private:
  // The key's contexts, made on first use (null until then).
  detail::CipherBox* box() const;

  std::array<uint8_t, kLen> bytes_{};
  mutable std::atomic<detail::CipherBox*> box_{nullptr};
};

}  // namespace tolm_base::crypto::aes

namespace tolm_base::crypto {
using aes::AesKey;
using aes::KeyMixHash;
}  // namespace tolm_base::crypto

template <>
struct fmt::formatter<tolm_base::crypto::aes::KeyMixHash> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tolm_base::crypto::aes::KeyMixHash& h, Ctx& ctx) const {
    // Written by hand: fmt's core header alone cannot format into a context.
    std::string text = h.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
