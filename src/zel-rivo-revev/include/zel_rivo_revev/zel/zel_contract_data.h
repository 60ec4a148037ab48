#pragma once
// The chain order data record: which chain order stands behind a contract,
// which miner account it names, the merkle root of the data when known, and
// the chunk size the data is cut in. It travels as the contract desc's
// witness, encoded as the protobuf message ZelContractData (proto3
// presence: the two texts are written when not empty, the optional fields
// when present); its raw form is exactly the message bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"

namespace zel_rivo_revev::zel {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kZelTarget = "zel_rivo_revev::zel::zel";
// The chunk size of a contract that names none.
inline constexpr uint32_t kDefaultChunkSize = 4194304;

// The message as it is on the wire.
struct ZelContractData {
  std::string order_id;                              // 1, string
  std::string revev_zel_account;                     // 2, string
  std::optional<std::vector<uint8_t>> merkle_root;   // 3, optional bytes
  std::optional<uint32_t> chunk_size;                // 4, optional uint32

  // Decodes the whole input as one message; fields 5 and up are skipped, a
  // later occurrence of a field replaces an earlier one.
  [[nodiscard]] static HalvoResult<ZelContractData> merge(raw::ConstBytes buf);
  size_t encoded_len() const;
  // Writes the fields in order 1 to 4; `buf` holds at least encoded_len().
  void encode_raw(raw::MutBytes buf) const;
  friend bool operator==(const ZelContractData&, const ZelContractData&) = default;
};

struct ZELContractData {
  std::string order_id;
  std::string revev_zel_account;
  std::optional<HashValue> merkle_root;
  std::optional<uint32_t> chunk_size;

  ZelContractData to_message() const;
  [[nodiscard]] static HalvoResult<ZELContractData> from_message(ZelContractData m);

  HalvoResult<size_t> raw_measure(raw::Purpose = std::nullopt) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose = std::nullopt) const;
  [[nodiscard]] static HalvoResult<raw::Decoded<ZELContractData>> raw_decode(raw::ConstBytes buf);
  HalvoResult<std::vector<uint8_t>> to_vec() const;

  // The chunk size readers use: the named one, or 4 MiB.
  uint32_t effective_chunk_size() const { return chunk_size.value_or(kDefaultChunkSize); }

  // ZELContractData { order_id: "..", revev_zel_account: "..", merkle_root: Some(..)|None, chunk_size: Some(n)|None }
  std::string debug_string() const;
  friend bool operator==(const ZELContractData&, const ZELContractData&) = default;
};

}  // namespace zel_rivo_revev::zel
