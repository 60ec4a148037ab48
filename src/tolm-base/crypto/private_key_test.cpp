#include "tolm_base/crypto/private_key.h"

#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "crypto/test_support.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using log::LogLevel;
using test::cat;
using test::hex;

constexpr std::string_view kTarget = "tolm_base::crypto::private_key";

TEST(PrivateKeyTest, DecodesBothKinds) {
  auto secp = cat({{0x05}, std::vector<uint8_t>(31, 0), {0x01}, {0xAA}});
  auto d = PrivateKey::raw_decode(secp);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->first.kind(), PrivateKey::Kind::Secp256k1);
  EXPECT_EQ(d->second.size(), 1u);
  EXPECT_EQ(*codec::raw::to_vec(*d->first.public_key()),
            hex("0a0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));

  auto file = cat({test::rsa_key_file(1024), {0xBB, 0xCC}});
  auto r = PrivateKey::raw_decode(file);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first.kind(), PrivateKey::Kind::Rsa);
  EXPECT_EQ(r->first.rsa_modulus_len(), 128u);
  EXPECT_EQ(r->second.size(), 2u);
  // The decoded key opens what its public key encrypts.
  auto pub = r->first.public_key();
  auto ct = pub->encrypt(hex("68656c6c6f"));
  EXPECT_EQ(*r->first.decrypt(*ct), hex("68656c6c6f"));
}

TEST(PrivateKeyTest, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    HalvoErrorCode code;
    const char* msg;  // null: only the code is fixed
    bool logged;
  };
  const Case cases[] = {
      {"empty", {}, HalvoErrorCode::OutOfLimit, "not enough buffer for PrivateKey", false},
      {"secp_nothing", {0x05}, HalvoErrorCode::OutOfLimit, "not enough buffer for secp256k1 privateKey", false},
      {"secp_31", cat({{0x05}, std::vector<uint8_t>(31, 1)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for secp256k1 privateKey", false},
      {"secp_zero", cat({{0x05}, std::vector<uint8_t>(32, 0)}), HalvoErrorCode::InvalidFormat,
       "parse secp256k1 private key error: InvalidSecretKey", true},
      {"secp_order",
       cat({{0x05}, hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")}),
       HalvoErrorCode::InvalidFormat, "parse secp256k1 private key error: InvalidSecretKey", true},
      {"rsa_no_len", {0x00, 0x01}, HalvoErrorCode::OutOfLimit, "not enough buffer for u16", false},
      {"rsa_short", cat({{0x00, 0x00, 0x10}, std::vector<uint8_t>(15, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for rsa privateKey", false},
      {"rsa_not_der", cat({{0x00, 0x00, 0x10}, std::vector<uint8_t>(16, 0x30)}), HalvoErrorCode::RsaError, nullptr,
       false},
      {"type_7", {0x07}, HalvoErrorCode::InvalidData, "invalid private key type code 7", false},
      {"type_7_more", {0x07, 0x00, 0x00}, HalvoErrorCode::InvalidData, "invalid private key type code 7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto r = PrivateKey::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    if (c.msg != nullptr) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, ""), c.logged);
  }
}

TEST(PrivateKeyTest, DecryptAesKeyRefusals) {
  log::ScopedCapture cap;
  const PrivateKey& rsa = test::rsa_key(1024);
  const PrivateKey& secp = test::secp_key();
  auto rsa_pub = *rsa.public_key();
  std::vector<uint8_t> key_buf(48, 0x77);
  std::vector<uint8_t> short_buf(32);

  auto good_secp = secp.public_key()->gen_aeskey_and_encrypt()->second;
  auto good_rsa = rsa_pub.gen_aeskey_and_encrypt()->second;
  auto bad_point = good_secp;
  bad_point[0] = 0x07;
  auto wrong_len = *rsa_pub.encrypt(std::vector<uint8_t>(47, 1));
  auto longer = *rsa_pub.encrypt(std::vector<uint8_t>(49, 1));
  auto garbage = std::vector<uint8_t>(128, 0x3C);

  struct Case {
    const char* name;
    const PrivateKey* key;
    std::vector<uint8_t> input;
    bool short_key_buf;
    HalvoErrorCode code;
    std::string msg;
  };
  const std::string kUniform = "rsa error: decrypt aes key failed";
  const Case cases[] = {
      {"secp_key_buf", &secp, good_secp, true, HalvoErrorCode::InvalidParam,
       "not enough buffer for decrypt aeskey result, except=48, got=32"},
      {"rsa_key_buf", &rsa, good_rsa, true, HalvoErrorCode::InvalidParam,
       "not enough buffer for decrypt aeskey result, except=48, got=32"},
      {"secp_short", &secp, std::vector<uint8_t>(32, 2), false, HalvoErrorCode::InvalidFormat,
       "not enough buffer for secp256k1 private key, except=33, got=32"},
      {"secp_bad_point", &secp, bad_point, false, HalvoErrorCode::InvalidFormat,
       "parse secp256k1 public key error: InvalidPublicKey"},
      {"rsa_short", &rsa, std::vector<uint8_t>(127, 2), false, HalvoErrorCode::InvalidFormat,
       "not enough buffer for RSA private key, except=128, got=127"},
      // Bad padding and a wrong plaintext length read the same to the peer.
      {"rsa_garbage", &rsa, garbage, false, HalvoErrorCode::RsaError, kUniform},
      {"rsa_47_bytes", &rsa, wrong_len, false, HalvoErrorCode::RsaError, kUniform},
      {"rsa_49_bytes", &rsa, longer, false, HalvoErrorCode::RsaError, kUniform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& buf = c.short_key_buf ? short_buf : key_buf;
    auto before = buf;
    auto r = c.key->decrypt_aes_key(c.input, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(buf, before);
  }

  auto ok = secp.decrypt_aes_key(good_secp, key_buf);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->second, 48u);
  EXPECT_TRUE(ok->first.empty());
}

TEST(PrivateKeyTest, Secp256k1CannotDecryptDirectly) {
  log::ScopedCapture cap;
  auto r = test::secp_key().decrypt(std::vector<uint8_t>(64));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_EQ(r.error().msg(), "direct decyrpt with private key of secp256 not support!");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "direct decyrpt"));
  EXPECT_EQ(test::rsa_key(1024).decrypt(std::vector<uint8_t>(128, 1)).error().code(), HalvoErrorCode::RsaError);
}

}  // namespace
}  // namespace tolm_base::crypto
