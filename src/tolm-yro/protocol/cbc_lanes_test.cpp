/*
 * Holds the multi-lane CBC encryption against OpenSSL: a batch is encrypted in one call, then each
 * lane's bytes must equal what OpenSSL makes of that message alone under the same key and IV. The
 * cases vary the message lengths and the number of lanes, and skip on a CPU without the
 * instructions.
 */
#include "protocol/cbc_lanes.h"

#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::protocol::cbc {
namespace {

// AES-256-CBC with PKCS#7 padding of one message, by OpenSSL alone.
std::vector<uint8_t> openssl_cbc(const std::array<uint8_t, 48>& key_iv, const std::vector<uint8_t>& plain) {
  // Padding adds at most 16 bytes, so 32 spare are enough; the resize below cuts to what was
  // written, such as 32 + 16 = 48 for a 32-byte message.
  std::vector<uint8_t> out(plain.size() + 32);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv.data(), key_iv.data() + 32), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

TEST(CbcLanesTest, EachLaneIsTheCbcOfItsOwnMessage) {
  if (!available()) GTEST_SKIP() << "no AES instructions on this CPU";
  struct Case {
    std::string name;
    std::vector<size_t> lens;
  };
  std::vector<Case> cases = {
      {"one empty message", {0}},
      {"around the block size", {1, 15, 16, 17, 31, 32, 33, 0}},
      {"a batch of maximal records and a short one", {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 5}},
      // More lanes than run side by side: the later ones start from the IV again.
      {"more lanes than run at once", {}},
      {"the longest record", {65519, 3, 65519}},
  };
  // Fills the case left empty above, found by its place in the list. Its 29 lanes run as groups of
  // 12, 12 and 5, with mixed lengths such as 0, 37, 74 and, for i = 9, 333 % 300 = 33.
  for (size_t i = 0; i < 29; ++i) cases[3].lens.push_back(i * 37 % 300);
  // A fixed seed gives the same keys and messages on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::array<uint8_t, 48> key_iv{};
    for (auto& b : key_iv) b = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> plain(c.lens.size());
    std::vector<std::vector<uint8_t>> out(c.lens.size());
    std::vector<Lane> lanes;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      plain[i].resize(c.lens[i]);
      for (auto& b : plain[i]) b = static_cast<uint8_t>(rng());
      // The exact padded length: 15 bytes give 16, while 16 give 32 because a full message still
      // gains a whole block of padding.
      out[i].assign((c.lens[i] + 16) / 16 * 16, 0xee);
      // Every other lane in place, as the recorded bytes of a stream are.
      if (i % 2 == 1) {
        // The message is copied so that plain keeps it for OpenSSL after the lane has overwritten
        // its input.
        std::copy(plain[i].begin(), plain[i].end(), out[i].begin());
        lanes.push_back(Lane{out[i].data(), out[i].data(), c.lens[i]});
      } else {
        lanes.push_back(Lane{plain[i].data(), out[i].data(), c.lens[i]});
      }
    }
    ASSERT_TRUE(encrypt(key_iv.data(), lanes.data(), lanes.size())) << c.name;
    for (size_t i = 0; i < c.lens.size(); ++i)
      EXPECT_EQ(out[i], openssl_cbc(key_iv, plain[i])) << c.name << ", lane " << i << " of " << c.lens[i] << " bytes";
  }
}

}  // namespace
}  // namespace tolm_yro::protocol::cbc
