// Opening a box's area gives what the key's own decryption gives: the same
// plaintext and length, and on a refusal the same error, log line and bytes.
#include "protocol/area_cipher.h"

#include <openssl/evp.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::protocol {
namespace {

using tolm_base::crypto::AesKey;

// AES-256-CBC of whole blocks with no padding added, as OpenSSL alone gives
// it: cipher text whose padding reads however the plain bytes say.
std::vector<uint8_t> raw_cbc(const AesKey& key, const std::vector<uint8_t>& plain) {
  const auto k = key.as_slice();
  std::vector<uint8_t> out(plain.size());
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), k.data() + 32), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(static_cast<size_t>(n), plain.size());
  return out;
}

std::vector<uint8_t> sealed(const AesKey& key, size_t len, uint8_t seed) {
  std::vector<uint8_t> buf(AesKey::padded_len(len));
  for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(seed + i * 7);
  auto n = key.inplace_encrypt(buf, len);
  EXPECT_TRUE(n.ok());
  return buf;
}

// Opens `bytes` (data_len of them, in a buffer of `room`) both ways and
// holds the two outcomes equal.
void expect_as_the_key(const AesKey& key, const std::vector<uint8_t>& bytes, size_t data_len, size_t room,
                       const std::string& what) {
  SCOPED_TRACE(what);
  std::vector<uint8_t> theirs(room, 0xEE);
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), room), theirs.begin());
  std::vector<uint8_t> ours = theirs;
  tolm_base::log::ScopedCapture their_log;
  auto want = key.inplace_decrypt(theirs, data_len);
  const bool they_logged = their_log->contains(tolm_base::log::LogLevel::Error, "tolm_base::crypto::aes",
                                               "AesKey::inplace_decrypt error");
  tolm_base::log::ScopedCapture our_log;
  auto got = area_cipher::open(key, ours, data_len);
  ASSERT_EQ(got.ok(), want.ok());
  if (want.ok()) {
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(std::vector<uint8_t>(ours.begin(), ours.begin() + *got),
              std::vector<uint8_t>(theirs.begin(), theirs.begin() + *want));
    return;
  }
  EXPECT_EQ(got.error().code(), want.error().code());
  EXPECT_EQ(got.error().msg(), want.error().msg());
  EXPECT_EQ(our_log->contains(tolm_base::log::LogLevel::Error, "tolm_base::crypto::aes",
                              "AesKey::inplace_decrypt error"),
            they_logged);
  // What a refused open leaves behind is what the key's leaves.
  EXPECT_EQ(ours, theirs);
}

TEST(AreaCipherTest, OpensEveryLengthAsTheKeyDoes) {
  const AesKey k1 = test::counting_pair(3).enc_key;
  const AesKey k2 = test::counting_pair(90).enc_key;
  // Keys in turn, so the thread's kept schedule is changed and found again.
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 100, 1023, 1024, 1400, 1407, 4096, 30000};
  for (size_t len : lengths) {
    for (const AesKey* key : {&k1, &k2, &k1}) {
      const auto bytes = sealed(*key, len, static_cast<uint8_t>(len));
      expect_as_the_key(*key, bytes, bytes.size(), bytes.size(), "plain length " + std::to_string(len));
      // In a larger buffer, as a datagram's area lies in its slot.
      expect_as_the_key(*key, bytes, bytes.size(), bytes.size() + 100, "in room, length " + std::to_string(len));
    }
  }
}

TEST(AreaCipherTest, RefusesWhatTheKeyRefusesInItsWords) {
  const AesKey key = test::counting_pair(17).enc_key;
  const auto good = sealed(key, 50, 1);  // 64 bytes
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    size_t data_len;
    size_t room;
  };
  std::vector<Case> cases = {
      {"not whole blocks", good, 63, 64},
      {"nothing", good, 0, 64},
      {"longer than the buffer", good, 64, 48},
  };
  // Plain text of len bytes whose last n read n (the last always does),
  // one of them spoilt when `broken` is set.
  auto padded_as = [&](size_t len, size_t n, size_t broken = 0) {
    std::vector<uint8_t> plain(len, 0x41);
    for (size_t i = 0; i < n && i < len; ++i) plain[len - 1 - i] = static_cast<uint8_t>(n);
    plain[len - 1] = static_cast<uint8_t>(n);
    if (broken > 0) plain[len - 1 - broken] ^= 0x80;
    return raw_cbc(key, plain);
  };
  cases.push_back({"padding of 0", padded_as(32, 0), 32, 32});
  cases.push_back({"padding of 5, a byte wrong", padded_as(32, 5, 3), 32, 32});
  cases.push_back({"padding of 17, its first byte wrong", padded_as(48, 17, 16), 48, 48});
  cases.push_back({"padding past the start", padded_as(32, 40), 32, 32});
  // The key takes any padding up to the whole length that reads right.
  cases.push_back({"padding of 17", padded_as(48, 17), 48, 48});
  cases.push_back({"padding of 32", padded_as(48, 32), 48, 48});
  cases.push_back({"padding of the whole", padded_as(32, 32), 32, 32});
  // Cipher text spoilt in its last block, and in its first.
  auto spoilt_last = good;
  spoilt_last.back() ^= 0x5A;
  cases.push_back({"last block spoilt", spoilt_last, 64, 64});
  auto spoilt_first = good;
  spoilt_first[3] ^= 0x01;
  cases.push_back({"first block spoilt", spoilt_first, 64, 64});
  for (const auto& c : cases) expect_as_the_key(key, c.bytes, c.data_len, c.room, c.what);
}

// Each thread keeps its own schedule: threads opening under different keys
// at once each get their own plain text.
TEST(AreaCipherTest, ThreadsOpenUnderTheirOwnKeys) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const AesKey mine = test::counting_pair(static_cast<uint8_t>(20 + t * 50)).enc_key;
      const AesKey shared = test::counting_pair(1).enc_key;
      for (int r = 0; r < kRounds; ++r) {
        const AesKey& key = r % 3 == 0 ? shared : mine;
        const size_t len = 100 + static_cast<size_t>(r);
        auto bytes = sealed(key, len, static_cast<uint8_t>(t));
        auto n = area_cipher::open(key, bytes, bytes.size());
        bool ok = n.ok() && *n == len;
        for (size_t i = 0; ok && i < len; ++i) ok = bytes[i] == static_cast<uint8_t>(t + i * 7);
        if (!ok) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace tolm_yro::protocol
