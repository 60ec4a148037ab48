#pragma once
// The meta chain's transactions: standard Tx objects (obj_type 12) whose desc
// content is the meta-chain form of TxDescContent. It is the standard content
// (tolm_base::TxDescContent, which keeps obj_type 12's own form and ids) up to
// its last field: where the standard content carries the body as a byte
// string, this one reads a list of MetaTxBody behind the same USize length.
// Producers put the list's byte length there, so either reading takes the
// same bytes; this decoder reads the length and goes by the list alone.
//
//   nonce i64 | caller TxCaller | gas_coin_id u8 | gas_price u16 |
//   max_fee u32 | condition flag u8 | body length USize | count USize | bodies
//
// Also the logs of a transaction's receipt (TxLog).

#include <cstdint>
#include <variant>
#include <vector>

#include "tolm_base/objects/any_named_object.h"
#include "tolm_base_meta/tx/meta_tx_body.h"

namespace tolm_base_meta::tx {

// The condition flag: no condition has a layout, so a flag of 1 fails the
// decode ("not implemented") and any other byte means none.
struct TxCondition {
  static constexpr std::optional<size_t> raw_bytes() { return 1; }
  static HalvoResult<Decoded<TxCondition>> raw_decode(ConstBytes buf);
  friend bool operator==(const TxCondition&, const TxCondition&) = default;
};

struct MetaTxBodyList {
  std::vector<MetaTxBody> bodies;
  static HalvoResult<Decoded<MetaTxBodyList>> raw_decode(ConstBytes buf);
  friend bool operator==(const MetaTxBodyList&, const MetaTxBodyList&) = default;
};

// The meta-chain form of the Tx desc content.
struct TxDescContent {
  int64_t nonce = 0;
  tolm_base::TxCaller caller;
  uint8_t gas_coin_id = 0;
  uint16_t gas_price = 0;
  uint32_t max_fee = 0;
  TxCondition condition;
  MetaTxBodyList body;

  static constexpr uint16_t obj_type() { return 12; }
  HALVO_RAW_FIELDS(nonce, caller, gas_coin_id, gas_price, max_fee, condition, body)
  friend bool operator==(const TxDescContent&, const TxDescContent&) = default;
};

using MetaTxType = tolm_base::StandardObjectType<TxDescContent, tolm_base::TxBodyContent>;
// A Tx object as meta-chain data carries it.
using MetaTx = tolm_base::NamedObjectBase<MetaTxType>;

// ---- logs ----

struct ContractLog {
  ObjectId address;
  std::vector<GenericArray> topics;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(address, topics, data)
  friend bool operator==(const ContractLog&, const ContractLog&) = default;
};

struct TxLog {
  enum Kind : uint8_t { ContractLog = 0, DataLog = 1 };
  using Value = std::variant<tx::ContractLog, std::vector<uint8_t>>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<TxLog>> raw_decode(ConstBytes buf);
  friend bool operator==(const TxLog&, const TxLog&) = default;
};

}  // namespace tolm_base_meta::tx
