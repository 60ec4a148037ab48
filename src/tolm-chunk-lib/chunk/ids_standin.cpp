/*
 * Hashes chunk bytes with SHA-256 and packs the length and hash into a chunk id, which is printed
 * as base-58 text.
 */
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "tolm_chunk_lib/ids.h"

namespace tolm_chunk_lib {

HashValue hash_data(std::span<const uint8_t> data) {
  HashValue h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.bytes.data(), &n, EVP_sha256(), nullptr);
  return h;
}

ChunkId ChunkId::make(const HashValue& hash, uint32_t len) {
  ChunkId id;
  id.bytes[0] = 0x5C;
  // Low byte first: 0x01020304 is stored as 04 03 02 01. The first 27 hash bytes follow.
  for (int i = 0; i < 4; ++i) id.bytes[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  std::memcpy(id.bytes.data() + 5, hash.bytes.data(), 27);
  return id;
}

std::string ChunkId::to_string() const {
  static const char* kAlpha = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<uint8_t> digits;
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Long division, with digits kept lowest first: a lone byte 92 gives 34 then 1, printed in
  // reverse as "2b". Leading zero bytes add no digits, so each becomes a '1'.
  for (size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlpha[*it]);
  return out;
}

}  // namespace tolm_chunk_lib
