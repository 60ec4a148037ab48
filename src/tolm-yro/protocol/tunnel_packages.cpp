// Key exchange, tunnel handshake and tunnel ping.
#include "protocol/field_codec.h"
#include "tolm_base/base/time.h"

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

// Self is a template parameter, so one field list can serve both const and mutable packages. Each
// field has its own single bit, 0x0001 up to 0x0020, and a new field needs an unused one.
// key_encrypted is not in this list although sign_hash reads it, so it has to be filled in
// separately before verify.
template <class Self, class Io>
HalvoResult<void> Exchange::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.sequence, 0x0001, kKeySequence));
  HALVO_CHECK(io.keyed(p.to_device_id, 0x0002, kKeyToDeviceId));
  HALVO_CHECK(io.keyed(p.send_time, 0x0004, kKeySendTime));
  HALVO_CHECK(io.plain(p.seq_key_sign, 0x0008, "Exchange.seq_key_sign"));
  HALVO_CHECK(io.keyed(p.from_device_desc, 0x0010, kKeyDeviceDesc));
  HALVO_CHECK(io.keyed(p.mix_key, 0x0020, kKeyMixKey));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(Exchange)

template <class Self, class Io>
HalvoResult<void> SynTunnel::fields(Self& p, Io& io) {
  // The two versions take no flag bit and come before the flagged fields. Bits belong to the
  // package, not to the field name: sequence is 0x0002 here but 0x0001 in Exchange.
  HALVO_CHECK(io.unflagged(p.protocol_version));
  HALVO_CHECK(io.unflagged(p.stack_version));
  HALVO_CHECK(io.keyed(p.to_device_id, 0x0001, kKeyToDeviceId));
  HALVO_CHECK(io.keyed(p.sequence, 0x0002, kKeySequence));
  HALVO_CHECK(io.keyed(p.from_device_desc, 0x0004, kKeyDeviceDesc));
  HALVO_CHECK(io.keyed(p.send_time, 0x0008, kKeySendTime));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SynTunnel)

template <class Self, class Io>
HalvoResult<void> AckTunnel::fields(Self& p, Io& io) {
  HALVO_CHECK(io.unflagged(p.protocol_version));
  HALVO_CHECK(io.unflagged(p.stack_version));
  HALVO_CHECK(io.keyed(p.sequence, 0x0001, kKeySequence));
  HALVO_CHECK(io.plain(p.result, 0x0002, "AckTunnel.result"));
  HALVO_CHECK(io.keyed(p.send_time, 0x0004, kKeySendTime));
  HALVO_CHECK(io.plain(p.mtu, 0x0008, "AckTunnel.mtu"));
  // Uses the same kKeyDeviceDesc that SynTunnel uses for from_device_desc, though this member is
  // to_device_desc.
  HALVO_CHECK(io.keyed(p.to_device_desc, 0x0010, kKeyDeviceDesc));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(AckTunnel)

template <class Self, class Io>
HalvoResult<void> AckAckTunnel::fields(Self& p, Io& io) {
  return io.keyed(p.seq, 0x0001, kKeySeq);
}
TOLM_YRO_PACKAGE_CODEC(AckAckTunnel)

template <class Self, class Io>
HalvoResult<void> PingTunnel::fields(Self& p, Io& io) {
  // All three fields go through plain under their own names, send_time included, while SynTunnel
  // and AckTunnel pass theirs through keyed with kKeySendTime.
  HALVO_CHECK(io.plain(p.package_id, 0x0001, "PingTunnel.package_id"));
  HALVO_CHECK(io.plain(p.send_time, 0x0002, "PingTunnel.send_time"));
  HALVO_CHECK(io.plain(p.recv_data, 0x0004, "PingTunnel.recv_data"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(PingTunnel)

template <class Self, class Io>
HalvoResult<void> PingTunnelResp::fields(Self& p, Io& io) {
  HALVO_CHECK(io.plain(p.ack_package_id, 0x0001, "PingTunnelResp.ack_package_id"));
  HALVO_CHECK(io.plain(p.send_time, 0x0002, "PingTunnelResp.send_time"));
  HALVO_CHECK(io.plain(p.recv_data, 0x0004, "PingTunnelResp.recv_data"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(PingTunnelResp)

// ---- Exchange's signature --------------------------------------------------------------

HashValue Exchange::sign_hash() const {
  // Fixed 44-byte layout: sequence in bytes 0 to 3, the device id in 4 to 35 and send_time in 36
  // to 43, with both integers big-endian, so sequence 2 starts 00 00 00 02. Signer and verifier
  // must build identical bytes, so order, widths and offsets cannot change on one side alone.
  std::array<uint8_t, 4 + 32 + 8> head{};
  raw::store_be<uint32_t>(head.data(), sequence.value());
  const auto& id = to_device_id.object_id().as_slice();
  std::copy(id.begin(), id.end(), head.begin() + 4);
  raw::store_be<uint64_t>(head.data() + 36, send_time);
  tolm_base::crypto::hash::Sha256 sha;
  sha.update(head);
  // The variable-length part goes last, after a head of constant size, so its start is always at
  // byte 44.
  sha.update(key_encrypted);
  return sha.finish();
}

// Call this after sequence, to_device_id, send_time and key_encrypted have their final values;
// changing one of them later makes the stored signature stale.
HalvoResult<void> Exchange::sign(const tolm_base::crypto::Signer& signer) {
  const HashValue h = sign_hash();
  HALVO_TRY(Signature sig, signer.sign(h.as_slice(), tolm_base::crypto::SignatureSource::ref_index(0)));
  seq_key_sign = std::move(sig);
  return {};
}

// Checks the signature with the public key carried in the package's own desc, then that the
// package is addressed to expected. So expected is the receiver's id, not the sender's. Both
// failures return the same false.
bool Exchange::verify(const DeviceId& expected) const {
  const HashValue h = sign_hash();
  if (!from_device_desc.desc.public_key.verify(h.as_slice(), seq_key_sign)) return false;
  return to_device_id.object_id() == expected.object_id();
}

// ---- Exchanges built from a first package ------------------------------------------------

Exchange Exchange::from_syn_tunnel(const SynTunnel& syn, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  // Like the other builders below, this leaves seq_key_sign unset, so sign must follow. The
  // sequence and send_time are taken from the first package so that both carry the same values.
  Exchange e;
  e.sequence = syn.sequence;
  e.to_device_id = syn.to_device_id;
  e.send_time = syn.send_time;
  e.from_device_desc = syn.from_device_desc.clone();
  e.key_encrypted = std::move(key_encrypted);
  e.mix_key = std::move(mix_key);
  return e;
}

Exchange Exchange::from_syn_proxy(const SynProxy& syn, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  Exchange e;
  e.sequence = syn.seq;
  e.to_device_id = syn.to_peer_id;
  // Read from the clock instead of the package, so two calls with the same input can give
  // different times and therefore different hashes to sign.
  e.send_time = tolm_base::halvo_time_now();
  e.from_device_desc = syn.from_peer_info.clone();
  e.key_encrypted = std::move(key_encrypted);
  e.mix_key = std::move(mix_key);
  return e;
}

Exchange Exchange::from_sn_call(const SnCall& call, std::vector<uint8_t> key_encrypted, AesKey mix_key) {
  assert(call.peer_info.has_value() && "an SnCall built here carries the local device");
  Exchange e;
  e.sequence = call.seq;
  // The receiver is the sn_peer_id, not the to_peer_id that the call also names.
  e.to_device_id = call.sn_peer_id;
  e.send_time = call.send_time;
  // An assert vanishes when NDEBUG is defined; this test then avoids reading an empty optional and
  // leaves from_device_desc at its default.
  if (call.peer_info) e.from_device_desc = call.peer_info->clone();
  e.key_encrypted = std::move(key_encrypted);
  e.mix_key = std::move(mix_key);
  return e;
}

Exchange Exchange::from_tcp_syn_connection(const TcpSynConnection& syn, std::vector<uint8_t> key_encrypted,
                                           AesKey mix_key) {
  Exchange e;
  e.sequence = syn.sequence;
  e.to_device_id = syn.to_device_id;
  e.send_time = tolm_base::halvo_time_now();
  e.from_device_desc = syn.from_device_desc.clone();
  e.key_encrypted = std::move(key_encrypted);
  e.mix_key = std::move(mix_key);
  return e;
}

Exchange Exchange::from_tcp_ack_connection(const TcpAckConnection& ack, std::vector<uint8_t> key_encrypted,
                                           const DeviceId& remote, AesKey mix_key) {
  Exchange e;
  e.sequence = ack.sequence;
  // The receiver is passed in as remote, and the ack's to_device_desc becomes the from_device_desc
  // of the exchange, because the side that sends the ack is also the sender here.
  e.to_device_id = remote;
  e.send_time = tolm_base::halvo_time_now();
  e.from_device_desc = ack.to_device_desc.clone();
  e.key_encrypted = std::move(key_encrypted);
  e.mix_key = std::move(mix_key);
  return e;
}

}  // namespace tolm_yro::protocol
