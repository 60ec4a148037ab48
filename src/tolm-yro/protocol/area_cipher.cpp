// The multi-buffer library's header clashes with OpenSSL's names unless its
// old compatibility names are switched off, so it stays in this one file.
#define NO_COMPAT_IMB_API_053
#include <intel-ipsec-mb.h>

#include "protocol/area_cipher.h"

#include <string.h>

#include <cstring>

namespace tolm_yro::protocol::area_cipher {

namespace {

using tolm_base::crypto::AesKey;

// Equality of two 32-byte keys without a branch on their bytes.
bool same_key(const uint8_t* a, const uint8_t* b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < AesKey::kKeyLen; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// A thread's manager (a manager is not to be shared) and the schedules of
// the key it used last: a receive thread's datagrams come mostly under one
// key, and expanding it costs about what decrypting a small box does.
class ThreadCipher {
 public:
  ThreadCipher() {
    mgr_ = alloc_mb_mgr(0);
    if (mgr_ == nullptr) return;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(mgr_, &arch);
    if (imb_get_errno(mgr_) != 0 || arch == IMB_ARCH_NONE) {
      free_mb_mgr(mgr_);
      mgr_ = nullptr;
    }
  }
  ~ThreadCipher() {
    if (mgr_ != nullptr) free_mb_mgr(mgr_);
    explicit_bzero(key_, sizeof(key_));
    explicit_bzero(enc_, sizeof(enc_));
    explicit_bzero(dec_, sizeof(dec_));
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // CBC over len bytes (whole blocks, at least one) in place, under the
  // 32-byte key and the IV that follows it. False, with the bytes as they
  // were, when the library is not there or refused the job.
  bool run(const uint8_t* key_iv, IMB_CIPHER_DIRECTION dir, uint8_t* data, size_t len) {
    if (mgr_ == nullptr) return false;
    if (!keyed_ || !same_key(key_, key_iv)) {
      IMB_AES_KEYEXP_256(mgr_, key_iv, enc_, dec_);
      std::memcpy(key_, key_iv, sizeof(key_));
      keyed_ = true;
    }
    IMB_JOB job{};
    job.cipher_mode = IMB_CIPHER_CBC;
    job.cipher_direction = dir;
    job.chain_order = IMB_ORDER_CIPHER_HASH;
    job.hash_alg = IMB_AUTH_NULL;
    job.enc_keys = enc_;
    job.dec_keys = dec_;
    job.key_len_in_bytes = IMB_KEY_256_BYTES;
    job.src = data;
    job.dst = data;
    job.msg_len_to_cipher_in_bytes = len;
    job.iv = key_iv + AesKey::kKeyLen;
    job.iv_len_in_bytes = AesKey::kIvLen;
    // The checked burst looks at the job before it touches a byte.
    const uint32_t done = IMB_SUBMIT_CIPHER_BURST(mgr_, &job, 1, IMB_CIPHER_CBC, dir, IMB_KEY_256_BYTES);
    return done == 1 && job.status == IMB_STATUS_COMPLETED;
  }

 private:
  IMB_MGR* mgr_ = nullptr;
  bool keyed_ = false;
  uint8_t key_[AesKey::kKeyLen] = {};
  alignas(64) uint32_t enc_[4 * 15] = {};
  alignas(64) uint32_t dec_[4 * 15] = {};
};

ThreadCipher& thread_cipher() {
  thread_local ThreadCipher cipher;
  return cipher;
}

}  // namespace

tolm_base::HalvoResult<size_t> open(const AesKey& key, tolm_base::codec::raw::MutBytes buf, size_t data_len) {
  // Anything the key would refuse before decrypting, it refuses itself.
  if (data_len > buf.size() || data_len % AesKey::kBlock != 0 || data_len == 0) {
    return key.inplace_decrypt(buf, data_len);
  }
  const uint8_t* key_iv = key.as_slice().data();
  ThreadCipher& cipher = thread_cipher();
  if (!cipher.run(key_iv, IMB_DIR_DECRYPT, buf.data(), data_len)) return key.inplace_decrypt(buf, data_len);
  // The key's padding check, as lenient as it is.
  const size_t n = buf[data_len - 1];
  bool ok = n >= 1 && n <= data_len;
  for (size_t i = 0; ok && i < n; ++i) ok = buf[data_len - 1 - i] == n;
  if (ok) return data_len - n;
  // A bad padding is rare (a broken or forged datagram): the cipher text is
  // put back as it came, so the key's own decryption says what is wrong,
  // in its words. Putting back cannot fail where taking apart went through.
  (void)cipher.run(key_iv, IMB_DIR_ENCRYPT, buf.data(), data_len);
  return key.inplace_decrypt(buf, data_len);
}

}  // namespace tolm_yro::protocol::area_cipher
