#pragma once
// The symmetric key pair two devices share for their boxes: `enc_key`
// encrypts the packages, `mix_key` only yields the mix hashes by which the
// receiver finds the pair again. Two pairs in one remote's list are the same
// key when their mix keys are equal; the enc key is not compared.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "tolm_base/crypto/aes_key.h"

namespace tolm_yro::history {

using tolm_base::crypto::aes::AesKey;
using tolm_base::crypto::aes::KeyMixHash;

struct MixAesKey {
  AesKey enc_key;
  AesKey mix_key;

  bool same_key(const MixAesKey& other) const { return mix_key == other.mix_key; }
  // The unsalted hash: the key's identity in the store.
  KeyMixHash base_hash() const { return mix_key.mix_hash(); }
  // The hash a sender puts on a box in wall-clock minute `minute`.
  KeyMixHash salted_hash(uint64_t minute) const { return mix_key.mix_hash(minute); }

  // For log lines about key changes: a fixed placeholder stands for each
  // key, so neither the bytes nor anything computed from them is shown.
  static constexpr std::string_view kPlaceholder = "***";
  static constexpr std::string_view kText = "enc ***, mix ***";
  std::string to_string() const { return std::string(kText); }

  // Keys the enc key's cipher contexts now, one block each way. Copies of a
  // key share the contexts it has; a copy of a key that has none keys its
  // own on first use and frees them with itself, which costs more than
  // encrypting a datagram. A key that is stored and copied per box (the key
  // store's, a UDP tunnel's) calls this once, when it is stored.
  void keep_contexts() const {
    std::array<uint8_t, AesKey::kBlock> block{};
    if (enc_key.inplace_encrypt(block, 0).ok()) (void)enc_key.inplace_decrypt(block, block.size());
  }
};

// A key's announcement state, in wire order.
enum class KeyState : uint8_t {
  Received = 0,     // the remote made it and sent it in an Exchange
  Confirmed = 1,    // made here, and the remote has used it since
  Unconfirmed = 2,  // made here; the remote may not know it yet
};

}  // namespace tolm_yro::history

template <>
struct fmt::formatter<tolm_yro::history::MixAesKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tolm_yro::history::MixAesKey&, Ctx& ctx) const {
    constexpr std::string_view text = tolm_yro::history::MixAesKey::kText;
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
