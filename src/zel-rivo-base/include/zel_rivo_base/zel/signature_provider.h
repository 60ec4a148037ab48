#pragma once
// The miner's chain keys and the signing of packed transactions. Keys are
// held by their legacy public key text; only public texts are ever logged.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_rivo_base/zel/zel_rpc.h"
#include "zel_rivo_base/zel/zel_secret_key.h"

namespace zel_rivo_base::zel {

struct SignatureProviderArgs {
  std::string chain_id;  // hex
  std::vector<std::string> required_keys;
  std::vector<uint8_t> serialized_transaction;
  std::optional<std::vector<uint8_t>> serialized_context_free_data;
  std::vector<BinaryAbi> abis;  // not read by the provider
};

class SignatureProvider {
 public:
  // `setting` names where the texts came from ("zel_key"); a failure names
  // it and the key's place in the list, never the text.
  [[nodiscard]] static HalvoResult<SignatureProvider> create(const std::vector<std::string>& private_keys,
                                                             std::string_view setting = "zel_key");

  const std::vector<std::string>& available_keys() const { return available_keys_; }

  // One signature per held required key, in the order of required_keys.
  [[nodiscard]] HalvoResult<PushTransactionArgs> sign(SignatureProviderArgs args) const;

  // SHA-256(chain id bytes || transaction || context-free digest).
  [[nodiscard]] static HalvoResult<std::array<uint8_t, 32>> signing_digest(
      std::string_view chain_id, std::span<const uint8_t> serialized_transaction,
      const std::optional<std::vector<uint8_t>>& serialized_context_free_data);

 private:
  SignatureProvider() = default;
  std::vector<std::string> available_keys_;
  std::map<std::string, ZelSecretKey, std::less<>> keys_;
};

}  // namespace zel_rivo_base::zel
