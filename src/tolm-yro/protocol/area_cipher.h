#pragma once
// Opening a box's sealed area: AES-256-CBC decryption in place and the
// PKCS#7 padding stripped, giving what AesKey::inplace_decrypt gives (the
// same plaintext, length and errors).
//
// A datagram's area is decrypted on the receive thread, which mostly has
// just woken: OpenSSL's way there (the key's context, the EVP layers and
// its provider) is a long path through cold caches, and its CBC decryption
// runs on the 128-bit AES instructions. The multi-buffer library's cipher
// burst goes straight to its CBC code, which runs on the 512-bit ones
// (VAES) where the CPU has them, under a key schedule each thread keeps for
// the key it used last.

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/aes_key.h"

namespace tolm_yro::protocol::area_cipher {

// Decrypts data_len bytes of buf in place and strips the padding; the
// plaintext length. On failure the bytes are garbage and must be dropped.
[[nodiscard]] tolm_base::HalvoResult<size_t> open(const tolm_base::crypto::AesKey& key,
                                                  tolm_base::codec::raw::MutBytes buf, size_t data_len);

}  // namespace tolm_yro::protocol::area_cipher
