#pragma once
// The records a TCP stream's connection carries after its handshake, in
// both directions: a u16 big-endian ciphertext length, then AES-256-CBC
// with PKCS#7 padding of 1 to max_record plaintext bytes, every record
// encrypted on its own from the key's IV. An empty plaintext, or the end of
// the connection between records, closes the sender's side.
//
// Plain buffers, no sockets: the stream, the tests and the fuzz target
// drive these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_yro/types/uninit_bytes.h"

namespace tolm_yro::stream::tcp {

using tolm_base::HalvoResult;
using tolm_base::crypto::AesKey;
using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline constexpr size_t kRecordHeaderLen = 2;

// The ciphertext of a record of `max_record` plaintext bytes.
constexpr size_t record_cipher_room(size_t max_record) { return AesKey::padded_len(max_record); }
// A whole record of `max_record` plaintext bytes, header included.
constexpr size_t record_room(size_t max_record) { return kRecordHeaderLen + record_cipher_room(max_record); }

// Encodes into `buf`: first the `recorded` plaintext bytes that already sit
// behind the first header (buf[2, 2 + recorded)) as one record, when there
// are any; then `data` cut into records of at most `max_record` bytes, and
// `next` cut likewise from its own start, as two writes one after the
// other give. The encoded length; OutOfLimit when `buf` is too small.
[[nodiscard]] HalvoResult<size_t> encode_records(const AesKey& key, MutBytes buf, size_t recorded, ConstBytes data,
                                                 size_t max_record, ConstBytes next = {});

// One record's bytes for `plaintext` (at most max_record bytes; empty
// closes), in a vector of its own.
[[nodiscard]] HalvoResult<std::vector<uint8_t>> encode_record(const AesKey& key, ConstBytes plaintext);

// The plaintext length a record's ciphertext decrypts to, found from its
// last blocks alone (what the padding check looks at); a ciphertext that
// does not decrypt gives the error decrypting all of it gives.
[[nodiscard]] HalvoResult<size_t> sealed_plain_len(const AesKey& key, ConstBytes cipher);

// Decrypts a record's ciphertext into `out`, which is exactly as long as
// its plaintext (what sealed_plain_len gave): the bytes go straight where
// the caller wants them instead of through a copy. InvalidData when the
// ciphertext does not decrypt to that many bytes, the decryption's error
// when it does not decrypt.
[[nodiscard]] HalvoResult<void> open_record(const AesKey& key, ConstBytes cipher, MutBytes out);

// `plain`, a record's decrypted length, when it is at most `max_record`;
// InvalidData over it. The padding may be anything from 1 byte to the whole
// ciphertext, so a record of full room with short padding decrypts to up to
// 15 bytes more than `max_record`, and the receive loop makes room for
// `max_record` before each record.
[[nodiscard]] HalvoResult<size_t> bounded_plain(size_t plain, size_t max_record);

// Takes a connection's bytes in whatever pieces they come and hands out
// whole records' plaintext. It reads ahead: its buffer holds a maximal
// record and room for as much again, so one socket read may bring several
// records (each decrypted in place when it is taken). After an error it
// must not be fed again.
class RecordReader {
 public:
  RecordReader(AesKey key, size_t max_record);

  // Where the next bytes from the socket go, behind those buffered. Never
  // empty while no whole record is buffered.
  MutBytes writable();
  // `n` bytes were written at the front of the last writable(); the first
  // whole record buffered, as next() gives it.
  [[nodiscard]] HalvoResult<std::optional<ConstBytes>> commit(size_t n);
  // The same, the records left for next() or next_sealed().
  void added(size_t n) { end_ += n; }
  // The next whole record's plaintext (inside the reader, valid until the
  // next writable(); empty: the sender closed its side); nothing while more
  // bytes are needed. A length over the record room is OutOfLimit, a bad
  // ciphertext the decryption's error, a plaintext over max_record
  // InvalidData.
  [[nodiscard]] HalvoResult<std::optional<ConstBytes>> next();
  // The same record still encrypted: its ciphertext (inside the reader,
  // valid until the next writable()), with the same checks of its length.
  [[nodiscard]] HalvoResult<std::optional<MutBytes>> next_sealed();
  // Nothing buffered.
  bool at_boundary() const { return start_ == end_; }
  // The next record's length is buffered whole: the end of the connection
  // now ends a record early. Before that (nothing, or one byte of the
  // length) the end is the remote's close.
  bool has_length() const { return end_ - start_ >= kRecordHeaderLen; }

 private:
  AesKey key_;
  size_t max_record_;
  size_t room_;               // the ciphertext room of a maximal record
  // Records as they came: header, ciphertext; only bytes read in are read
  // back, so left unzeroed.
  types::UninitBytes buf_;
  size_t start_ = 0;          // the first byte not handed out
  size_t end_ = 0;            // behind the last byte read
};

}  // namespace tolm_yro::stream::tcp
