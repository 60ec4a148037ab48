/*
 * Encodes, decodes and prints the contents of a transaction descriptor and body. The descriptor is
 * laid out as nonce, caller, gas coin id, gas price, max fee, condition flag and counted body, and
 * measuring, encoding and decoding must agree on that layout. Each step hands the unused rest of
 * the buffer to the next one, and the first error ends the call. The body content goes through
 * protobuf instead, and the debug overloads nest through write_debug.
 */
#include "tolm_base/objects/tx.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/standard_objects.h"
#include "tolm_base/objects/object_debug.h"

namespace tolm_base::codec::protobuf {

// The language requires this specialization before any use that would instantiate the template for
// TxBodyContent, so it stands ahead of the codec macro below.
template <>
struct ProtobufTransform<objects::tx::TxBodyContent> : DataBodyTransform<objects::tx::TxBodyContent> {};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::tx {

namespace {

// nonce 8, gas_coin_id 1, gas_price 2, max_fee 4, condition flag 1.
constexpr size_t kFixedLen = 16;
constexpr uint8_t kConditionPresent = 1;

}  // namespace

// The tag byte on the wire is the index of the variant alternative, so reordering the alternatives
// would change the byte format.
HalvoResult<raw::Decoded<TxCaller>> TxCaller::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto d, raw::decode<decltype(value)>(buf));
  return raw::Decoded<TxCaller>{TxCaller{std::move(d.first)}, d.second};
}

HalvoResult<raw::Decoded<CoinTokenId>> CoinTokenId::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto d, raw::decode<decltype(value)>(buf));
  return raw::Decoded<CoinTokenId>{CoinTokenId{d.first}, d.second};
}

// For example, a 33-byte id caller and a 2-byte body give 16 + 33 + 1 + 2 = 52, where the 1 is the
// width of the body's count.
HalvoResult<size_t> TxDescContent::raw_measure(raw::Purpose p) const {
  HALVO_TRY(size_t n, caller.raw_measure(p));
  return kFixedLen + n + raw::usize_width(body.body.size()) + body.body.size();
}

HalvoResult<raw::MutBytes> TxDescContent::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  HALVO_TRY(auto rest, raw::encode(nonce, buf, p));
  HALVO_TRY(rest, caller.raw_encode(rest, p));
  HALVO_TRY(rest, raw::encode(gas_coin_id, rest, p));
  HALVO_TRY(rest, raw::encode(gas_price, rest, p));
  HALVO_TRY(rest, raw::encode(max_fee, rest, p));
  // There is no condition field to write, so the flag is a constant 0. It still takes its byte,
  // which kFixedLen counts.
  HALVO_TRY(rest, raw::encode(uint8_t{0}, rest, p));
  return raw::encode_payload(body.body, rest);
}

HalvoResult<raw::Decoded<TxDescContent>> TxDescContent::raw_decode(raw::ConstBytes buf) {
  TxDescContent out;
  HALVO_TRY(auto rest, raw::decode_into(out.nonce, buf));
  HALVO_TRY(rest, raw::decode_into(out.caller, rest));
  HALVO_TRY(rest, raw::decode_into(out.gas_coin_id, rest));
  HALVO_TRY(rest, raw::decode_into(out.gas_price, rest));
  HALVO_TRY(rest, raw::decode_into(out.max_fee, rest));
  uint8_t condition = 0;
  HALVO_TRY(rest, raw::decode_into(condition, rest));
  // Only 1 is refused. Values such as 0 or 2 pass as no condition, and encoding the result writes
  // 0 in their place.
  if (condition == kConditionPresent) return HalvoError(HalvoErrorCode::NotSupport, "not implemented");
  HALVO_TRY(auto body, raw::decode_payload(rest));
  out.body.body = std::move(body.first);
  return raw::Decoded<TxDescContent>{std::move(out), body.second};
}

HALVO_PROTOBUF_CONTENT_CODEC(TxBodyContent)

void debug_fmt(DebugWriter& w, const TxCaller& c) {
  // Looked up by the variant's index, so the names must keep the order of the alternatives, and a
  // new alternative needs a name here too.
  static constexpr std::string_view kNames[] = {"People", "Device", "Group", "Union", "Revev", "Id"};
  write_variant(w, kNames[c.value.index()], c.value);
}

void debug_fmt(DebugWriter& w, const CoinTokenId& c) {
  if (const auto* coin = std::get_if<uint8_t>(&c.value)) {
    w.open_tuple("Coin").item({}, [&](DebugWriter& o) { write_debug(o, *coin); }).close();
  } else {
    w.open_tuple("Token").item({}, [&](DebugWriter& o) { write_debug(o, std::get<ObjectId>(c.value)); }).close();
  }
}

void debug_fmt(DebugWriter& w, const TxBody& b) {
  w.open_struct("TxBody").item("body", [&](DebugWriter& o) { write_debug(o, b.body); }).close();
}

void debug_fmt(DebugWriter& w, const TxDescContent& c) {
  w.open_struct("TxDescContent")
      .item("nonce", [&](DebugWriter& o) { write_debug(o, c.nonce); })
      .item("caller", [&](DebugWriter& o) { write_debug(o, c.caller); })
      .item("gas_coin_id", [&](DebugWriter& o) { write_debug(o, c.gas_coin_id); })
      .item("gas_price", [&](DebugWriter& o) { write_debug(o, c.gas_price); })
      .item("max_fee", [&](DebugWriter& o) { write_debug(o, c.max_fee); })
      .item("condition", [&](DebugWriter& o) { o.write("None"); })
      .item("body", [&](DebugWriter& o) { write_debug(o, c.body); })
      .close();
}

void debug_fmt(DebugWriter& w, const TxBodyContent& c) {
  w.open_struct("TxBodyContent").item("data", [&](DebugWriter& o) { write_debug(o, c.data); }).close();
}

void debug_fmt(DebugWriter& w, const ActionDescContent&) { w.open_struct("ActionDescContent").close(); }
void debug_fmt(DebugWriter& w, const ActionBodyContent&) { w.open_struct("ActionBodyContent").close(); }

}  // namespace tolm_base::objects::tx
