/*
 * Decodes the parts of the Tx content that follow the fee: the condition flag, where only 1 is
 * refused, then the body list.
 */
#include "tolm_base_meta/tx/meta_tx.h"

namespace tolm_base_meta::tx {

HalvoResult<Decoded<TxCondition>> TxCondition::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto flag, raw::decode<uint8_t>(buf));
  if (flag.first == 1) return HalvoError(HalvoErrorCode::NotSupport, "not implemented");
  return Decoded<TxCondition>{TxCondition{}, flag.second};
}

HalvoResult<Decoded<MetaTxBodyList>> MetaTxBodyList::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto len, raw::decode_usize(buf));
  MetaTxBodyList out;
  // The length just read is dropped: the list's own count decides where it ends.
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.bodies, len.second));
  return Decoded<MetaTxBodyList>{std::move(out), rest};
}

TOLM_META_DEFINE_ENUM_DECODE(TxLog)

}  // namespace tolm_base_meta::tx
