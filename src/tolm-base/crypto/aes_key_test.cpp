/*
 * Checks AES-256-CBC encryption, decryption, padding, hashing, raw encoding and equality of a
 * 48-byte key (32 bytes of AES key, then a 16-byte IV) against fixed vectors and against itself.
 * Much of it guards the cipher contexts that a key object keeps between calls. Those contexts are
 * shared by copies, handed on by moves and dropped when the bytes are opened for writing, yet the
 * output must stay that of a newly keyed context. A test therefore has to choose between reusing
 * one key object, which meets used contexts, and building a new one from bytes, which does not.
 * Refusals are checked by error code, and in places by exact message and log record.
 */
#include "tolm_base/crypto/aes_key.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/test_support.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto {
namespace {

using test::hex;
using log::LogLevel;

// Must equal the target that the key code logs under, since the log captures below are searched by
// it.
constexpr std::string_view kTarget = "tolm_base::crypto::aes";

// NIST SP 800-38A F.2.5 key and IV.
AesKey nist_key() {
  // Each call builds a separate key object with no contexts yet, so calls on nist_key() share none
  // through the key itself.
  return *AesKey::from_slice(hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f"
                                 "000102030405060708090a0b0c0d0e0f"));
}

// Bytes 00 to 2f in order, so a shifted or reordered byte shows in the hash and raw-form tests.
AesKey counting_key() {
  std::vector<uint8_t> b(48);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return *AesKey::from_slice(b);
}

// Both plain and cipher are hex text. The cipher includes the padding block, so its byte length is
// also the length encrypt must return.
struct KnownAnswer {
  const char* name;
  const char* plain;
  const char* cipher;
};

// The 64-byte plaintext is F.2.5's; its ciphertext is F.2.5's four blocks
// followed by the encrypted padding block. All ciphertexts come from
// `openssl enc -aes-256-cbc` with the same key and IV.
const KnownAnswer kKnownAnswers[] = {
    {"empty", "", "7e9248e5d829ca7593f0c549db2f5b8c"},
    {"abc", "616263", "83286afe49594ce405a251bdb203750f"},
    {"sp800_38a",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
     "3f461796d6b0d6b2e0c2a72b4d80e644"},
};

TEST(AesKeyTest, MatchesKnownAnswersBothWays) {
  for (const auto& c : kKnownAnswers) {
    SCOPED_TRACE(c.name);
    auto plain = hex(c.plain);
    auto expect = hex(c.cipher);
    // Encrypt pads inside the output, so the output needs the padded size: 3 bytes take 16, and 64
    // take 80.
    std::vector<uint8_t> buf(AesKey::padded_len(plain.size()));
    auto n = nist_key().encrypt(plain, buf, plain.size());
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    EXPECT_EQ(*n, expect.size());
    EXPECT_EQ(buf, expect);
    auto m = nist_key().inplace_decrypt(buf, buf.size());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    // Decryption only returns the length without padding and leaves the buffer's size alone, so
    // the padding is cut off here before comparing.
    buf.resize(*m);
    EXPECT_EQ(buf, plain);
  }
}

TEST(AesKeyTest, PaddedLength) {
  // Padding is at least one byte, so a length already on a block boundary gains a whole block: 16
  // gives 32, while 1400 (87 blocks and 8 bytes) gives 1408.
  const std::pair<size_t, size_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1400, 1408}};
  for (auto [len, padded] : cases) EXPECT_EQ(AesKey::padded_len(len), padded) << len;
}

TEST(AesKeyTest, EncryptNeedsRoomForPadding) {
  log::ScopedCapture cap;
  // Sixteen bytes of data need 32 with padding, so 31 is the largest size that must still be
  // refused.
  std::vector<uint8_t> small(31, 0xAB);
  auto before = small;
  auto r = nist_key().inplace_encrypt(small, 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "AesKey::inplace_encrypt error, inout=31, in_len=16, PadError");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "inout=31, in_len=16"));
  // The room check comes before the padding is written, so a refused call leaves the caller's
  // bytes as they were.
  EXPECT_EQ(small, before);

  std::vector<uint8_t> buf(32, 0x42);
  auto n = nist_key().inplace_encrypt(buf, 16);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 32u);
  auto m = nist_key().inplace_decrypt(buf, 32);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 16u);
  // The padding stays in the buffer after decryption: sixteen bytes of value 16, past the returned
  // length.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.end()), std::vector<uint8_t>(16, 0x10));
}

TEST(AesKeyTest, DataLengthBeyondBufferIsRefused) {
  std::vector<uint8_t> buf(32);
  EXPECT_EQ(nist_key().inplace_encrypt(buf, 33).error().code(), HalvoErrorCode::OutOfLimit);
  // 48 is a multiple of the block size, so it is the bound against the 32-byte buffer that refuses
  // it, not the block check.
  EXPECT_EQ(nist_key().inplace_decrypt(buf, 48).error().code(), HalvoErrorCode::OutOfLimit);
  std::vector<uint8_t> in(4);
  // The output has room for 5 bytes here; only the 4-byte input is too short.
  EXPECT_EQ(nist_key().encrypt(in, buf, 5).error().code(), HalvoErrorCode::OutOfLimit);
}

TEST(AesKeyTest, DecryptRefusesBadInput) {
  // A block whose plaintext ends in 0x00, and one ending in 0x02 0x03.
  std::vector<uint8_t> zero_pad(16, 0);
  std::vector<uint8_t> mixed_pad(16, 0);
  mixed_pad[14] = 2;
  // The last byte claims three bytes of padding, but the one before it is 2, so the check stops at
  // the second byte. In zero_pad the claimed length 0 is already below the minimum of 1.
  mixed_pad[15] = 3;
  auto encrypt_raw = [](std::vector<uint8_t> plain) {
    // Encrypt 16 bytes and drop the padding block: CBC's first block does
    // not depend on what follows.
    std::vector<uint8_t> buf = plain;
    // Room for the padding block that encryption appends; without it the call would be refused
    // with PadError.
    buf.resize(32);
    EXPECT_TRUE(nist_key().inplace_encrypt(buf, 16).ok());
    buf.resize(16);
    return buf;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* fault;
  };
  // Empty input passes the block-multiple check, as 0 % 16 is 0, and is refused by a later check
  // of its own, hence UnpadError and not InvalidLength.
  const Case cases[] = {
      {"empty", {}, "UnpadError"},
      {"seventeen", std::vector<uint8_t>(17), "InvalidLength"},
      {"zero_pad", encrypt_raw(zero_pad), "UnpadError"},
      {"mixed_pad", encrypt_raw(mixed_pad), "UnpadError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = c.data;
    auto r = nist_key().inplace_decrypt(buf, buf.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}",
                                           c.data.size(), c.data.size(), c.fault));
  }
}

TEST(AesKeyTest, PaddingLongerThanABlockIsAccepted) {
  // Two blocks of plaintext that are all 0x20: a 32-byte padding.
  std::vector<uint8_t> buf(48, 0x20);
  // Encrypting 32 bytes fills all 48. Cutting back to 32 makes the last decrypted byte 0x20, which
  // claims 32 bytes: exactly the data length, the most the unpadding allows.
  ASSERT_TRUE(nist_key().inplace_encrypt(buf, 32).ok());
  buf.resize(32);
  auto r = nist_key().inplace_decrypt(buf, 32);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

TEST(AesKeyTest, CachedContextsGiveFreshOutput) {
  // More keys than a thread keeps, and keys that share the AES key but not
  // the IV: every call must start from its own key and IV.
  std::vector<AesKey> keys;
  for (uint8_t i = 0; i < 7; ++i) {
    std::vector<uint8_t> b(48, i);
    keys.push_back(*AesKey::from_slice(b));
  }
  const AesKey nist = nist_key();
  std::vector<uint8_t> b2(nist.as_slice().begin(), nist.as_slice().end());
  // Byte 40 lies in the IV, which starts at 32, so this key differs from the NIST one in its IV
  // alone.
  b2[40] ^= 1;
  keys.push_back(*AesKey::from_slice(b2));
  keys.push_back(nist_key());

  auto run = [&] {
    std::vector<std::vector<uint8_t>> outs;
    for (const auto& k : keys) {
      std::vector<uint8_t> buf(48, 0x5A);
      EXPECT_TRUE(k.inplace_encrypt(buf, 40).ok());
      outs.push_back(buf);
    }
    return outs;
  };
  auto first = run();
  // The keys live on in the vector, so this run meets the contexts the first one used, whose chain
  // now stands at the last ciphertext block instead of the IV.
  auto second = run();
  EXPECT_EQ(first, second);
  // Entries 7 and 8 are the two keys with equal AES bytes; equal output would mean that one was
  // chained from the other's IV.
  EXPECT_NE(first[7], first[8]);
  auto abc = hex("616263");
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(nist_key().encrypt(abc, buf, 3).ok());
  EXPECT_EQ(buf, hex("83286afe49594ce405a251bdb203750f"));
}

// What a context made for this one call gives.
std::vector<uint8_t> fresh_encrypt(const AesKey& key, std::vector<uint8_t> buf, size_t len) {
  // The key is rebuilt from its bytes because a copy would share the original's contexts, and the
  // comparison would then prove nothing.
  std::vector<uint8_t> bytes(key.as_slice().begin(), key.as_slice().end());
  AesKey fresh = *AesKey::from_slice(bytes);
  EXPECT_EQ(*fresh.inplace_encrypt(buf, len), buf.size());
  return buf;
}

TEST(AesKeyTest, KeptContextsGiveTheOutputOfAFreshOne) {
  // One key object through a run of sizes in both directions, its copies in
  // between, and its bytes changed through the span after use: each call must
  // give what a context made for it alone gives.
  AesKey key = nist_key();
  const size_t sizes[] = {0, 1, 15, 16, 17, 64, 100, 1400, 3, 4096};
  for (int round = 0; round < 2; ++round) {
    for (size_t len : sizes) {
      std::vector<uint8_t> plain(AesKey::padded_len(len));
      // Mixing in the length gives each size its own data. Bytes from len onward are overwritten
      // by the padding.
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + len);
      const auto expect = fresh_encrypt(key, plain, len);
      auto buf = plain;
      ASSERT_EQ(*key.inplace_encrypt(buf, len), buf.size());
      EXPECT_EQ(buf, expect) << len;
      // The encryption above has already given key its box, so the copy shares it. The decrypting
      // context thus carries its chain from one size to the next, although each copy is
      // short-lived.
      AesKey copy = key;
      auto back = buf;
      ASSERT_EQ(*copy.inplace_decrypt(back, back.size()), len);
      EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(len), plain.begin())) << len;
      // A second encryption of the same plaintext through the shared context, whose chain the
      // first one moved on, must still start from the IV.
      auto again = plain;
      ASSERT_TRUE(copy.inplace_encrypt(again, len).ok());
      EXPECT_EQ(again, expect) << len;
    }
    // Asking for the writable span drops the key's box, so round 1 has to key new contexts from
    // the changed bytes. One flip falls in the AES key, the other in the IV.
    auto span = key.as_mut_slice();
    span[round] ^= 0x5A;
    span[40] ^= 0x01;
  }
  std::vector<uint8_t> abc = hex("616263");
  abc.resize(16);
  AesKey moved = nist_key();
  ASSERT_TRUE(moved.inplace_encrypt(abc, 3).ok());
  AesKey target;
  // Move assignment hands over the box with its used context, so the known answer below also
  // covers a chain that was advanced under another object.
  target = std::move(moved);
  abc = hex("616263");
  abc.resize(16);
  ASSERT_TRUE(target.inplace_encrypt(abc, 3).ok());
  EXPECT_EQ(abc, hex("83286afe49594ce405a251bdb203750f"));
}

// Each direction of the shared box admits one thread at a time; a thread that finds it busy falls
// back to contexts of its own. Both routes must give the same bytes, whichever way the threads
// happen to meet.
TEST(AesKeyTest, OneKeyOnManyThreadsAtOnce) {
  const AesKey key = nist_key();
  const auto expect = hex("83286afe49594ce405a251bdb203750f");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> buf = hex("616263");
        buf.resize(16);
        if (!key.inplace_encrypt(buf, 3).ok() || buf != expect) ++wrong;
        if (!key.inplace_decrypt(buf, 16).ok() || buf[0] != 0x61) ++wrong;
      }
    });
  }
  // The threads use key, expect and wrong by reference, so they must end before those go out of
  // scope, and before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AesKeyTest, MixHash) {
  // SHA-256 of bytes 00..2f, then the salt little-endian; computed apart.
  struct Case {
    std::optional<uint64_t> salt;
    const char* expect;
  };
  // No salt hashes the 48 key bytes alone, while salt 0 appends eight zero bytes, so the two
  // differ. The last salt has eight distinct bytes and is hashed as 08 07 down to 01, which would
  // expose a wrong byte order.
  const Case cases[] = {
      {std::nullopt, "4dbdc2b2b62cb007"},
      {0, "73c42f3a66924913"},
      {1, "1ac0a26da46554ab"},
      {0x0102030405060708, "1ca65667fd815e3b"},
  };
  for (const auto& c : cases) {
    KeyMixHash h = counting_key().mix_hash(c.salt);
    EXPECT_EQ(h.to_string(), c.expect);
    EXPECT_EQ(h.bytes[0] & 0x80, 0);
  }
  // The top bit is cleared, not only absent by chance.
  EXPECT_EQ(nist_key().mix_hash().bytes[0] & 0x80, 0);
}

TEST(AesKeyTest, MixHashText) {
  // Bytes below 0x10 show that each one keeps its leading zero, giving 16 digits.
  KeyMixHash h{{1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(h.to_string(), "0102030405060708");
  EXPECT_EQ(fmt::format("{}", h), "0102030405060708");
}

TEST(AesKeyTest, RawForms) {
  // Two bytes more than a key takes, so that decoding must hand back a rest of 2.
  std::vector<uint8_t> in(50);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  auto d = codec::raw::decode<AesKey>(in);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, counting_key());
  EXPECT_EQ(d->second.size(), 2u);
  auto v = codec::raw::to_vec(counting_key());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, std::vector<uint8_t>(in.begin(), in.begin() + 48));

  auto h = codec::raw::decode<KeyMixHash>(hex("0102030405060708ff"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->first.to_string(), "0102030405060708");
  EXPECT_EQ(h->second.size(), 1u);
  EXPECT_EQ(*codec::raw::raw_bytes<KeyMixHash>(), 8u);
}

TEST(AesKeyTest, RawFormsRefuseShortBuffers) {
  // The capture has to stand before the cases are built, because the error is logged at the moment
  // it is made.
  log::ScopedCapture cap;
  // Each buffer is one byte short of what its type needs, 48 and 8.
  std::vector<uint8_t> b47(47), b7(7);
  struct Case {
    HalvoError error;
    const char* msg;
  };
  const Case cases[] = {
      {AesKey().raw_encode(b47, std::nullopt).error(), "not enough buffer for encode AesKey, except=48, got=47"},
      {AesKey::raw_decode(b47).error(), "not enough buffer for decode AesKey, except=48, got=47"},
      {KeyMixHash().raw_encode(b7, std::nullopt).error(), "not enough buffer for encode KeyMixHash, except=8, got=7"},
      {KeyMixHash::raw_decode(b7).error(), "not enough buffer for decode KeyMixHash, except=8, got=7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(c.error.msg(), c.msg);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, c.msg));
  }
}

TEST(AesKeyTest, RandomKeysDiffer) {
  auto a = AesKey::random();
  auto b = AesKey::random();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(*a == *b);
  // Guards against a key handed back as it was default-constructed, without random bytes filled
  // in.
  EXPECT_FALSE(*a == AesKey());
}

// Equality covers key and IV, every byte of each; copies and moved-to keys
// stay equal to their original.
TEST(AesKeyTest, EqualityLooksAtEveryByte) {
  std::array<uint8_t, AesKey::kLen> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const AesKey base(bytes);
  // Comparison goes eight bytes at a time, so these offsets take both ends of the first word, the
  // start of the second, both sides of the key and IV border at 32, and the very last byte.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{31}, size_t{32}, size_t{47}}) {
    auto other = bytes;
    other[at] ^= 0x01;
    EXPECT_FALSE(base == AesKey(other)) << at;
  }
  AesKey copy = base;
  EXPECT_TRUE(copy == base);
  // The copy keys its contexts; the moved-to key takes them along and still
  // gives a fresh key's output.
  std::vector<uint8_t> first(32, 0x11), again(32, 0x11), fresh(32, 0x11);
  ASSERT_TRUE(copy.inplace_encrypt(first, 16).ok());
  AesKey moved = std::move(copy);
  EXPECT_TRUE(moved == base);
  ASSERT_TRUE(moved.inplace_encrypt(again, 16).ok());
  // Built from the bytes, this key has no box to inherit and so gives the reference output for the
  // other two buffers.
  ASSERT_TRUE(AesKey(bytes).inplace_encrypt(fresh, 16).ok());
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(first, fresh);
}

}  // namespace
}  // namespace tolm_base::crypto
