// The two Sha256Many forms. The multi-buffer library's header clashes with
// OpenSSL's names unless its old compatibility names are switched off, so it
// stays in this one file.
#define NO_COMPAT_IMB_API_053
#include <intel-ipsec-mb.h>

#include "zel_revev/merkle/sha256_many.h"

#include <cstdlib>
#include <openssl/evp.h>

#include "tolm_base/log/log.h"

namespace zel_revev::merkle {
namespace {

constexpr std::string_view kTarget = "zel_revev::merkle_tree";

[[noreturn]] void digest_failed(const char* step) {
  // Only an allocation failure inside the library gets here.
  TOLM_ERROR(kTarget, "sha256 {} failed", step);
  std::abort();
}

// One context per thread, reused for every input: setting up a context and
// fetching the digest per input costs more than hashing 64 bytes.
struct EvpThreadCtx {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  EvpThreadCtx() {
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) digest_failed("init");
  }
  ~EvpThreadCtx() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void digest(ConstBytes in, uint8_t* out) {
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != HashValue::kLen) {
      digest_failed("digest");
    }
  }
};

EvpThreadCtx& evp_ctx() {
  thread_local EvpThreadCtx ctx;
  return ctx;
}

class SingleStream final : public Sha256Many {
 public:
  std::string_view name() const override { return "openssl-evp"; }
  void hash(std::span<const ConstBytes> inputs, uint8_t* out) const override {
    EvpThreadCtx& c = evp_ctx();
    for (size_t i = 0; i < inputs.size(); ++i) c.digest(inputs[i], out + kDigestLen * i);
  }
};

// A manager per thread: a manager keeps the lanes of jobs in flight and is
// not to be shared.
struct ImbThreadMgr {
  IMB_MGR* mgr = nullptr;
  IMB_ARCH arch = IMB_ARCH_NONE;
  ImbThreadMgr() {
    mgr = alloc_mb_mgr(0);
    if (mgr == nullptr) return;
    init_mb_mgr_auto(mgr, &arch);
    if (imb_get_errno(mgr) != 0 || arch == IMB_ARCH_NONE) {
      free_mb_mgr(mgr);
      mgr = nullptr;
    }
  }
  ~ImbThreadMgr() {
    if (mgr != nullptr) free_mb_mgr(mgr);
  }
};

ImbThreadMgr& imb_mgr() {
  thread_local ImbThreadMgr m;
  return m;
}

std::string_view arch_name(IMB_ARCH a) {
  switch (a) {
    case IMB_ARCH_SSE: return "ipsec-mb-sse";
    case IMB_ARCH_AVX: return "ipsec-mb-avx";
    case IMB_ARCH_AVX2: return "ipsec-mb-avx2";
    case IMB_ARCH_AVX512: return "ipsec-mb-avx512";
    default: return "ipsec-mb";
  }
}

class MultiBuffer final : public Sha256Many {
 public:
  explicit MultiBuffer(IMB_ARCH arch) : name_(arch_name(arch)) {}
  std::string_view name() const override { return name_; }

  void hash(std::span<const ConstBytes> inputs, uint8_t* out) const override {
    IMB_MGR* m = imb_mgr().mgr;
    if (m == nullptr) return single_stream_sha256().hash(inputs, out);
    bool redo = false;
    auto settle = [&](IMB_JOB* done) {
      for (; done != nullptr; done = IMB_GET_COMPLETED_JOB(m)) {
        if (done->status != IMB_STATUS_COMPLETED) redo = true;
      }
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
      IMB_JOB* j = IMB_GET_NEXT_JOB(m);
      j->cipher_mode = IMB_CIPHER_NULL;
      j->cipher_direction = IMB_DIR_ENCRYPT;
      j->chain_order = IMB_ORDER_HASH_CIPHER;
      j->src = inputs[i].data();
      j->dst = nullptr;
      j->enc_keys = nullptr;
      j->dec_keys = nullptr;
      j->key_len_in_bytes = 0;
      j->iv = nullptr;
      j->iv_len_in_bytes = 0;
      j->cipher_start_src_offset_in_bytes = 0;
      j->msg_len_to_cipher_in_bytes = 0;
      j->hash_alg = IMB_AUTH_SHA_256;
      j->hash_start_src_offset_in_bytes = 0;
      j->msg_len_to_hash_in_bytes = inputs[i].size();
      j->auth_tag_output = out + kDigestLen * i;
      j->auth_tag_output_len_in_bytes = HashValue::kLen;
      settle(IMB_SUBMIT_JOB(m));
    }
    for (IMB_JOB* done = IMB_FLUSH_JOB(m); done != nullptr; done = IMB_FLUSH_JOB(m)) settle(done);
    // The library refuses a job only for arguments it does not take; the
    // single-stream form gives the same digests.
    if (redo) single_stream_sha256().hash(inputs, out);
  }

 private:
  std::string_view name_;
};

}  // namespace

const Sha256Many& single_stream_sha256() {
  static const SingleStream s;
  return s;
}

const Sha256Many& best_sha256() {
  static const Sha256Many* const best = []() -> const Sha256Many* {
    ImbThreadMgr probe;
    if (probe.mgr == nullptr) return &single_stream_sha256();
    static const MultiBuffer mb(probe.arch);
    return &mb;
  }();
  return *best;
}

}  // namespace zel_revev::merkle
