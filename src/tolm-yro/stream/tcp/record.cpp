#include "tolm_yro/stream/tcp/record.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "protocol/cbc_lanes.h"

namespace tolm_yro::stream::tcp {

namespace cbc = protocol::cbc;

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

void store_len(uint8_t* at, size_t len) {
  at[0] = static_cast<uint8_t>(len >> 8);
  at[1] = static_cast<uint8_t>(len);
}

HalvoError no_room(size_t need, size_t have) {
  return HalvoError(HalvoErrorCode::OutOfLimit,
                    fmt::format("TcpStream::encode_record/buffer error: {} bytes needed, {} there", need, have));
}

// A decryption context per thread, keyed with the key it last served and
// chained from the key's IV on each call: the records of a stream come
// under one key, and keying costs about a tenth of a record.
class Decryptor {
 public:
  ~Decryptor() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  bool run(const AesKey& key, ConstBytes in, MutBytes out) {
    static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    const uint8_t* k = key.as_slice().data();
    const uint8_t* iv = k + AesKey::kKeyLen;
    if (kCipher == nullptr) return false;
    if (ctx_ == nullptr && (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) return false;
    const bool same = keyed_ && CRYPTO_memcmp(key_.data(), k, key_.size()) == 0;
    if (!same) {
      keyed_ = false;
      if (EVP_DecryptInit_ex2(ctx_, kCipher, k, iv, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
        return false;
      std::memcpy(key_.data(), k, key_.size());
      keyed_ = true;
    } else if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, iv, nullptr) != 1) {
      return false;
    }
    int n = 0;
    if (EVP_DecryptUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<size_t>(n) != in.size()) {
      keyed_ = false;
      return false;
    }
    return true;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, AesKey::kKeyLen> key_{};
  bool keyed_ = false;
};

// Whole blocks, no padding, from the key's IV.
bool decrypt_blocks(const AesKey& key, ConstBytes in, MutBytes out) {
  thread_local Decryptor d;
  return d.run(key, in, out);
}

}  // namespace

HalvoResult<size_t> encode_records(const AesKey& key, MutBytes buf, size_t recorded, ConstBytes data,
                                   size_t max_record, ConstBytes next) {
  if (max_record == 0 || recorded > max_record)
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpStream::encode_record/recorded error: {} over {}", recorded, max_record));
  // Every record is encrypted on its own from the key's IV, so the records
  // are laid out first and then go through the cipher together.
  std::vector<cbc::Lane> lanes;
  lanes.reserve((recorded > 0 ? 1 : 0) + (data.size() + max_record - 1) / max_record +
                (next.size() + max_record - 1) / max_record);
  size_t at = 0;
  if (recorded > 0) {
    const size_t need = record_room(recorded);
    if (buf.size() < need) return no_room(need, buf.size());
    uint8_t* plain = buf.data() + kRecordHeaderLen;
    lanes.push_back(cbc::Lane{plain, plain, recorded});
    store_len(buf.data(), need - kRecordHeaderLen);
    at = need;
  }
  for (ConstBytes run : {data, next}) {
    for (size_t off = 0; off < run.size(); off += max_record) {
      const size_t chunk = std::min(max_record, run.size() - off);
      const size_t need = record_room(chunk);
      if (buf.size() - at < need) return no_room(at + need, buf.size());
      lanes.push_back(cbc::Lane{run.data() + off, buf.data() + at + kRecordHeaderLen, chunk});
      store_len(buf.data() + at, need - kRecordHeaderLen);
      at += need;
    }
  }
  if (lanes.empty() || cbc::encrypt(key.as_slice().data(), lanes.data(), lanes.size())) return at;
  for (const auto& lane : lanes) {
    const MutBytes out(lane.out, AesKey::padded_len(lane.len));
    if (lane.in == lane.out)
      HALVO_CHECK(key.inplace_encrypt(out, lane.len));
    else
      HALVO_CHECK(key.encrypt(ConstBytes(lane.in, lane.len), out, lane.len));
  }
  return at;
}

HalvoResult<std::vector<uint8_t>> encode_record(const AesKey& key, ConstBytes plaintext) {
  std::vector<uint8_t> out(record_room(plaintext.size()));
  if (!plaintext.empty()) std::memcpy(out.data() + kRecordHeaderLen, plaintext.data(), plaintext.size());
  HALVO_TRY(size_t n, key.inplace_encrypt(MutBytes(out).subspan(kRecordHeaderLen), plaintext.size()));
  store_len(out.data(), n);
  out.resize(kRecordHeaderLen + n);
  return out;
}

RecordReader::RecordReader(AesKey key, size_t max_record)
    : key_(std::move(key)),
      max_record_(max_record),
      room_(record_cipher_room(max_record)), buf_(2 * (kRecordHeaderLen + room_)) {}

MutBytes RecordReader::writable() {
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  } else if (buf_.size() - end_ < kRecordHeaderLen + room_) {
    // The unfinished record moves to the front: it and the rest of it then fit.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return MutBytes(buf_.data() + end_, buf_.size() - end_);
}

HalvoResult<std::optional<ConstBytes>> RecordReader::commit(size_t n) {
  added(n);
  return next();
}

HalvoResult<std::optional<MutBytes>> RecordReader::next_sealed() {
  const size_t have = end_ - start_;
  if (have < kRecordHeaderLen) return std::optional<MutBytes>();
  uint8_t* at = buf_.data() + start_;
  const size_t len = (size_t{at[0]} << 8) | at[1];
  if (len > room_)
    return HalvoError(HalvoErrorCode::OutOfLimit, fmt::format("TcpStream::recv_record/length error: {} over {}", len, room_));
  if (len == 0) return HalvoError(HalvoErrorCode::InvalidData, "TcpStream::recv_record/length error: empty ciphertext");
  if (have < kRecordHeaderLen + len) return std::optional<MutBytes>();
  start_ += kRecordHeaderLen + len;
  return std::optional<MutBytes>(MutBytes(at + kRecordHeaderLen, len));
}

HalvoResult<std::optional<ConstBytes>> RecordReader::next() {
  HALVO_TRY(auto sealed, next_sealed());
  if (!sealed) return std::optional<ConstBytes>();
  HALVO_TRY(size_t decrypted, key_.inplace_decrypt(*sealed, sealed->size()));
  HALVO_TRY(size_t plain, bounded_plain(decrypted, max_record_));
  return std::optional<ConstBytes>(ConstBytes(sealed->data(), plain));
}

HalvoResult<size_t> bounded_plain(size_t plain, size_t max_record) {
  if (plain > max_record)
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("TcpStream::recv_record/length error: {} plaintext bytes over {}", plain, max_record));
  return plain;
}

HalvoResult<size_t> sealed_plain_len(const AesKey& key, ConstBytes cipher) {
  // The padding is up to 255 bytes of its own length, so the last 17 blocks
  // hold all of it; the block before them stands in for their IV (the
  // first block out of the cipher is dropped).
  constexpr size_t kTail = 18 * AesKey::kBlock;
  std::vector<uint8_t> scratch;
  if (cipher.size() > kTail && cipher.size() % AesKey::kBlock == 0) {
    scratch.assign(cipher.end() - kTail, cipher.end());
    auto tail = key.inplace_decrypt(scratch, kTail);
    if (tail.ok()) return cipher.size() - (kTail - *tail);
  }
  scratch.assign(cipher.begin(), cipher.end());
  return key.inplace_decrypt(scratch, scratch.size());
}

HalvoResult<void> open_record(const AesKey& key, ConstBytes cipher, MutBytes out) {
  constexpr size_t kBlock = AesKey::kBlock;
  // The padding is at most 255 bytes, so the last 17 blocks hold the end
  // of any plaintext; with the block before them for their IV they are
  // decrypted apart, through the key's own padding check.
  constexpr size_t kTailMost = 17 * kBlock;
  auto changed = [] {
    return HalvoError(HalvoErrorCode::InvalidData, "TcpStream::recv_record error: record changed");
  };
  if (cipher.size() % kBlock != 0 || out.size() >= cipher.size()) return changed();
  // The whole blocks of plaintext: at least the last block stays behind.
  const size_t body = out.size() / kBlock * kBlock;
  if (cipher.size() - body > kTailMost) return changed();
  std::array<uint8_t, kTailMost + kBlock> scratch;
  const size_t from = body == 0 ? 0 : body - kBlock;
  const size_t len = cipher.size() - from;
  std::memcpy(scratch.data(), cipher.data() + from, len);
  auto tail = key.inplace_decrypt(MutBytes(scratch.data(), len), len);
  if (!tail.ok()) {
    // The error decrypting all of it gives.
    HALVO_CHECK(sealed_plain_len(key, cipher));
    return changed();
  }
  const size_t plain = *tail;
  const size_t skip = body - from;
  if (plain != skip + out.size() - body) return changed();
  if (body > 0 && !decrypt_blocks(key, cipher.first(body), out.first(body)))
    return HalvoError(HalvoErrorCode::CryptoError, "TcpStream::recv_record error: cipher failed");
  std::memcpy(out.data() + body, scratch.data() + skip, out.size() - body);
  return tolm_base::halvo_ok();
}

}  // namespace tolm_yro::stream::tcp
