#pragma once
// AES-256-CBC with PKCS#7 padding over many independent messages at once,
// all under one key and from one IV, as a batch of stream records is.
//
// One CBC chain is a run of dependent block encryptions, so a single record
// leaves the CPU's AES unit idle most of the time (each round waits for the
// one before). Records do not depend on each other: running up to 12 chains
// side by side, a round of each in turn (a longer batch goes 12 at a time),
// fills that wait with useful work, and a batch of 9 maximal records costs
// about what one did. The output is
// the same bytes as OpenSSL gives for each message on its own.
//
// OpenSSL has no call for this (its multi-block CBC is tied to TLS records
// with their MAC), so the rounds are the CPU's AES instructions, written
// here. Without them (or off x86-64) encrypt() declines and the caller
// encrypts each message through AesKey.

#include <cstddef>
#include <cstdint>

namespace tolm_yro::protocol::cbc {

struct Lane {
  // `len` plaintext bytes; may be `out` itself.
  const uint8_t* in = nullptr;
  // Room for the padded length: (len + 16) rounded down to 16.
  uint8_t* out = nullptr;
  size_t len = 0;
};

// Whether encrypt() runs on this CPU.
bool available();

// Encrypts every lane with the 32-byte key and the 16-byte IV that follows
// it in `key_iv`. False, with nothing written, when unavailable.
bool encrypt(const uint8_t* key_iv, const Lane* lanes, size_t count);

}  // namespace tolm_yro::protocol::cbc
