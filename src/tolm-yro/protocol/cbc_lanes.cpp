// Compiled with the AES instructions enabled (see the component's
// CMakeLists): nothing here may run before available() said yes, so this
// file includes no library header whose inline code another file could end
// up sharing.
#include "protocol/cbc_lanes.h"

#include <string.h>

#if defined(__x86_64__) && defined(__AES__)
#include <cpuid.h>
#include <wmmintrin.h>
#define TOLM_CBC_LANES 1
#else
#define TOLM_CBC_LANES 0
#endif

namespace tolm_yro::protocol::cbc {

#if TOLM_CBC_LANES

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kRounds = 14;
// Chains run side by side. About 8 fill the AES unit's wait; past 12 the
// chains no longer fit the registers and it gets slower again.
constexpr size_t kMaxLanes = 12;

bool cpu_has_aes() {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0;
}

// Each 32-bit word xor'ed with all the words below it: the running xor of
// the key expansion.
inline __m128i spread(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// The round keys of AES-256: the even ones take RotWord, SubWord and the
// round constant of the word before, the odd ones SubWord alone.
template <int Rcon>
inline void expand_pair(__m128i* rk, size_t i) {
  const __m128i even = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], Rcon), 0xff);
  rk[i] = _mm_xor_si128(spread(rk[i - 2]), even);
  if (i + 1 < kRounds + 1) {
    const __m128i odd = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xaa);
    rk[i + 1] = _mm_xor_si128(spread(rk[i - 1]), odd);
  }
}

void expand_key(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + kBlock));
  expand_pair<0x01>(rk, 2);
  expand_pair<0x02>(rk, 4);
  expand_pair<0x04>(rk, 6);
  expand_pair<0x08>(rk, 8);
  expand_pair<0x10>(rk, 10);
  expand_pair<0x20>(rk, 12);
  expand_pair<0x40>(rk, 14);
}

// One chain: where it reads and writes next, how many whole plaintext
// blocks are left, and its last block, padded.
struct Track {
  __m128i chain;
  const uint8_t* in;
  uint8_t* out;
  size_t left;
  alignas(16) uint8_t tail[kBlock];
};

// `blocks` blocks of each of N chains, a round of every chain in turn.
template <size_t N>
void run(Track* const* tracks, size_t blocks, const __m128i* rk) {
  __m128i c[N];
  const uint8_t* in[N];
  uint8_t* out[N];
#pragma GCC unroll 12
  for (size_t l = 0; l < N; ++l) {
    c[l] = tracks[l]->chain;
    in[l] = tracks[l]->in;
    out[l] = tracks[l]->out;
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * kBlock;
#pragma GCC unroll 12
    for (size_t l = 0; l < N; ++l) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + at));
      c[l] = _mm_xor_si128(c[l], _mm_xor_si128(p, rk[0]));
    }
#pragma GCC unroll 13
    for (size_t r = 1; r < kRounds; ++r) {
#pragma GCC unroll 12
      for (size_t l = 0; l < N; ++l) c[l] = _mm_aesenc_si128(c[l], rk[r]);
    }
#pragma GCC unroll 12
    for (size_t l = 0; l < N; ++l) {
      c[l] = _mm_aesenclast_si128(c[l], rk[kRounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l] + at), c[l]);
    }
  }
#pragma GCC unroll 12
  for (size_t l = 0; l < N; ++l) {
    tracks[l]->chain = c[l];
    tracks[l]->in += blocks * kBlock;
    tracks[l]->out += blocks * kBlock;
    tracks[l]->left -= blocks;
  }
}

void run_any(Track* const* tracks, size_t n, size_t blocks, const __m128i* rk) {
  switch (n) {
    case 1: return run<1>(tracks, blocks, rk);
    case 2: return run<2>(tracks, blocks, rk);
    case 3: return run<3>(tracks, blocks, rk);
    case 4: return run<4>(tracks, blocks, rk);
    case 5: return run<5>(tracks, blocks, rk);
    case 6: return run<6>(tracks, blocks, rk);
    case 7: return run<7>(tracks, blocks, rk);
    case 8: return run<8>(tracks, blocks, rk);
    case 9: return run<9>(tracks, blocks, rk);
    case 10: return run<10>(tracks, blocks, rk);
    case 11: return run<11>(tracks, blocks, rk);
    case 12: return run<12>(tracks, blocks, rk);
    default: return;
  }
}

// Up to kMaxLanes lanes, start to end.
void encrypt_group(const __m128i* rk, __m128i iv, const Lane* lanes, size_t n) {
  Track tracks[kMaxLanes];
  Track* active[kMaxLanes];
  for (size_t i = 0; i < n; ++i) {
    Track& t = tracks[i];
    const size_t whole = lanes[i].len / kBlock;
    const size_t rest = lanes[i].len - whole * kBlock;
    t.chain = iv;
    t.in = lanes[i].in;
    t.out = lanes[i].out;
    t.left = whole;
    // Taken now: a lane encrypted in place overwrites these bytes.
    const uint8_t pad = static_cast<uint8_t>(kBlock - rest);
    if (rest > 0) memcpy(t.tail, lanes[i].in + whole * kBlock, rest);
    memset(t.tail + rest, pad, kBlock - rest);
  }
  // The whole blocks: every chain with blocks left moves on by as many as
  // the shortest of them has.
  for (;;) {
    size_t live = 0;
    size_t step = 0;
    for (size_t i = 0; i < n; ++i) {
      if (tracks[i].left == 0) continue;
      if (live == 0 || tracks[i].left < step) step = tracks[i].left;
      active[live++] = &tracks[i];
    }
    if (live == 0) break;
    run_any(active, live, step, rk);
  }
  // Then every chain's padded last block, together.
  for (size_t i = 0; i < n; ++i) {
    tracks[i].in = tracks[i].tail;
    tracks[i].left = 1;
    active[i] = &tracks[i];
  }
  run_any(active, n, 1, rk);
  explicit_bzero(tracks, sizeof(tracks));
}

}  // namespace

bool available() {
  static const bool has = cpu_has_aes();
  return has;
}

bool encrypt(const uint8_t* key_iv, const Lane* lanes, size_t count) {
  if (!available()) return false;
  __m128i rk[kRounds + 1];
  expand_key(key_iv, rk);
  const __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key_iv + 32));
  for (size_t at = 0; at < count; at += kMaxLanes) {
    const size_t n = count - at < kMaxLanes ? count - at : kMaxLanes;
    encrypt_group(rk, iv, lanes + at, n);
  }
  explicit_bzero(rk, sizeof(rk));
  return true;
}

#else

bool available() { return false; }

bool encrypt(const uint8_t*, const Lane*, size_t) { return false; }

#endif

}  // namespace tolm_yro::protocol::cbc
