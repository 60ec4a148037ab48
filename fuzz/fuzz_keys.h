/*
 * Builds private keys from constants in the source, so a run that uses them sees the same identity
 * each time. The RSA key goes from hex text to bytes, gets a short header and passes through the
 * library's own decoder; the secp256k1 keys are made straight from 32 counting bytes. The two
 * argument-free getters build their key on first use and then hand out a reference to that one
 * object, while the counting variant builds a new key on each call.
 */
#pragma once
// Fixed keys of the fuzz targets: made for them only, never used elsewhere.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tolm_base/crypto/private_key.h"

namespace fuzz_keys {

using tolm_base::crypto::PrivateKey;

inline std::vector<uint8_t> from_hex(const char* text) {
  std::vector<uint8_t> out;
  // Stops at the terminator, so an odd last digit is dropped; digits must be 0-9 or lowercase a-f,
  // as nothing checks them.
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
    auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    out.push_back(static_cast<uint8_t>(nib(text[i]) << 4 | nib(text[i + 1])));
  }
  return out;
}

// A 1024-bit RSA key made for the fuzz targets only, in the key-file form.
inline const char kRsaDer[] =
    "3082025d02010002818100ad877f4a5ad89a50be34727d4a8e4cb221be1605e3b5220e0bcd70b5f69f54914113daea1c"
    "38e8735dfbc7b6a6b71cae536af3afac9ed922cd5012e292667aa65cb811c5fb8af4bd53950453a250d7792d32c93c52"
    "cdf429e5ef0c1dcdb703b558c9b27f75b03e79c5dd041436ca61704b03cd4ad2234d4e478274d2168a714d0203010001"
    "0281803c88be00e43c1768ff51307740a0ef645c9d00f5c0ff9907a95a5b6d3ec14a30f9b0c17755ad0c79e25948cc10"
    "d063f2f42aa523ad66247d1d7e47783e75fd66a4773856b7f9d7561898dc567efe36f8ba24d226ba5e8af6bc936e3b7e"
    "5f9a7508176aa45592a49dfc8db3e6ad2913101881a8e8195571ac259f19776e8bca49024100d46181737bd7f9782507"
    "cefff86c075d10060c4c33c5a53f4e780dda22f16d322447c8f4a1608e189bb30b5cbe62dd12d232328fc836aa164260"
    "4dd136dc8207024100d12b43c6a8cf7f94ffcd50beec04dc64ee48c04d643dee10a575c09f4d36f17f4d5c758f6543c5"
    "c8481c204ea612304d7c8fbf20268cf42ea4f44c0fc4358d0b024100ba69170979131939762f436672f2c707cd0fb1ed"
    "94a78f2260ca894604d3a98790469dc0f28060588319050913668d2a7eea666cc34c0fc057e4558923c12a330241009a"
    "e3a0d2b11ac66cfd677a4d86d4aaa78ad410a2be822591ea1462491492850e31a92fdcb9ae0ffd99784a6c3309f0fed0"
    "2859ed62dea9cb089766e39df5d1b5024054b485ce170ffae6be7f68f578437b0c879c001146e517717fe6d523492c07"
    "a8499797cff22ba4cc46aa2826f1e855c11083618d454620e81ecec8b0053532c8";

inline const PrivateKey& rsa_key() {
  static const PrivateKey k = [] {
    auto der = from_hex(kRsaDer);
    // The size goes in high byte first: 609 bytes (0x0261) would give 00 02 61.
    std::vector<uint8_t> file{0x00, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    file.insert(file.end(), der.begin(), der.end());
    auto d = PrivateKey::raw_decode(file);
    if (!d) std::abort();
    return d->first;
  }();
  return k;
}

inline const PrivateKey& secp_key() {
  static const PrivateKey k = [] {
    std::vector<uint8_t> s(32);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i + 1);
    // The result is dereferenced unchecked, which needs a valid scalar: 1 to 32 is nonzero and
    // below the curve order.
    return PrivateKey(*tolm_base::crypto::ecies::SecretKey::from_bytes(s));
  }();
  return k;
}

// A secp256k1 key whose secret is the bytes first, first + 1, ...: each
// target keeps a local identity of its own.
inline PrivateKey counting_secp_key(uint8_t first) {
  std::vector<uint8_t> s(32);
  // The sum wraps at 256, so 250 gives 250 to 255, then 0 to 25; a first of 1 gives the same
  // secret as secp_key.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return PrivateKey(*tolm_base::crypto::ecies::SecretKey::from_bytes(s));
}

}  // namespace fuzz_keys
