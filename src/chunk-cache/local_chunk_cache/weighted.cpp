/*
 * Turns a chunk id, a directory's path hash and a weight into a score that can be compared between
 * directories. placement_score joins the two 32-byte values into one message, has siphash reduce
 * it to 64 bits through OpenSSL's MAC interface, and scales the logarithm by the weight.
 */
#include "weighted.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace chunk_cache::local_chunk_cache {

namespace {

// Fetched once; released at exit.
EVP_MAC* siphash_mac() {
  static const std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                                 EVP_MAC_free);
  return mac.get();
}

}  // namespace

uint64_t siphash(std::span<const uint8_t, 16> key, std::span<const uint8_t> msg, unsigned c_rounds,
                 unsigned d_rounds) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
  // Asks for the 8-byte digest, since OpenSSL's SipHash gives 16 bytes by default.
  size_t size = 8;
  // The entries point at size and the round arguments, so these must outlive EVP_MAC_init.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  uint8_t out[8] = {};
  size_t out_len = 0;
  // A provider without SipHash is a broken installation, not bad input.
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  // The digest is the 64-bit result in little-endian order.
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

double placement_score(const tolm_chunk_lib::ChunkId& id, const tolm_chunk_lib::HashValue& key, uint32_t weight) {
  static constexpr uint8_t kZeroKey[16] = {};
  uint8_t msg[64];
  // Id first, then path hash: swapping them would change the scores and so move chunks.
  std::memcpy(msg, tolm_chunk_lib::chunk_id_bytes(id).data(), 32);
  std::memcpy(msg + 32, tolm_chunk_lib::hash_bytes(key).data(), 32);
  uint64_t h = siphash(std::span<const uint8_t, 16>(kZeroKey), msg, 1, 3);
  double x = static_cast<double>(h) * 0x1p-64;
  // The logarithm is never positive, so a larger weight lifts the score towards 0: x = 0.5 gives
  // about -0.347 at weight 2 and -0.173 at weight 4.
  return std::log(x) / static_cast<double>(weight);
}

}  // namespace chunk_cache::local_chunk_cache
