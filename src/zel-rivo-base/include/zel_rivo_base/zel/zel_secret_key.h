#pragma once
// The chain's key and signature texts and secp256k1 signing under the
// chain's canonical-signature rule. A private key's text or scalar never
// appears in a log line or an error message.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_base::zel {

using tolm_base::HalvoResult;

enum class ZelKeyType : uint8_t { K1 = 0, R1 = 1, WA = 2 };

// "K1", "R1" or "WA".
std::string_view key_type_letters(ZelKeyType type);

// The first 4 bytes of RIPEMD-160(data || suffix).
std::array<uint8_t, 4> key_checksum(std::span<const uint8_t> data, std::string_view suffix);
// The text after a prefix: base58 of payload and checksum; returns the payload.
[[nodiscard]] HalvoResult<std::vector<uint8_t>> decode_key_text(std::string_view text,
                                                                 std::string_view suffix);
std::string encode_key_text(std::span<const uint8_t> payload, std::string_view suffix,
                            std::string_view prefix);

struct ZelSignature {
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> s{};
  uint8_t recovery_id = 0;
  ZelKeyType key_type = ZelKeyType::K1;

  // Header byte recovery_id + 31, then r and s big-endian.
  std::array<uint8_t, 65> to_compact() const;
  // "SIG_K1_" + base58(compact, checksum).
  std::string to_string() const;
  // r and s positive as signed big-endian numbers, with no superfluous
  // leading zero byte.
  static bool is_canonical(std::span<const uint8_t, 65> compact);
};

class ZelSecretKey {
 public:
  ZelSecretKey(const ZelSecretKey&) = default;
  ZelSecretKey& operator=(const ZelSecretKey&) = default;
  ~ZelSecretKey();

  // "PVT_R1_", "PVT_K1_" or the legacy (unprefixed) form.
  [[nodiscard]] static HalvoResult<ZelSecretKey> from_str(std::string_view text);
  // A valid 32-byte scalar.
  [[nodiscard]] static HalvoResult<ZelSecretKey> from_bytes(std::span<const uint8_t> scalar,
                                                           ZelKeyType type);

  ZelKeyType key_type() const { return key_type_; }
  const std::array<uint8_t, 32>& scalar() const { return scalar_; }

  // With hash_first the digest is SHA-256(data); otherwise data is the
  // 32-byte digest. Deterministic (RFC 6979), retried until canonical.
  [[nodiscard]] HalvoResult<ZelSignature> sign(std::span<const uint8_t> data, bool hash_first) const;

  friend bool operator==(const ZelSecretKey&, const ZelSecretKey&) = default;

 private:
  ZelSecretKey(const std::array<uint8_t, 32>& scalar, ZelKeyType type)
      : scalar_(scalar), key_type_(type) {}
  std::array<uint8_t, 32> scalar_{};
  ZelKeyType key_type_ = ZelKeyType::K1;
};

class ZelPublicKey {
 public:
  static ZelPublicKey from_secret_key(const ZelSecretKey& key);
  // "ZE" legacy form, or "PUB_K1_", "PUB_R1_", "PUB_WA_".
  [[nodiscard]] static HalvoResult<ZelPublicKey> from_str(std::string_view text);

  ZelKeyType key_type() const { return key_type_; }
  // SEC 1: 02/03 and x.
  const std::array<uint8_t, 33>& compressed() const { return compressed_; }
  std::array<uint8_t, 65> uncompressed() const;

  // "ZE" + base58(compressed point, checksum); K1 only.
  [[nodiscard]] HalvoResult<std::string> to_legacy_string() const;

  friend bool operator==(const ZelPublicKey&, const ZelPublicKey&) = default;

 private:
  ZelPublicKey(const std::array<uint8_t, 33>& compressed, ZelKeyType type)
      : compressed_(compressed), key_type_(type) {}
  [[nodiscard]] static HalvoResult<ZelPublicKey> parse_point(std::span<const uint8_t> bytes,
                                                             ZelKeyType type);
  std::array<uint8_t, 33> compressed_{};
  ZelKeyType key_type_ = ZelKeyType::K1;
};

// The key a compact signature over a 32-byte digest recovers to; for
// verifying our own signatures.
[[nodiscard]] HalvoResult<ZelPublicKey> recover_public_key(std::span<const uint8_t, 65> compact,
                                                           std::span<const uint8_t, 32> digest);

}  // namespace zel_rivo_base::zel
