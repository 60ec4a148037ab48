// AES-256-CBC in place at transport sizes, sign and verify per key kind, and
// the key mix hash. The AES and RSA figures carry the loop of `openssl speed`
// beside them (bench_ref.h): `openssl speed -evp aes-256-cbc` runs one context
// keyed once through EVP_EncryptUpdate of the size over and over, and
// `openssl speed rsa2048` verifies with one context made once.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench_ref.h"

#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signature.h"

namespace {

using tolm_base::crypto::AesKey;
using tolm_base::crypto::PrivateKey;
using tolm_base::crypto::Signature;
using tolm_base::crypto::SignatureSource;

// The `openssl speed -evp` loop at one size: a context keyed once.
class EvpSpeedLoop {
 public:
  // With padding off, a size that is no multiple of the block leaves a
  // partial block in the context, and the next call writes it out: the
  // buffer has room for a block more than the size, as in `openssl speed`.
  EvpSpeedLoop(const AesKey& key, bool encrypt, size_t len) : len_(len), buf_(len + AesKey::kBlock, 0x5A) {
    ctx_ = EVP_CIPHER_CTX_new();
    const uint8_t* k = key.as_slice().data();
    EVP_CipherInit_ex2(ctx_, EVP_aes_256_cbc(), k, k + AesKey::kKeyLen, encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~EvpSpeedLoop() { EVP_CIPHER_CTX_free(ctx_); }
  EvpSpeedLoop(const EvpSpeedLoop&) = delete;
  EvpSpeedLoop& operator=(const EvpSpeedLoop&) = delete;

  void operator()() {
    int out = 0;
    EVP_CipherUpdate(ctx_, buf_.data(), &out, buf_.data(), static_cast<int>(len_));
    benchmark::DoNotOptimize(out);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  size_t len_;
  std::vector<uint8_t> buf_;
};

void BM_AesEncrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = *AesKey::random();
  std::vector<uint8_t> buf(AesKey::padded_len(len), 0x5A);
  auto own = [&] {
    auto n = key.inplace_encrypt(buf, len);
    benchmark::DoNotOptimize(n);
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  EvpSpeedLoop ref(key, true, len);
  bench_ref::compare(state, own, ref);
}
BENCHMARK(BM_AesEncrypt)->Arg(64)->Arg(1400)->Arg(64 * 1024);

void BM_AesDecrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  AesKey key = *AesKey::random();
  std::vector<uint8_t> plain(AesKey::padded_len(len), 0x5A);
  const size_t ct_len = *key.inplace_encrypt(plain, len);
  const std::vector<uint8_t> cipher(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(ct_len));
  std::vector<uint8_t> buf(cipher.size());
  auto own = [&] {
    // The copy is part of every receive: the box arrives in its own buffer.
    std::copy(cipher.begin(), cipher.end(), buf.begin());
    auto n = key.inplace_decrypt(buf, buf.size());
    benchmark::DoNotOptimize(n);
  };
  for (auto _ : state) own();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  // `openssl speed -evp aes-256-cbc -decrypt`.
  EvpSpeedLoop ref(key, false, len);
  bench_ref::compare(state, own, ref);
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

// The `openssl speed rsa2048` verify loop: a 2048-bit key with exponent
// 65537, one context verify-initialised once (PKCS#1 v1.5 padding), over a
// signature of a 36-byte block.
class RsaSpeedLoop {
 public:
  RsaSpeedLoop() {
    msg_.fill(0x11);
    key_ = EVP_RSA_gen(2048);
    EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    sig_.resize(256);
    size_t n = sig_.size();
    ok_ = EVP_PKEY_sign_init(sign) == 1 && EVP_PKEY_sign(sign, sig_.data(), &n, msg_.data(), msg_.size()) == 1;
    EVP_PKEY_CTX_free(sign);
    ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    ok_ = ok_ && EVP_PKEY_verify_init(ctx_) == 1 && (*this)();
  }
  ~RsaSpeedLoop() {
    EVP_PKEY_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  RsaSpeedLoop(const RsaSpeedLoop&) = delete;
  RsaSpeedLoop& operator=(const RsaSpeedLoop&) = delete;

  bool ok() const { return ok_; }
  bool operator()() {
    bool ok = EVP_PKEY_verify(ctx_, sig_.data(), sig_.size(), msg_.data(), msg_.size()) == 1;
    benchmark::DoNotOptimize(ok);
    return ok;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY_CTX* ctx_ = nullptr;
  std::vector<uint8_t> sig_;
  std::array<uint8_t, 36> msg_{};
  bool ok_ = false;
};

void BM_Verify(benchmark::State& state) {
  const PrivateKey& key = key_for(state.range(0));
  auto pub = *key.public_key();
  Signature sig = *key.sign(kData, SignatureSource());
  auto own = [&] { benchmark::DoNotOptimize(pub.verify(kData, sig)); };
  for (auto _ : state) own();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.range(0) == 0) {
    RsaSpeedLoop ref;
    if (!ref.ok()) state.SkipWithError("the reference signature does not verify");
    bench_ref::compare(state, own, ref);
  }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

}  // namespace
