/*
 * Checks that signing and verifying agree with each other and, for each key kind, with OpenSSL's
 * own verification. Signatures over one fixed message are made with the shared test keys, then
 * verified as they are, or after the time, a signature byte or the data has changed, which must
 * make verification fail. Because the sign time is part of the digest, the helpers that rebuild a
 * signature carry its source, key index and time along explicitly. Later tests cover concurrent
 * use of one key, mismatched keys, the high form of s, a refused key size and the awaitable signer
 * interface.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "crypto/test_support.h"
#include "tolm_base/crypto/async_signer.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using log::LogLevel;
using test::hex;

const std::vector<uint8_t> kData = hex("48656c6c6f2c207369676e6564207061636b61676521");

// Rebuilds the signed bytes independently of the code under test. The shift runs from 56 down to
// 0, so t = 0x0102 appends 00 00 00 00 00 00 01 02.
std::vector<uint8_t> message_of(const std::vector<uint8_t>& data, uint64_t t) {
  std::vector<uint8_t> m = data;
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(t >> (8 * i)));
  return m;
}

// Keeps the signature bytes and replaces only the time, so verification computes another digest
// and has to fail.
Signature with_time(const Signature& s, uint64_t t) { return Signature(s.sign_source(), s.sign_key_index(), t, s.sign()); }

// Flips the lowest bit of byte i and leaves the length and kind alone, so the failure comes from
// the value and not from a size check. The index is unchecked and must lie below the signature
// size, which is 64 for Ecc.
Signature with_byte_flipped(const Signature& s, size_t i) {
  std::vector<uint8_t> b(s.sign().bytes().begin(), s.sign().bytes().end());
  b[i] ^= 0x01;
  return Signature(s.sign_source(), s.sign_key_index(), s.sign_time(), *SignData::create(s.sign().kind(), b));
}

// OpenSSL's own digest-and-verify over data || time, apart from our code.
bool openssl_verifies(const PublicKey& key, const Signature& sig) {
  EVP_PKEY* pkey = nullptr;
  std::vector<uint8_t> der_sig;
  if (key.kind() == PublicKey::Kind::Rsa) {
    // d2i_PublicKey moves the pointer it is given past the bytes it parsed, hence the local p.
    const unsigned char* p = key.key_bytes().data();
    pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.key_bytes().size()));
    der_sig.assign(sig.sign().bytes().begin(), sig.sign().bytes().end());
  } else {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key.key_bytes().data(), key.key_bytes().size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // OpenSSL expects an ECDSA signature as a DER sequence of two integers, while ours is r || s
    // with 32 bytes each, so it is converted here.
    const uint8_t* rs = sig.sign().bytes().data();
    ECDSA_SIG* es = ECDSA_SIG_new();
    // set0 hands both numbers over to es; freeing es frees them too.
    ECDSA_SIG_set0(es, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* out = nullptr;
    // With out null, i2d allocates the buffer itself, so it must be released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(es, &out);
    der_sig.assign(out, out + len);
    OPENSSL_free(out);
    ECDSA_SIG_free(es);
  }
  if (pkey == nullptr) return false;
  // The message is fixed to kData, so this helper can only judge signatures made over kData.
  auto m = message_of(kData, sig.sign_time());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // This call hashes its input itself, so it gets the whole message and not a finished digest.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, der_sig.data(), der_sig.size(), m.data(), m.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

struct KeyCase {
  const char* name;
  const PrivateKey* key;
  SignData::Kind kind;
};

// The pointers refer to function-local statics that live until the program ends, so the cases may
// be copied freely.
std::vector<KeyCase> key_cases() {
  return {{"rsa1024", &test::rsa_key(1024), SignData::Kind::Rsa1024},
          {"rsa2048", &test::rsa_key(2048), SignData::Kind::Rsa2048},
          {"rsa3072", &test::rsa_key(3072), SignData::Kind::Rsa3072},
          {"secp256k1", &test::secp_key(), SignData::Kind::Ecc}};
}

TEST(SigningTest, SignsDataAndTimeForEveryKeyKind) {
  auto source = SignatureSource::object(ObjectLink{ObjectId(), std::nullopt});
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.name);
    auto pub = *c.key->public_key();
    auto s = c.key->sign(kData, source);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->sign().kind(), c.kind);
    EXPECT_EQ(s->sign().bytes().size(), SignData::size_of(c.kind));
    EXPECT_EQ(s->sign_key_index(), 0);
    EXPECT_EQ(s->sign_source(), source);
    EXPECT_GT(s->sign_time(), 11'644'473'600'000'000ull);

    EXPECT_TRUE(pub.verify(kData, *s));
    EXPECT_TRUE(openssl_verifies(pub, *s));
    EXPECT_FALSE(pub.verify(kData, with_time(*s, s->sign_time() + 1)));
    EXPECT_FALSE(pub.verify(kData, with_byte_flipped(*s, 10)));
    auto changed = kData;
    // Turns 0x6c into 0x4c, a single changed bit in the data.
    changed[3] ^= 0x20;
    EXPECT_FALSE(pub.verify(changed, *s));
  }
}

TEST(SigningTest, KeptRsaVerifyContextServesEveryCallAlike) {
  // The key keeps its verify context: failures in between, copies and
  // several threads at once must not change any answer.
  const PrivateKey& key = test::rsa_key(2048);
  const PublicKey pub = *key.public_key();
  const Signature good = *key.sign(kData, SignatureSource());
  const Signature bad = with_byte_flipped(good, 20);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const PublicKey copy = pub;
      // Thread 0 uses the original key and the other two their own copies, taken while the
      // original may already be verifying. That gives 3 x 30 x 2 = 180 calls, with good and bad
      // signatures alternating so that a failure left in a context would show in the next answer.
      const PublicKey& k = t == 0 ? pub : copy;
      for (int i = 0; i < 30; ++i) {
        if (!k.verify(kData, good)) ++wrong;
        if (k.verify(kData, bad)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(pub.verify(kData, good));
}

TEST(SigningTest, WrongKeyOrKindDoesNotVerify) {
  log::ScopedCapture cap;
  auto rsa_sig = *test::rsa_key(1024).sign(kData, SignatureSource());
  auto secp_sig = *test::secp_key().sign(kData, SignatureSource());
  // The RSA-1024 signature has 128 bytes, not 64, so it is refused and logged before any curve
  // arithmetic.
  EXPECT_FALSE(test::secp_key().public_key()->verify(kData, rsa_sig));
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::crypto::public_key", "parse secp256k1 signature error: "));
  EXPECT_FALSE(test::rsa_key(1024).public_key()->verify(kData, secp_sig));
  EXPECT_FALSE(test::rsa_key(2048).public_key()->verify(kData, rsa_sig));
  EXPECT_FALSE(PublicKey().verify(kData, secp_sig));
  // r = 0 is no signature.
  std::vector<uint8_t> zero(64, 0);
  // Parsing the compact form rejects only values that reach the group order, so zeros get through
  // it and are refused by the ECDSA verification itself.
  Signature bad(SignatureSource(), 0, 1, *SignData::create(SignData::Kind::Ecc, zero));
  EXPECT_FALSE(test::secp_key().public_key()->verify(kData, bad));
}

// libsecp256k1 signs with the lower s, so n - s is the high form, which passes only because verify
// normalizes it first.
TEST(SigningTest, HighSFormVerifies) {
  // (r, n - s) is the same ECDSA signature as (r, s).
  auto s = *test::secp_key().sign(kData, SignatureSource());
  const uint8_t* rs = s.sign().bytes().data();
  BIGNUM* n = BN_new();
  BN_hex2bn(&n, "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  BIGNUM* sv = BN_bin2bn(rs + 32, 32, nullptr);
  BN_sub(sv, n, sv);
  std::vector<uint8_t> high(rs, rs + 64);
  // Pads to exactly 32 bytes, so s stays in the fixed second half of r || s.
  BN_bn2binpad(sv, high.data() + 32, 32);
  BN_free(n);
  BN_free(sv);
  Signature h(s.sign_source(), 0, s.sign_time(), *SignData::create(SignData::Kind::Ecc, high));
  EXPECT_TRUE(test::secp_key().public_key()->verify(kData, h));
}

TEST(SigningTest, SignaturesOfDifferentMomentsDiffer) {
  auto a = *test::secp_key().sign(kData, SignatureSource());
  Signature b = a;
  // Two calls in quick succession may read the same time, and the default nonce is deterministic,
  // so equal times would give equal signatures. Signing repeats until the time moves, with a bound
  // so that a stuck clock fails the assertion below instead of hanging.
  for (int i = 0; i < 1000 && b.sign_time() == a.sign_time(); ++i) b = *test::secp_key().sign(kData, SignatureSource());
  ASSERT_NE(a.sign_time(), b.sign_time());
  EXPECT_NE(a.sign(), b.sign());
  auto pub = *test::secp_key().public_key();
  EXPECT_TRUE(pub.verify(kData, a));
  EXPECT_TRUE(pub.verify(kData, b));
}

TEST(SigningTest, UnsupportedRsaSizeIsRefused) {
  log::ScopedCapture cap;
  // A 1536-bit key: neither of the three sizes. Its key file does not load,
  // so nothing can sign with it.
  auto key = PrivateKey::raw_decode(test::rsa_key_file(1536));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().code(), HalvoErrorCode::InvalidFormat);
  // 1536 bits / 8 = 192 bytes.
  EXPECT_EQ(key.error().msg(), "unsupported rsa private key modulus of 192 bytes, except=128, 256 or 384");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::crypto::private_key", "modulus of 192 bytes"));
}

TEST(SignerTest, AwaitedSignAndVerify) {
  auto signer = PrivateKeySigner::from_private_key(test::secp_key());
  ASSERT_TRUE(signer.ok());
  auto verifier = std::make_shared<const PublicKeyVerifier>(signer->public_key());
  SharedVerifier shared(verifier);
  EXPECT_EQ(shared.public_key(), signer->public_key());

  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<HalvoResult<std::pair<bool, bool>>> {
        auto sig = co_await signer::async_sign(*signer, kData, SignatureSource::ref_index(3));
        HALVO_CO_TRY(Signature s, std::move(sig));
        bool direct = co_await signer::async_verify(*verifier, kData, s);
        bool through_shared = co_await signer::async_verify(shared, kData, s);
        // One step back in time changes the digest; if this still verified, the coroutine would
        // end in an error and r.ok() would fail.
        bool tampered = co_await signer::async_verify(shared, kData, with_time(s, s.sign_time() - 1));
        if (tampered) co_return HalvoError(HalvoErrorCode::Failed, "tampered signature verified");
        co_return std::pair<bool, bool>{direct, through_shared};
      },
      boost::asio::use_future);
  // Runs the coroutine to its end on this thread. It must come before done.get(), which would
  // otherwise wait forever, and it keeps the locals captured by reference alive throughout.
  io.run();
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->first);
  EXPECT_TRUE(r->second);
}

}  // namespace
}  // namespace tolm_base::crypto
