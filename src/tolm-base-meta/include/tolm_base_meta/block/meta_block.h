#pragma once
// Blocks of the meta chain, two object types: 300 (MetaObject300, the first
// block form, MetaBlockV1) and 303 (MetaBlock, the current form). The desc
// and body of 303 are versioned: its first desc form embeds a whole type-300
// desc (context included, inside the content size), its first body form a
// whole type-300 object. Bodies list the block's Tx objects, their receipts
// and, from the second body form on, its events.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tolm_base_meta/event/meta_event.h"
#include "tolm_base_meta/objects/meta_objects.h"
#include "tolm_base_meta/tx/meta_tx.h"

namespace tolm_base_meta::block {

using tolm_base::HashValue;
using tolm_base::ObjectId;
using tx::MetaTx;
using tx::TxLog;

// ---- receipts ----

struct ReceiptV1 {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  HALVO_RAW_FIELDS(result, fee_used)
  friend bool operator==(const ReceiptV1&, const ReceiptV1&) = default;
};

struct ReceiptV2 {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  std::vector<TxLog> logs;
  HALVO_RAW_FIELDS(result, fee_used, logs)
  friend bool operator==(const ReceiptV2&, const ReceiptV2&) = default;
};

struct TxReceipt {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  std::vector<TxLog> logs;
  std::optional<ObjectId> address;
  std::optional<std::vector<uint8_t>> output;
  HALVO_RAW_FIELDS(result, fee_used, logs, address, output)
  friend bool operator==(const TxReceipt&, const TxReceipt&) = default;
};

// ---- type 300 ----

struct MetaBlockV1BodyContent {
  std::vector<MetaTx> transactions;
  std::vector<ReceiptV1> receipts;
  HALVO_RAW_FIELDS(transactions, receipts)
  friend bool operator==(const MetaBlockV1BodyContent&, const MetaBlockV1BodyContent&) = default;
};

using MetaObject300Type = tolm_base::StandardObjectType<objects::MetaBlockV1DescContent, MetaBlockV1BodyContent>;
using MetaObject300 = tolm_base::NamedObjectBase<MetaObject300Type>;
using MetaBlockV1 = MetaObject300;

// ---- type 303 ----

struct MetaBlockDescV2 {
  int64_t number = 0;
  ObjectId id_1;
  HashValue hash_1;
  ObjectId id_2;
  HashValue hash_2;
  HashValue hash_3;
  HashValue hash_4;
  HALVO_RAW_FIELDS(number, id_1, hash_1, id_2, hash_2, hash_3, hash_4)
  friend bool operator==(const MetaBlockDescV2&, const MetaBlockDescV2&) = default;
};

struct MetaBlockDescContent {
  enum Kind : uint8_t { V1 = 0, V2 = 1 };
  // V1 keeps the obj_type its embedded context names, whatever it is.
  using Value = std::variant<objects::MetaObject300Desc, MetaBlockDescV2>;
  Value value;

  static constexpr uint16_t obj_type() { return 303; }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<MetaBlockDescContent>> raw_decode(ConstBytes buf);
  friend bool operator==(const MetaBlockDescContent&, const MetaBlockDescContent&) = default;
};

struct MetaBlockBodyV2 {
  std::vector<MetaTx> transactions;
  std::vector<ReceiptV2> receipts;
  std::vector<event::BlockEventRecord> events;
  HALVO_RAW_FIELDS(transactions, receipts, events)
  friend bool operator==(const MetaBlockBodyV2&, const MetaBlockBodyV2&) = default;
};

struct MetaBlockBodyV3 {
  std::vector<MetaTx> transactions;
  std::vector<TxReceipt> receipts;
  std::vector<event::BlockEventRecord> events;
  HALVO_RAW_FIELDS(transactions, receipts, events)
  friend bool operator==(const MetaBlockBodyV3&, const MetaBlockBodyV3&) = default;
};

struct MetaBlockBodyContent {
  enum Kind : uint8_t { V1 = 0, V2 = 1, V3 = 2 };
  using Value = std::variant<MetaObject300, MetaBlockBodyV2, MetaBlockBodyV3>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<MetaBlockBodyContent>> raw_decode(ConstBytes buf);
  friend bool operator==(const MetaBlockBodyContent&, const MetaBlockBodyContent&) = default;
};

using MetaBlockType = tolm_base::StandardObjectType<MetaBlockDescContent, MetaBlockBodyContent>;
using MetaBlock = tolm_base::NamedObjectBase<MetaBlockType>;
using MetaObject303 = MetaBlock;

}  // namespace tolm_base_meta::block
