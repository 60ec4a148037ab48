#pragma once
// The Tx object: a transaction to a chain. Its desc names the caller, a nonce
// and the fee terms and carries the payload as opaque bytes; its body one
// more opaque byte string. The Action object has empty contents: all it says
// lies in its desc fields. The caller and coin-or-token types also serve the
// meta-chain's own transactions.
//
// TxDescContent layout (big-endian):
//   nonce i64 | caller | gas_coin_id u8 | gas_price u16 | max_fee u32 |
//   condition flag u8 (always 0) | body length USize | body bytes
// A caller is its tag (USize) and then a whole self-contained desc (context
// first) or a 32-byte id.

#include <cstdint>
#include <variant>
#include <vector>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/union_account.h"

namespace tolm_base::objects::tx {

namespace raw = codec::raw;

inline constexpr std::string_view kTxTarget = "tolm_base::objects::tx";

struct TxCaller {
  // The tags, which are the variant's indexes.
  enum Kind : uint8_t { People = 0, Device = 1, Group = 2, Union = 3, Revev = 4, Id = 5 };

  std::variant<NamedObjectDesc<PeopleDescContent>, NamedObjectDesc<DeviceDescContent>,
               NamedObjectDesc<SimpleGroupDescContent>, NamedObjectDesc<UnionAccountDescContent>, ObjectId, ObjectId>
      value;

  static TxCaller id(const ObjectId& id) { return TxCaller{decltype(value)(std::in_place_index<Id>, id)}; }
  static TxCaller revev(const ObjectId& id) { return TxCaller{decltype(value)(std::in_place_index<Revev>, id)}; }
  Kind kind() const { return static_cast<Kind>(value.index()); }

  HalvoResult<size_t> raw_measure(raw::Purpose p) const { return raw::measure(value, p); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const {
    return raw::encode(value, buf, p);
  }
  static HalvoResult<raw::Decoded<TxCaller>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const TxCaller&, const TxCaller&) = default;
};

// Coin 0 with its one-byte coin id, Token 1 with the token's object id.
struct CoinTokenId {
  std::variant<uint8_t, ObjectId> value;

  static CoinTokenId coin(uint8_t id) { return CoinTokenId{id}; }
  static CoinTokenId token(const ObjectId& id) { return CoinTokenId{id}; }

  HalvoResult<size_t> raw_measure(raw::Purpose p) const { return raw::measure(value, p); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const {
    return raw::encode(value, buf, p);
  }
  static HalvoResult<raw::Decoded<CoinTokenId>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const CoinTokenId&, const CoinTokenId&) = default;
};

// The transaction payload, opaque here.
struct TxBody {
  std::vector<uint8_t> body;
  friend bool operator==(const TxBody&, const TxBody&) = default;
};

// No kind of condition is defined, so a content never holds one: the flag
// byte is written as 0, and a flag of 1 on input is refused.
struct TxDescContent {
  int64_t nonce = 0;
  TxCaller caller;
  uint8_t gas_coin_id = 0;
  uint16_t gas_price = 0;
  uint32_t max_fee = 0;
  TxBody body;

  static constexpr uint16_t obj_type() { return 12; }
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(raw::Purpose p) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  static HalvoResult<raw::Decoded<TxDescContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const TxDescContent&, const TxDescContent&) = default;
};

// One protobuf bytes field, `data`.
struct TxBodyContent {
  std::vector<uint8_t> data;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<TxBodyContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const TxBodyContent&, const TxBodyContent&) = default;
};

struct ActionDescContent : group::EmptyContent<ActionDescContent> {
  static constexpr uint16_t obj_type() { return 13; }
};
struct ActionBodyContent : group::EmptyContent<ActionBodyContent> {};

// Debug texts: "TxDescContent { nonce: 1, caller: Id(<id>), gas_coin_id: 5,
// gas_price: 258, max_fee: 256, condition: None, body: TxBody { body: [170] } }".
void debug_fmt(DebugWriter& w, const TxCaller& c);
void debug_fmt(DebugWriter& w, const CoinTokenId& c);
void debug_fmt(DebugWriter& w, const TxBody& b);
void debug_fmt(DebugWriter& w, const TxDescContent& c);
void debug_fmt(DebugWriter& w, const TxBodyContent& c);
void debug_fmt(DebugWriter& w, const ActionDescContent& c);
void debug_fmt(DebugWriter& w, const ActionBodyContent& c);

}  // namespace tolm_base::objects::tx

namespace tolm_base {
using objects::tx::ActionBodyContent;
using objects::tx::ActionDescContent;
using objects::tx::CoinTokenId;
using objects::tx::TxBody;
using objects::tx::TxBodyContent;
using objects::tx::TxCaller;
using objects::tx::TxDescContent;
}  // namespace tolm_base
