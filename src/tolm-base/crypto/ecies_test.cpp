#include "tolm_base/crypto/ecies.h"

#include <vector>

#include <gtest/gtest.h>

#include "crypto/ecies_pair.h"
#include "crypto/test_support.h"

namespace tolm_base::crypto::ecies {
namespace {

using test::hex;

SecretKey scalar(uint8_t v) {
  std::vector<uint8_t> b(32, 0);
  b[31] = v;
  return *SecretKey::from_bytes(b);
}

secp256k1_pubkey point(const char* compressed_hex) {
  secp256k1_pubkey p;
  EXPECT_TRUE(parse_compressed(hex(compressed_hex), p));
  return p;
}

TEST(EciesTest, KnownAnswer) {
  // e = 2, p = 3: E = 2G, P = 3G, shared point 6G. The expected key is
  // HKDF-SHA256 (zero salt, empty info, 48 bytes) over uncompressed(2G) ||
  // uncompressed(6G), computed with independent point arithmetic.
  const char* kE = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
  const char* kP = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
  auto expect = hex(
      "6f982d63e8590c9d9b5b4c1959ff80315d772edd8f60287c9361d548d5200f82"
      "83d89ec7069c53e4e25bbbe7a9a751a1");
  EXPECT_EQ(compressed(scalar(2).public_point()), compressed(point(kE)));
  auto sender = encapsulate(scalar(2), point(kP));
  // The pair's known point stands in for the one computed from the secret.
  auto from_pair = encapsulate(Keypair{scalar(2), point(kE)}, point(kP));
  auto receiver = decapsulate(point(kE), scalar(3));
  ASSERT_TRUE(sender.ok() && from_pair.ok() && receiver.ok());
  EXPECT_EQ(std::vector<uint8_t>(sender->as_slice().begin(), sender->as_slice().end()), expect);
  EXPECT_EQ(*from_pair, *sender);
  EXPECT_EQ(*sender, *receiver);
}

TEST(EciesTest, FreshPairsAgree) {
  auto e = generate_keypair();
  auto p = generate_keypair();
  ASSERT_TRUE(e.ok() && p.ok());
  auto a = encapsulate(e->secret, p->public_key);
  auto b = decapsulate(e->public_key, p->secret);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto other = decapsulate(p->public_key, e->secret);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*a == *other);
}

TEST(EciesTest, SecretKeyRefusesNonScalars) {
  std::vector<uint8_t> zero(32, 0);
  auto order = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::vector<uint8_t> short_key(31, 1);
  for (const auto& b : {zero, order, short_key}) {
    auto r = SecretKey::from_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
  }
}

}  // namespace
}  // namespace tolm_base::crypto::ecies
