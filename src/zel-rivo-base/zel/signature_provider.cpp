/*
 * Signs serialized transactions with the private keys it was created from. create files each
 * secret key under the legacy text of its public key; sign computes one digest, turns each
 * required key into the same legacy text, and signs with those it finds. The digest covers the
 * chain id, the transaction and a 32-byte block for the context-free data.
 */
#include "zel_rivo_base/zel/signature_provider.h"

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::signature_provider";
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// Explains why hex_decode refused a text. Odd length is reported before any bad character, and an
// empty result means neither was found.
std::string hex_reason(std::string_view text) {
  if (text.size() % 2 != 0) return "OddLength";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fmt::format("InvalidHexCharacter {{ c: '{}', index: {} }}", tolm_base::base::text::char_text(c), i);
  }
  return {};
}

}  // namespace

HalvoResult<SignatureProvider> SignatureProvider::create(const std::vector<std::string>& private_keys,
                                                         std::string_view setting) {
  SignatureProvider p;
  for (size_t i = 0; i < private_keys.size(); ++i) {
    // The lambda catches the early returns of HALVO_TRY, so a failure can be logged with the key's
    // index before create returns it.
    auto made = [&]() -> HalvoResult<void> {
      HALVO_TRY(auto secret, ZelSecretKey::from_str(private_keys[i]));
      HALVO_TRY(auto text, ZelPublicKey::from_secret_key(secret).to_legacy_string());
      TOLM_INFO(kTarget, "public_key {}", text);
      // The text must be copied here before the next line moves it away. A key given twice is
      // listed twice but has one entry in the map.
      p.available_keys_.push_back(text);
      p.keys_.insert_or_assign(std::move(text), std::move(secret));
      return {};
    }();
    if (!made.ok()) {
      // The error is the key reader's own; where the key sits goes to the log.
      TOLM_ERROR(kTarget, "private key {} of setting {} refused: {}", i, setting, made.error().msg());
      return std::move(made).error();
    }
  }
  return p;
}

HalvoResult<std::array<uint8_t, 32>> SignatureProvider::signing_digest(
    std::string_view chain_id, std::span<const uint8_t> serialized_transaction,
    const std::optional<std::vector<uint8_t>>& serialized_context_free_data) {
  auto id = tolm_base::base::text::hex_decode(chain_id);
  if (!id) {
    return ZEL_ERROR(HalvoErrorCode::InvalidParam, kTarget,
                     fmt::format("decode chain_id {} failed {}", chain_id, hex_reason(chain_id)));
  }
  // Absent data leaves 32 zero bytes, while data that is present but empty is hashed, so the two
  // give different digests.
  std::array<uint8_t, 32> cfd{};
  if (serialized_context_free_data) cfd = tolm_base::hash_data(*serialized_context_free_data).as_array();
  std::vector<uint8_t> all;
  all.reserve(id->size() + serialized_transaction.size() + 32);
  all.insert(all.end(), id->begin(), id->end());
  all.insert(all.end(), serialized_transaction.begin(), serialized_transaction.end());
  all.insert(all.end(), cfd.begin(), cfd.end());
  return tolm_base::hash_data(all).as_array();
}

HalvoResult<PushTransactionArgs> SignatureProvider::sign(SignatureProviderArgs args) const {
  HALVO_TRY(auto digest, signing_digest(args.chain_id, args.serialized_transaction,
                                        args.serialized_context_free_data));
  PushTransactionArgs out;
  for (const auto& required : args.required_keys) {
    // Parsing first lets different texts of one key find the same entry. A required key that
    // cannot be read fails the whole call, even after earlier keys have signed.
    HALVO_TRY(auto pub, ZelPublicKey::from_str(required));
    HALVO_TRY(auto legacy, pub.to_legacy_string());
    auto it = keys_.find(legacy);
    if (it == keys_.end()) continue;  // not ours: another signer's part
    HALVO_TRY(auto sig, it->second.sign(digest, false));
    // Signatures follow the order of required_keys, repeats included; if none of the keys is held,
    // the list is empty and the call still succeeds.
    out.signatures.push_back(sig.to_string());
  }
  out.serialized_transaction = std::move(args.serialized_transaction);
  out.serialized_context_free_data = std::move(args.serialized_context_free_data);
  return out;
}

}  // namespace zel_rivo_base::zel
