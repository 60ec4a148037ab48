/*
 * Converts a union account's descriptor content to and from bytes: the left id, the right id, then
 * one service type byte. Both directions chain the rest of the buffer from field to field. Each
 * field's result passes through logged(), so a failure leaves a log line naming the step before it
 * reaches the caller.
 */
#include "tolm_base/objects/union_account.h"

#include "tolm_base/log/log.h"

namespace tolm_base::objects::union_account {

namespace {

// Hands the result back unchanged whether it succeeded or not, so it can wrap a step inside
// HALVO_TRY.
template <class R>
R logged(R r, std::string_view step) {
  if (!r.ok()) TOLM_ERROR(kUnionAccountTarget, "UnionAccountDescContent::{} error:{}", step, r.error().to_string());
  return r;
}

}  // namespace

HalvoResult<codec::raw::MutBytes> UnionAccountDescContent::raw_encode(codec::raw::MutBytes buf,
                                                                      codec::raw::Purpose p) const {
  // Checking the whole length first means a short buffer is refused before any field has been
  // written.
  if (buf.size() < kLen) {
    return HalvoError(HalvoErrorCode::OutOfLimit, "[raw_encode] not enough buffer for UnionAccountDescContent");
  }
  HALVO_TRY(auto rest, logged(codec::raw::encode(left, buf, p), "raw_encode/left"));
  HALVO_TRY(rest, logged(codec::raw::encode(right, rest, p), "raw_encode/right"));
  return logged(codec::raw::encode(service_type, rest, p), "raw_encode/service_type");
}

HalvoResult<codec::raw::Decoded<UnionAccountDescContent>> UnionAccountDescContent::raw_decode(
    codec::raw::ConstBytes buf) {
  HALVO_TRY(auto l, logged(codec::raw::decode<ObjectId>(buf), "raw_decode/left"));
  HALVO_TRY(auto r, logged(codec::raw::decode<ObjectId>(l.second), "raw_decode/right"));
  HALVO_TRY(auto s, logged(codec::raw::decode<uint8_t>(r.second), "raw_decode/service_type"));
  return codec::raw::Decoded<UnionAccountDescContent>{UnionAccountDescContent{l.first, r.first, s.first}, s.second};
}

}  // namespace tolm_base::objects::union_account
