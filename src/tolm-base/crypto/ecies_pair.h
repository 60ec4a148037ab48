#pragma once
// Encapsulation with a key pair made just now, internal to tolm-base: the
// pair's public point is already known, and computing it from the
// secret again would cost about a third of the encapsulation.

#include <secp256k1.h>

#include "tolm_base/base/result.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/ecies.h"

namespace tolm_base::crypto::ecies {

// The same key as encapsulate(ephemeral.secret, peer), when public_key is
// the secret's point (as generate_keypair makes it).
[[nodiscard]] HalvoResult<AesKey> encapsulate(const Keypair& ephemeral, const secp256k1_pubkey& peer);

}  // namespace tolm_base::crypto::ecies
