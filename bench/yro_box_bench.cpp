// A SessionData box encoded and decoded at the UDP tunnel size (1472
// bytes) and the box size (30720), beside EVP AES-256-CBC encrypt and
// decrypt of the same number of bytes in one context keyed once (the loop
// of `openssl speed -evp aes-256-cbc`), in the same run. ratio = reference
// time / box time; the goals are 0.85 at 1472 and 0.95 at 30720 bytes.
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_ref.h"

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_box.h"

namespace {

using namespace tolm_yro::protocol;

constexpr uint64_t kMinute = 29'000'000;

MixAesKey bench_pair() {
  std::array<uint8_t, 48> a{}, b{};
  for (size_t i = 0; i < 48; ++i) {
    a[i] = static_cast<uint8_t>(i * 7);
    b[i] = static_cast<uint8_t>(i * 11 + 1);
  }
  return MixAesKey{AesKey(a), AesKey(b)};
}

// A key store of one key: a box lookup is one probe.
class OneKey final : public BoxKeyLookup {
 public:
  // The stored key has been used once, so its copies share its keyed
  // cipher contexts, as the reference's context is keyed once.
  explicit OneKey(MixAesKey key) : key_(std::move(key)), private_(*PrivateKey::generate_secp256k1()) {
    by_hash_.emplace(key_.salted_hash(kMinute), 0);
    std::array<uint8_t, 16> block{};
    (void)key_.enc_key.inplace_encrypt(block, 0);
    (void)key_.enc_key.inplace_decrypt(block, 16);
  }
  std::optional<Found> find_by_mix_hash(const KeyMixHash& hash) override {
    if (by_hash_.find(hash) == by_hash_.end()) return std::nullopt;
    return Found{remote_, key_};
  }
  void confirm_by_mix_hash(const KeyMixHash&, const Found&) override {}
  const PrivateKey& private_key() const override { return private_; }

 private:
  struct HashOf {
    size_t operator()(const KeyMixHash& h) const {
      uint64_t v = 0;
      std::memcpy(&v, h.bytes.data(), 8);
      return v;
    }
  };
  MixAesKey key_;
  DeviceId remote_;
  PrivateKey private_;
  std::unordered_map<KeyMixHash, int, HashOf> by_hash_;
};

// The payload that makes the encoded box as close to `size` as it gets:
// 8 bytes of mix hash, then the package padded to whole blocks (at least
// one byte of padding); the package is 31 bytes before its payload.
PackageBox box_of(size_t size, const MixAesKey& key) {
  const size_t plain = ((size - 8) / 16 - 1) * 16 + 15;
  PackageBox box(DeviceId(), key);
  SessionData sd;
  sd.stream_pos = 1 << 20;
  sd.ack_stream_pos = 1 << 19;
  sd.session_id = IncreaseId(7);
  sd.send_time = 0x01DA000000000000;
  sd.flags = SessionData::kAck;
  sd.payload = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(plain - 31, 0x5A));
  box.push(std::move(sd));
  return box;
}

void BM_SessionDataBox(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const MixAesKey key = bench_pair();
  OneKey store(key);
  const PackageBox box = box_of(size, key);
  PackageBoxEncodeContext ctx;
  ctx.minute = kMinute;
  std::vector<uint8_t> buf(kMaxBoxLen);
  size_t box_len = 0;
  auto own = [&] {
    auto rest = raw_encode_with_context(box, buf, ctx);
    box_len = buf.size() - rest->size();
    auto got = raw_decode_in_place(MutBytes(buf.data(), box_len), PackageBoxDecodeContext{store, {}});
    benchmark::DoNotOptimize(got);
  };
  own();

  // The same bytes through one EVP context keyed once per direction.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const uint8_t* k = key.enc_key.as_slice().data();
  EVP_EncryptInit_ex2(enc, EVP_aes_256_cbc(), k, k + AesKey::kKeyLen, nullptr);
  EVP_DecryptInit_ex2(dec, EVP_aes_256_cbc(), k, k + AesKey::kKeyLen, nullptr);
  std::vector<uint8_t> plain(box_len - 8 - 1, 0x5A), cipher(box_len + 32), back(box_len + 32);
  auto ref = [&] {
    int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, k + AesKey::kKeyLen, nullptr);
    EVP_EncryptUpdate(enc, cipher.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, cipher.data() + n1, &n2);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, k + AesKey::kKeyLen, nullptr);
    EVP_DecryptUpdate(dec, back.data(), &n3, cipher.data(), n1 + n2);
    EVP_DecryptFinal_ex(dec, back.data() + n3, &n4);
    benchmark::DoNotOptimize(back.data());
  };
  for (auto _ : state) {
    bench_ref::compare(state, own, ref);
  }
  state.counters["box_bytes"] = static_cast<double>(box_len);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_SessionDataBox)->Arg(1472)->Arg(30720)->Iterations(1);

}  // namespace
