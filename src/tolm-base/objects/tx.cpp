#include "tolm_base/objects/tx.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/standard_objects.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::tx::TxBodyContent> : DataBodyTransform<objects::tx::TxBodyContent> {};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::tx {

namespace {

// nonce 8, gas_coin_id 1, gas_price 2, max_fee 4, condition flag 1.
constexpr size_t kFixedLen = 16;
constexpr uint8_t kConditionPresent = 1;

}  // namespace

HalvoResult<raw::Decoded<TxCaller>> TxCaller::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto d, raw::decode<decltype(value)>(buf));
  return raw::Decoded<TxCaller>{TxCaller{std::move(d.first)}, d.second};
}

HalvoResult<raw::Decoded<CoinTokenId>> CoinTokenId::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto d, raw::decode<decltype(value)>(buf));
  return raw::Decoded<CoinTokenId>{CoinTokenId{d.first}, d.second};
}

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
  if (condition == kConditionPresent) return HalvoError(HalvoErrorCode::NotSupport, "not implemented");
  HALVO_TRY(auto body, raw::decode_payload(rest));
  out.body.body = std::move(body.first);
  return raw::Decoded<TxDescContent>{std::move(out), body.second};
}

HALVO_PROTOBUF_CONTENT_CODEC(TxBodyContent)

}  // namespace tolm_base::objects::tx
