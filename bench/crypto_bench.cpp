// AES-256-CBC in place at transport sizes (compare with
// `openssl speed -evp aes-256-cbc`), sign and verify per key kind, and the
// key mix hash.
#include <vector>

#include <benchmark/benchmark.h>

#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signature.h"

namespace {

using tolm_base::crypto::AesKey;
using tolm_base::crypto::PrivateKey;
using tolm_base::crypto::Signature;
using tolm_base::crypto::SignatureSource;

void BM_AesEncrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = *AesKey::random();
  std::vector<uint8_t> buf(AesKey::padded_len(len), 0x5A);
  for (auto _ : state) {
    auto n = key.inplace_encrypt(buf, len);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_AesEncrypt)->Arg(64)->Arg(1400)->Arg(64 * 1024);

void BM_AesDecrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = *AesKey::random();
  std::vector<uint8_t> plain(AesKey::padded_len(len), 0x5A);
  const size_t ct_len = *key.inplace_encrypt(plain, len);
  const std::vector<uint8_t> cipher(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(ct_len));
  std::vector<uint8_t> buf(cipher.size());
  for (auto _ : state) {
    // The copy is part of every receive: the box arrives in its own buffer.
    std::copy(cipher.begin(), cipher.end(), buf.begin());
    auto n = key.inplace_decrypt(buf, buf.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_AesDecrypt)->Arg(64)->Arg(1400)->Arg(64 * 1024);

void BM_MixHash(benchmark::State& state) {
  AesKey key = *AesKey::random();
  uint64_t salt = 1;
  for (auto _ : state) benchmark::DoNotOptimize(key.mix_hash(salt++));
}
BENCHMARK(BM_MixHash);

const PrivateKey& key_for(int64_t kind) {
  static const PrivateKey rsa = *PrivateKey::generate_rsa(2048);
  static const PrivateKey secp = *PrivateKey::generate_secp256k1();
  return kind == 0 ? rsa : secp;
}

const std::vector<uint8_t> kData(256, 0x42);

// Arg 0: RSA 2048; arg 1: secp256k1.
void BM_Sign(benchmark::State& state) {
  const PrivateKey& key = key_for(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kData, SignatureSource()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& state) {
  const PrivateKey& key = key_for(state.range(0));
  auto pub = *key.public_key();
  Signature sig = *key.sign(kData, SignatureSource());
  for (auto _ : state) benchmark::DoNotOptimize(pub.verify(kData, sig));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

}  // namespace
