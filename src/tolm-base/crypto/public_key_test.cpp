/*
 * Checks how public keys are encoded, decoded, refused and used for encryption. Expected encodings
 * are put together byte by byte, so an error made alike in encoder and decoder still shows. The
 * helpers modulus, tlv and rsa_der build RSAPublicKey DER with chosen sizes and exponents, which
 * allows keys that no generator would produce; real keys from the test support code serve where
 * something must be decrypted or verified. Refusal tests compare code, text and, where it matters,
 * whether an error was logged under the module's target. The last two tests cover the tagged form
 * that holds one key or a threshold set.
 */
#include "tolm_base/crypto/public_key.h"

#include <vector>

#include <gtest/gtest.h>

#include "crypto/test_support.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using log::LogLevel;
using test::cat;
using test::hex;

constexpr std::string_view kTarget = "tolm_base::crypto::public_key";
const char* kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// A modulus-shaped number of len bytes (top bit set, odd). It need not be a
// product of primes for the encoding.
std::vector<uint8_t> modulus(size_t len) {
  // The pattern wraps at 256. For 128 bytes it starts at 0x81 and would end at 0xFA, which the
  // last step turns into the odd 0xFB.
  std::vector<uint8_t> n(len);
  for (size_t i = 0; i < len; ++i) n[i] = static_cast<uint8_t>(i * 7 + 0x81);
  n[0] |= 0x80;
  n[len - 1] |= 1;
  return n;
}

// DER of an INTEGER or SEQUENCE with a computed length, for the refusal cases.
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{tag};
  // DER states lengths below 128 in one byte and longer ones behind a byte that counts the length
  // bytes: 5 becomes 05, 129 becomes 81 81, 257 becomes 82 01 01. Bodies over 65535 bytes do not
  // fit this helper.
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<uint8_t> rsa_der(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  // An INTEGER is signed, so n, whose top bit is set, needs a leading zero byte to stay positive.
  // The exponent gets none; callers must pass bytes that start below 0x80. For 128 bytes of n and
  // exponent 65537 the body is 132 + 5 = 137 bytes, 140 with the header.
  return tlv(0x30, cat({tlv(0x02, cat({{0x00}, n})), tlv(0x02, e)}));
}

PublicKey secp_generator() { return *PublicKey::from_secp256k1(hex(kGenerator)); }

TEST(PublicKeyTest, RsaEncodingsAreExact) {
  // Type code, the RSAPublicKey DER with exponent 65537 written out by hand,
  // then zeros up to the fixed size.
  struct Case {
    size_t modulus_len;
    std::vector<uint8_t> head;  // type code, SEQUENCE header, INTEGER header of n
    size_t zeros;
    size_t total;
  };
  // The first row adds up as 8 bytes of head, 128 of modulus, 5 of exponent and 22 zeros, 163 in
  // total. The head ends with the zero byte that keeps n positive.
  const Case cases[] = {
      {128, hex("00 308189 02818100"), 22, 163},
      {256, hex("01 3082010a 0282010100"), 24, 295},
      {384, hex("02 3082018a 0282018100"), 24, 423},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modulus_len);
    auto n = modulus(c.modulus_len);
    auto expect = cat({c.head, n, hex("0203010001"), std::vector<uint8_t>(c.zeros, 0)});
    ASSERT_EQ(expect.size(), c.total);
    // The body goes in with its zeros, so the parser must stop at the end of the DER, and encoding
    // must put the same zeros back.
    auto key = PublicKey::from_rsa_der(std::vector<uint8_t>(expect.begin() + 1, expect.end()));
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(key->kind(), PublicKey::Kind::Rsa);
    EXPECT_EQ(key->rsa_modulus_len(), c.modulus_len);
    EXPECT_EQ(*codec::raw::measure(*key), c.total);
    EXPECT_EQ(*codec::raw::to_vec(*key), expect);

    auto with_tail = cat({expect, {0xEE, 0xFF}});
    auto d = PublicKey::raw_decode(with_tail);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->first, *key);
    EXPECT_EQ(d->second.size(), 2u);
  }
}

TEST(PublicKeyTest, GeneratedKeysRoundTrip) {
  const std::pair<uint32_t, size_t> cases[] = {{1024, 163}, {2048, 295}, {3072, 423}};
  for (auto [bits, total] : cases) {
    auto pub = test::rsa_key(bits).public_key();
    ASSERT_TRUE(pub.ok());
    auto bytes = codec::raw::to_vec(*pub);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), total);
    EXPECT_EQ(codec::raw::decode<PublicKey>(*bytes)->first, *pub);
  }
  auto secp = test::secp_key().public_key();
  auto bytes = codec::raw::to_vec(*secp);
  EXPECT_EQ(bytes->size(), 34u);
  EXPECT_EQ(codec::raw::decode<PublicKey>(*bytes)->first, *secp);
}

TEST(PublicKeyTest, Secp256k1EncodingIsExact) {
  // Secret 1 gives the generator.
  auto pub = test::secp_key_from_scalar(1).public_key();
  ASSERT_TRUE(pub.ok());
  auto expect = cat({{0x0A}, hex(kGenerator)});
  EXPECT_EQ(*codec::raw::to_vec(*pub), expect);
  EXPECT_EQ(*pub, secp_generator());
  auto d = PublicKey::raw_decode(expect);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, *pub);
  EXPECT_TRUE(d->second.empty());
}

TEST(PublicKeyTest, RepeatedSecp256k1DecodesKeepTheirChecks) {
  // Decodes of a key seen before come from the kept points: they must give
  // the same key, and a key that differs in any byte must be parsed and
  // checked on its own, every time.
  const PrivateKey& priv = test::secp_key();
  const PublicKey pub = *priv.public_key();
  const auto sig = *priv.sign(hex("00ff"), SignatureSource());
  const auto bytes = *codec::raw::to_vec(pub);
  // The first round may parse the point or find it kept from an earlier test; the later rounds
  // repeat the same bytes. Verifying a signature shows that the point itself is right, not just
  // the stored bytes.
  for (int i = 0; i < 3; ++i) {
    auto d = PublicKey::raw_decode(bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->first, pub);
    EXPECT_TRUE(d->first.verify(hex("00ff"), sig));
  }
  // The other point of the same x: a valid key, but not the signer's.
  auto other = bytes;
  // Byte 0 is the type code, so this flips the point's prefix between 0x02 and 0x03. Both keys
  // share a slot in the point table, and a lookup by x alone would return the signer's point here.
  other[1] ^= 0x01;
  for (int i = 0; i < 2; ++i) {
    auto d = PublicKey::raw_decode(other);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->first == pub);
    EXPECT_FALSE(d->first.verify(hex("00ff"), sig));
  }
  // x = 5 lies on no point of the curve; no decode may find it kept.
  auto off_curve = cat({{0x0A, 0x02}, std::vector<uint8_t>(31, 0), {0x05}});
  // The second round would succeed if the first had stored the bytes despite the failed parse.
  for (int i = 0; i < 2; ++i) {
    log::ScopedCapture cap;
    auto d = PublicKey::raw_decode(off_curve);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().msg(), "parse secp256k1 public key error: InvalidPublicKey");
  }
}

TEST(PublicKeyTest, DecodeRefusals) {
  auto der1024 = rsa_der(modulus(128), hex("010001"));
  auto bad_prefix = hex(kGenerator);
  bad_prefix[0] = 0x04;
  auto pad = [](std::vector<uint8_t> v, size_t to) {
    v.resize(to, 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    HalvoErrorCode code;
    std::string msg;  // empty: only the code is fixed
    bool logged;
  };
  // The short cases stop one byte below the fixed size or well before it; rsa2048_short is 294
  // bytes of 0x01, whose first byte doubles as the type code. rsa_not_der has its full 163 bytes,
  // so it passes the size check and fails on 0x55, which is not the SEQUENCE tag 0x30. Code 3 is
  // the first one after the RSA codes.
  const Case cases[] = {
      {"empty", {}, HalvoErrorCode::OutOfLimit, "not enough buffer for decode PublicKey, min bytes=1, got=0", true},
      {"rsa1024_short", cat({{0x00}, pad(der1024, 161)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=163, got=162", true},
      {"rsa2048_short", std::vector<uint8_t>(294, 1), HalvoErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=295, got=294", true},
      {"rsa3072_short", cat({{0x02}, std::vector<uint8_t>(10, 0)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=423, got=11", true},
      {"rsa_not_der", cat({{0x00}, std::vector<uint8_t>(162, 0x55)}), HalvoErrorCode::RsaError, "", false},
      {"secp_short", cat({{0x0A}, std::vector<uint8_t>(32, 2)}), HalvoErrorCode::OutOfLimit,
       "not enough buffer for decode secp256k1 PublicKey, except=34, got=33", true},
      {"secp_bad_prefix", cat({{0x0A}, bad_prefix}),
       HalvoErrorCode::InvalidFormat, "parse secp256k1 public key error: InvalidPublicKey", true},
      {"type_3", {0x03}, HalvoErrorCode::InvalidData, "invalid public key type code 3", false},
      {"type_255", cat({{0xFF}, std::vector<uint8_t>(40, 0)}), HalvoErrorCode::InvalidData,
       "invalid public key type code 255", false},
      // A 1024-bit key under the 2048-bit code would re-encode under another code.
      {"modulus_not_its_code", cat({{0x01}, pad(der1024, 294)}), HalvoErrorCode::InvalidFormat, "", true},
      {"even_exponent", cat({{0x00}, pad(rsa_der(modulus(128), hex("010000")), 162)}),
       HalvoErrorCode::InvalidFormat, "invalid rsa public key exponent", true},
      {"exponent_one", cat({{0x00}, pad(rsa_der(modulus(128), hex("01")), 162)}), HalvoErrorCode::InvalidFormat,
       "invalid rsa public key exponent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto r = PublicKey::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
    // The text after the prefix is left open, so just the start of the message is compared.
    if (c.code == HalvoErrorCode::RsaError) {
      EXPECT_EQ(r.error().msg().rfind("rsa error: ", 0), 0u);
    }
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, ""), c.logged);
  }
}

TEST(PublicKeyTest, MeasureAndEncodeRefusals) {
  log::ScopedCapture cap;
  // A 512-bit modulus parses, because from_rsa_der expects no particular size, but no type code
  // exists for it. The refusal therefore comes from measuring.
  auto small = PublicKey::from_rsa_der(rsa_der(modulus(64), hex("010001")));
  ASSERT_TRUE(small.ok());
  auto m = small->raw_measure(std::nullopt);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), HalvoErrorCode::InvalidParam);
  EXPECT_EQ(m.error().msg(), "invalid rsa public key length! 64");
  EXPECT_EQ(codec::raw::to_vec(*small).error().code(), HalvoErrorCode::InvalidParam);

  auto none = PublicKey::default_none();
  EXPECT_EQ(none.kind(), PublicKey::Kind::Invalid);
  EXPECT_EQ(none.raw_measure(std::nullopt).error().msg(), "invalid publicKey!");
  EXPECT_EQ(none.raw_measure(std::nullopt).error().code(), HalvoErrorCode::InvalidFormat);
  // Larger than the largest encoding of 423 bytes, so the missing key is what makes raw_encode
  // fail.
  std::vector<uint8_t> buf(500);
  EXPECT_FALSE(none.raw_encode(buf, std::nullopt).ok());

  std::vector<uint8_t> b33(33);
  auto e = secp_generator().raw_encode(b33, std::nullopt);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "not enough buffer for encode PublicKey"));

  // An exponent so large that the DER outgrows the 162-byte body.
  std::vector<uint8_t> big_e(40, 0x11);
  big_e.back() = 0x01;
  // The exponent is odd and large enough to pass the checks. The DER comes to 3 + 132 + 42 = 177
  // bytes, more than the body holds.
  auto fat = PublicKey::from_rsa_der(rsa_der(modulus(128), big_e));
  ASSERT_TRUE(fat.ok());
  // Measuring looks at the modulus size alone, so the misfit shows up when encoding.
  EXPECT_EQ(*codec::raw::measure(*fat), 163u);
  EXPECT_EQ(fat->raw_encode(buf, std::nullopt).error().code(), HalvoErrorCode::InvalidParam);
}

TEST(PublicKeyTest, InnerDecodeLogsUnderObjectImpl) {
  log::ScopedCapture cap;
  // A secp256k1 code with 1 of its 33 key bytes; further down, a threshold with no key count
  // behind it. Both fail early, and what matters is the second log target.
  std::vector<uint8_t> bad{0x0A, 0x02};
  EXPECT_FALSE(PublicKey::inner_raw_decode(bad).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl", "PublicKey::inner_raw_decode/public_key error:"));
  std::vector<uint8_t> mn{0x01};
  EXPECT_FALSE(MNPublicKey::inner_raw_decode(mn).ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl",
                            "MNPublicKey::inner_raw_decode/mn_public_key error:"));
}

TEST(PublicKeyTest, RsaEncryptLimits) {
  log::ScopedCapture cap;
  auto pub = *test::rsa_key(1024).public_key();
  // One byte over the limit of 128 - 11 = 117; the full 117 bytes are encrypted and opened again
  // below.
  auto too_long = pub.encrypt(std::vector<uint8_t>(118, 7));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_EQ(too_long.error().msg(), "encrypt data is too long! data len=118, max len=117");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "encrypt data is too long!"));

  std::vector<uint8_t> data(117, 9);
  auto ct = pub.encrypt(data);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(ct->size(), 128u);
  EXPECT_EQ(*test::rsa_key(1024).decrypt(*ct), data);
  // PKCS#1 v1.5 padding is random: the same data encrypts differently.
  EXPECT_NE(*pub.encrypt(data), *ct);

  std::vector<uint8_t> buf(100);
  // The ciphertext is as long as the modulus even for 10 bytes of data, so 100 bytes cannot hold
  // it.
  auto to_buf = pub.encrypt_to_buf(std::vector<uint8_t>(10), buf);
  ASSERT_FALSE(to_buf.ok());
  EXPECT_EQ(to_buf.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(to_buf.error().msg(), "not enough buffer for public key encrypt buf: 100 < 128");
  std::vector<uint8_t> big(130);
  // The result is the number of bytes written, not the size of the buffer.
  EXPECT_EQ(*pub.encrypt_to_buf(std::vector<uint8_t>(10), big), 128u);
}

TEST(PublicKeyTest, OnlyRsaEncryptsDirectly) {
  log::ScopedCapture cap;
  auto secp = secp_generator().encrypt(std::vector<uint8_t>(4));
  ASSERT_FALSE(secp.ok());
  EXPECT_EQ(secp.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "not support"));
  EXPECT_FALSE(PublicKey().encrypt(std::vector<uint8_t>(4)).ok());
  EXPECT_FALSE(PublicKey().gen_aeskey_and_encrypt().ok());
}

TEST(PublicKeyTest, FreshAesKeyOpensWithThePrivateKey) {
  struct Case {
    const PrivateKey* key;
    size_t encrypted_len;
  };
  // For secp256k1 the second value is a compressed one-time public key of 33 bytes; for RSA it is
  // a ciphertext of the modulus size.
  const Case cases[] = {
      {&test::secp_key(), 33},
      {&test::rsa_key(1024), 128},
      {&test::rsa_key(3072), 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encrypted_len);
    auto pub = c.key->public_key();
    auto made = pub->gen_aeskey_and_encrypt();
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(made->second.size(), c.encrypted_len);
    // Seven bytes of further data follow: decrypt_aes_key has to find the end of the encrypted key
    // by itself and return the rest.
    auto input = cat({made->second, hex("01020304050607")});
    auto opened = c.key->decrypt_aes_key(input);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->first, made->first);
    EXPECT_EQ(opened->second.size(), 7u);
  }
}

TEST(ObjectPublicKeyTest, Forms) {
  auto g = secp_generator();
  auto g_bytes = cat({{0x0A}, hex(kGenerator)});
  ObjectPublicKey single(g);
  EXPECT_EQ(*codec::raw::measure(single), 35u);
  EXPECT_EQ(*codec::raw::to_vec(single), cat({{0x00}, g_bytes}));

  ObjectPublicKey mn(MNPublicKey{2, {g, g}});
  // Flag, threshold, USize count 2, two keys.
  auto expect = cat({{0x01, 0x02, 0x02}, g_bytes, g_bytes});
  // Flag and threshold take 2 bytes, the count 1, and the two keys 34 each, 71 in total.
  EXPECT_EQ(*codec::raw::measure(mn), 2u + 1 + 68);
  EXPECT_EQ(*codec::raw::to_vec(mn), expect);
  auto d = ObjectPublicKey::raw_decode(expect);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, mn);
  EXPECT_TRUE(d->second.empty());

  // Enough for the key alone, one byte short once the flag is counted.
  std::vector<uint8_t> short_buf(34);
  EXPECT_EQ(single.raw_encode(short_buf, std::nullopt).error().msg(),
            "[raw_encode] not enough buffer for publick_key_value");
}

TEST(ObjectPublicKeyTest, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    HalvoErrorCode code;
    const char* msg;
  };
  // Errors from the nested decoders must come through unchanged. In mn_bad_key the bytes are flag
  // 1, threshold 2, count 1 and then a key with the unknown code 3, so the message is that of
  // PublicKey::raw_decode.
  const Case cases[] = {
      {"empty", {}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"flag_2", {0x02, 0x0A}, HalvoErrorCode::InvalidData, "public key type invalid"},
      {"mn_empty", {0x01}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"mn_threshold_only", {0x01, 0x02}, HalvoErrorCode::OutOfLimit, "not enough buffer for vec"},
      {"mn_bad_key", {0x01, 0x02, 0x01, 0x03}, HalvoErrorCode::InvalidData, "invalid public key type code 3"},
      {"single_empty", {0x00}, HalvoErrorCode::OutOfLimit, "not enough buffer for decode PublicKey, min bytes=1, got=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ObjectPublicKey::raw_decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
}

}  // namespace
}  // namespace tolm_base::crypto
