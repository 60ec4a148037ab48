/*
 * Checks siphash against a published SipHash-2-4 value and against a hand-written reference. The
 * reference is held to the same published value first, so its later agreement with siphash at 1-3
 * rounds, for which no fixed value is listed, carries weight.
 */
#include "local_chunk_cache/weighted.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace chunk_cache::local_chunk_cache {
namespace {

// A plain transcription of the SipHash round function, to check the library
// call's parameters and byte order against.
uint64_t reference_siphash(const uint8_t key[16], const uint8_t* m, size_t n, int c, int d) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto le64 = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  uint64_t k0 = le64(key), k1 = le64(key + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Whole 8-byte words are absorbed first and the rest goes into the final word: n = 15 gives full
  // = 8 and a tail of 7 bytes.
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t w = le64(m + i);
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  uint8_t last[8] = {};
  std::memcpy(last, m + full, n % 8);
  // The tail has at most 7 bytes, so the top byte is free for the length. This word is absorbed
  // even when the tail is empty: n = 8 gives 8 << 56.
  uint64_t w = le64(last) | (static_cast<uint64_t>(n & 0xff) << 56);
  v3 ^= w;
  for (int r = 0; r < c; ++r) round();
  v0 ^= w;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHashTest, MatchesThePublishedVectorAndTheReference) {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 64> msg;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  // SipHash-2-4 of the bytes 00..0e under the key 00..0f.
  EXPECT_EQ(siphash(key, std::span(msg).first(15), 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(reference_siphash(key.data(), msg.data(), 15, 2, 4), 0xa129ca6149be45e5ULL);
  const std::array<uint8_t, 16> zero{};
  // Covers the empty message, a tail alone, one exact word, a word plus a tail, and the 64 bytes
  // that placement_score hashes.
  for (size_t n : {0u, 7u, 8u, 15u, 64u}) {
    EXPECT_EQ(siphash(zero, std::span(msg).first(n), 1, 3), reference_siphash(zero.data(), msg.data(), n, 1, 3))
        << n;
  }
}

}  // namespace
}  // namespace chunk_cache::local_chunk_cache
