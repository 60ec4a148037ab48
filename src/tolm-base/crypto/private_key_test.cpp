/*
 * Feeds byte strings to PrivateKey::raw_decode and ciphertexts to decrypt and decrypt_aes_key,
 * then checks results, error codes, message texts and log records. Input for raw_decode starts
 * with a type code: 0x05 is followed by a 32-byte secp256k1 scalar, 0x00 by a two-byte big-endian
 * length and an RSAPrivateKey DER. Refusals stand in tables of named cases, run in loops that
 * trace the name and look at the captured log. Working keys come from the test support functions,
 * while the broken RSA keys are made here, by hand or through OpenSSL.
 */
#include "tolm_base/crypto/private_key.h"

#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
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
  // Type code, the scalar 1 as 32 big-endian bytes, then one byte that belongs to no key: 34 bytes
  // go in, 33 are used, and 1 must be handed back.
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
  // The two scalar cases sit just outside the valid range of 1 to order - 1: zero and the group
  // order itself. In rsa_short the length 0x0010 promises 16 bytes and 15 follow. In rsa_not_der
  // the 16 bytes are present, but 0x30 0x30 announces a SEQUENCE of 48 bytes with 14 left, so the
  // DER parser fails.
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
    // The empty search text matches whatever was logged as an error under the target. In this
    // table just the two scalar refusals are logged; short input and unknown type codes fail
    // silently.
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, ""), c.logged);
  }
}

// A key file whose RSAPrivateKey is the key of `bits` with d raised by two:
// it parses, but d no longer inverts e.
std::vector<uint8_t> key_file_with_bad_d(uint32_t bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // Null entries make EVP_PKEY_get_bn_param allocate the numbers, so they belong to this function
  // and are freed at its end.
  BIGNUM* bn[8] = {};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(EVP_PKEY_get_bn_param(k, names[i], &bn[i]), 1);
  // Index 2 is d. Where e*d was 1 modulo lambda(n), the product is now 1 + 2e, so decryption no
  // longer undoes encryption, though the numbers still encode and parse.
  BN_add_word(bn[2], 2);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i]);
  // The builder refers to the pushed numbers until this call, so they must stay alive and
  // unchanged up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* bad = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params), 1);
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(bad, &der);
  // Wraps the DER in the form raw_decode reads: type code 0, then the length in two big-endian
  // bytes. A DER of 608 bytes would get 0x02 0x60.
  std::vector<uint8_t> out{0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(bad);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : bn) BN_free(b);
  EVP_PKEY_free(k);
  return out;
}

// Keys the DER parser reads but that cannot work, or that come in another
// form than their one DER encoding.
TEST(PrivateKeyTest, RsaKeysThatCannotWorkAreRefused) {
  // RSAPrivateKey {0, n = 3233, e, d, p = 61, q = 53, dp, dq, qinv = 38}, by
  // hand: 12-bit keys of the textbook primes.
  const auto e1 = hex("00001e 301c 020100 02020ca1 020101 020101 02013d 020135 020101 020101 020126");
  // Exponent 2 is even. Like e1 this key has a two-byte modulus, yet the exponent message is the
  // expected one, so the decoder has to judge the exponent before the modulus size.
  const auto e2 = hex("00001e 301c 020100 02020ca1 020102 020101 02013d 020135 020101 020101 020126");
  // A consistent key: 17 * 2753 = 46801 = 60 * 780 + 1, where 780 is the least common multiple of
  // 60 and 52. That leaves its size as the reason for the refusal.
  const auto e17 = hex("00001f 301d 020100 02020ca1 020111 02020ac1 02013d 020135 020135 020131 020126");
  auto good = test::rsa_key_file(1024);
  // The same DER with one byte more inside the stated length.
  auto trailing = good;
  trailing.push_back(0x00);
  // Adds one across both length bytes so that a carry is kept, as from 0x02ff to 0x0300. The
  // SEQUENCE header inside still states the old length.
  const size_t l = (size_t{trailing[1]} << 8 | trailing[2]) + 1;
  trailing[1] = static_cast<uint8_t>(l >> 8);
  trailing[2] = static_cast<uint8_t>(l);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* msg;
  };
  const Case cases[] = {
      {"exponent_1", e1, "invalid rsa private key exponent"},
      {"exponent_2", e2, "invalid rsa private key exponent"},
      {"12_bit", e17, "unsupported rsa private key modulus of 2 bytes, except=128, 256 or 384"},
      {"d_does_not_invert_e", key_file_with_bad_d(1024), "inconsistent rsa private key: "},
      {"byte_after_der", trailing, "rsa private key der is not in its canonical form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto r = PrivateKey::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << r.error().to_string();
    EXPECT_EQ(r.error().msg().rfind(c.msg, 0), 0u) << r.error().msg();
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.msg));
  }
  EXPECT_TRUE(PrivateKey::raw_decode(good).ok());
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
  // Both ciphertexts are properly padded; their plaintexts miss the 48 bytes of an AES key by one,
  // on either side.
  auto wrong_len = *rsa_pub.encrypt(std::vector<uint8_t>(47, 1));
  auto longer = *rsa_pub.encrypt(std::vector<uint8_t>(49, 1));
  // As long as the modulus and, with its top bit clear, smaller than it, so neither the length nor
  // the range of the input explains the failure.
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
    // The copy shows afterwards that a refused call left the caller's buffer as it was.
    auto before = buf;
    cap->clear();
    auto r = c.key->decrypt_aes_key(c.input, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(buf, before);
    // A sender's bytes fail quietly; only a caller's short buffer is logged.
    EXPECT_EQ(cap->entries().empty(), !c.short_key_buf);
  }

  // The input that failed with the short buffer opens when there is room for 48 bytes. The second
  // value counts the key bytes written; the first is the unread input, empty because the 33 bytes
  // are used up.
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
  // An RSA key accepts the same call: 128 bytes match its modulus, and the failure comes from the
  // decryption, hence RsaError.
  EXPECT_EQ(test::rsa_key(1024).decrypt(std::vector<uint8_t>(128, 1)).error().code(), HalvoErrorCode::RsaError);
}

}  // namespace
}  // namespace tolm_base::crypto
