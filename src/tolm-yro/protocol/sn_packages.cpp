// The super-node packages: ping, call and called, with their answers.
#include "protocol/field_codec.h"

namespace tolm_yro::protocol {

// One field list serves both directions: Io decides whether p is read or written, so the two sides
// cannot drift apart in order or bits. Moving a line or changing a bit changes the wire format.
template <class Self, class Io>
HalvoResult<void> SnCall::fields(Self& p, Io& io) {
  // The two versions have no presence bit, so nothing could tell a reader that one was left out.
  HALVO_CHECK(io.unflagged(p.protocol_version));
  HALVO_CHECK(io.unflagged(p.stack_version));
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySequence));
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeySnDeviceId));
  HALVO_CHECK(io.keyed(p.to_peer_id, 0x0004, kKeyToDeviceId));
  HALVO_CHECK(io.keyed(p.from_peer_id, 0x0008, kKeyFromDeviceId));
  // Plain fields holding an optional list behind a flag byte.
  HALVO_CHECK(io.plain(p.reverse_endpoint_array, 0x0010, "SnCall.reverse_endpoint_array"));
  HALVO_CHECK(io.plain(p.active_pn_list, 0x0020, "SnCall.active_pn_list"));
  HALVO_CHECK(io.keyed_opt(p.peer_info, 0x0040, kKeyDeviceDesc));
  HALVO_CHECK(io.keyed(p.send_time, 0x0080, kKeySendTime));
  HALVO_CHECK(io.plain(p.payload, 0x0100, "SnCall.payload"));
  // The ten flagged fields use the bits 0x0001 to 0x0200 once each; a new field needs a bit that
  // this package has not yet taken.
  HALVO_CHECK(io.flag(p.call_flag, 0x0200));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnCall)

template <class Self, class Io>
HalvoResult<void> SnCallResp::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySeq));
  // The same member goes under kKeySnPeerId here but under kKeySnDeviceId in SnCall, so the key
  // cannot be inferred from the member name.
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeySnPeerId));
  HALVO_CHECK(io.plain(p.result, 0x0004, "SnCallResp.result"));
  HALVO_CHECK(io.keyed_opt(p.to_peer_info, 0x0008, kKeyToPeerInfo));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnCallResp)

template <class Self, class Io>
HalvoResult<void> SnCalled::fields(Self& p, Io& io) {
  // Written as a plain field, read as keyed under "sequence".
  HALVO_CHECK(io.plain_keyed(p.seq, 0x0001, kKeySequence));
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeySnDeviceId));
  HALVO_CHECK(io.keyed(p.to_peer_id, 0x0004, kKeyToDeviceId));
  HALVO_CHECK(io.plain(p.reverse_endpoint_array, 0x0008, "SnCalled.reverse_endpoint_array"));
  HALVO_CHECK(io.plain(p.active_pn_list, 0x0010, "SnCalled.active_pn_list"));
  HALVO_CHECK(io.keyed(p.peer_info, 0x0020, kKeyDeviceDesc));
  // call_seq uses the same key as seq above but has its own bit, 0x0040. Keep seq first, since
  // both are looked up under that one key.
  HALVO_CHECK(io.keyed(p.call_seq, 0x0040, kKeySequence));
  HALVO_CHECK(io.keyed(p.call_send_time, 0x0080, kKeySendTime));
  HALVO_CHECK(io.plain(p.payload, 0x0100, "SnCalled.payload"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnCalled)

template <class Self, class Io>
HalvoResult<void> SnCalledResp::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySeq));
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeySnPeerId));
  // result is keyed here, while SnCallResp handles its result as a plain field.
  HALVO_CHECK(io.keyed(p.result, 0x0004, kKeyResult));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnCalledResp)

template <class Self, class Io>
HalvoResult<void> SnPing::fields(Self& p, Io& io) {
  HALVO_CHECK(io.unflagged(p.protocol_version));
  HALVO_CHECK(io.unflagged(p.stack_version));
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySeq));
  // A ping puts sn_peer_id under the to-device key; SnPingResp puts the same member under
  // kKeyFromDeviceId, as the answer travels the other way.
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeyToDeviceId));
  HALVO_CHECK(io.keyed_opt(p.from_peer_id, 0x0004, kKeyFromDeviceId));
  HALVO_CHECK(io.keyed_opt(p.peer_info, 0x0008, kKeyDeviceDesc));
  HALVO_CHECK(io.keyed(p.send_time, 0x0010, kKeySendTime));
  HALVO_CHECK(io.optional(p.contract_id, 0x0020));
  // receipt has bit 0x0040 here and 0x0020 in SnPingResp: a bit has meaning only within its own
  // package.
  HALVO_CHECK(io.optional(p.receipt, 0x0040));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnPing)

template <class Self, class Io>
HalvoResult<void> SnPingResp::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySeq));
  HALVO_CHECK(io.keyed(p.sn_peer_id, 0x0002, kKeyFromDeviceId));
  HALVO_CHECK(io.keyed(p.result, 0x0004, kKeyResult));
  HALVO_CHECK(io.keyed_opt(p.peer_info, 0x0008, kKeyDeviceDesc));
  HALVO_CHECK(io.plain(p.end_point_array, 0x0010, "SnPingResp.end_point_array"));
  HALVO_CHECK(io.optional(p.receipt, 0x0020));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SnPingResp)

}  // namespace tolm_yro::protocol
