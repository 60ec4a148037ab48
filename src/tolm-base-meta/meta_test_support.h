#pragma once
// Byte texts for the meta-chain tests: every vector is written out by hand
// from the wire tables, piece by piece, and never produced by an encoder.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"

namespace tolm_base_meta::test {

using Bytes = std::vector<uint8_t>;
using tolm_base::HalvoResult;
namespace raw = tolm_base::codec::raw;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

inline Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  uint8_t hi = 0;
  bool have = false;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (have)
      out.push_back(static_cast<uint8_t>(hi << 4 | nibble(c)));
    else
      hi = nibble(c);
    have = !have;
  }
  return out;
}

// Big-endian integers as hex.
inline std::string u64(uint64_t v) { return fmt::format("{:016x}", v); }
inline std::string u32(uint32_t v) { return fmt::format("{:08x}", v); }

// n bytes of value b, as hex.
inline std::string fill(uint8_t b, size_t n = 32) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b);
  return out;
}

inline std::array<uint8_t, 32> bytes32(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

// The secp256k1 generator point as a raw PublicKey: type byte 0a, 33 bytes.
inline constexpr std::string_view kKey = "0a0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline constexpr std::string_view kUid = "000102030405060708090a0b0c0d0e0f";

// A Device desc with its context: flags 0x4000, key type 1, the key, version
// 0, format 0, content size 16, the unique id.
inline std::string device_desc_hex() { return "0001 4000 01" + std::string(kKey) + "00 00 0010" + std::string(kUid); }

// The shortest UnionAccount object: type 6, no flags, content size 65.
inline std::string union_account_hex() { return "0006 0000 00 00 0041" + fill(0x11) + fill(0x22) + "07"; }

// A meta Tx object without body: caller Id(0x33..), one body of tag 6 (an id
// of 0x44..). Content: nonce 8 | caller 33 | 1 | 2 | 4 | condition 1 |
// length 1 | count 1 | body 33 = 84 bytes.
inline std::string meta_tx_hex(uint8_t nonce_low = 1) {
  return "000c 0000 00 00 0054" + fill(0, 7) + fmt::format("{:02x}", nonce_low) + "05" + fill(0x33) +
         "02 0003 00000064 00 22 01 06" + fill(0x44);
}

// The USize form of n, shortest, as hex (for the content lengths a test
// assembles around its hand-written bytes).
inline std::string usize_hex(uint64_t n) {
  if (n < 0x40) return fmt::format("{:02x}", n);
  if (n <= 0x3fff) return fmt::format("{:04x}", 0x4000 | n);
  return fmt::format("{:08x}", 0xc0000000u | n);
}
// Hex digits without blanks, counted as bytes.
inline size_t hex_len(std::string_view text) { return hex(text).size(); }

template <class T>
HalvoResult<raw::Decoded<T>> decode_hex(std::string_view text, Bytes& keep) {
  keep = hex(text);
  return raw::decode<T>(keep);
}

// The messages of the error records, in order.
inline std::vector<std::string> error_records(const ScopedCapture& cap_const) {
  auto& cap = const_cast<ScopedCapture&>(cap_const);
  std::vector<std::string> out;
  for (const auto& e : cap.sink().entries()) {
    if (e.level == LogLevel::Error) out.push_back(e.message);
  }
  return out;
}

inline bool is_not_support_text(std::string_view msg) {
  return msg.rfind("file:", 0) == 0 && msg.find(" line:") != std::string_view::npos && msg.size() >= 11 &&
         msg.substr(msg.size() - 11) == " NotSupport";
}

}  // namespace tolm_base_meta::test
