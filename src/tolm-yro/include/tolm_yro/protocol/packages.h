#pragma once
// The 19 packages that travel inside a box. Each one is a plain record with
// its fields in wire order and two codec members: encode as the first
// package of a box (keyed fields written and recorded) or as a later one
// (keyed fields equal to the recorded value left out), and the matching
// decode, which starts after the command byte. Sizes are never measured
// ahead: encoders write into the caller's buffer and report OutOfLimit when
// it is used up.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/protocol/package_code.h"
#include "tolm_yro/protocol/sized_data.h"
#include "tolm_yro/protocol/sn_service_receipt.h"

namespace tolm_yro::protocol {

using tolm_base::Endpoint;
using tolm_base::HashValue;
using tolm_base::codec::raw::TailedOwnedData;
using tolm_base::crypto::Signature;
using tolm_base::objects::object_id::ObjectId;

// Which encoder or decoder of a package runs: the first package's of a box,
// or a later package's.
enum class Role : uint8_t { First, Merged };

#define TOLM_YRO_PACKAGE_MEMBERS(P, CODE)                                                                  \
  static constexpr PackageCmdCode kCmdCode = PackageCmdCode::CODE;                                          \
  [[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, MergeContext& ctx, Role role)   \
      const;                                                                                                \
  [[nodiscard]] static HalvoResult<Decoded<P>> raw_decode_with_context(ConstBytes buf, MergeMap& map,       \
                                                                       Role role);                          \
  /* The same read into `out` where it lies; returns the rest. */                                           \
  [[nodiscard]] static HalvoResult<ConstBytes> raw_decode_into(P& out, ConstBytes buf, MergeMap& map,       \
                                                               Role role);                                  \
  template <class Self, class Io>                                                                           \
  static HalvoResult<void> fields(Self& self, Io& io)

// ---- key exchange and tunnel ---------------------------------------------------------

struct SynTunnel;
struct SynProxy;
struct SnCall;
struct TcpSynConnection;
struct TcpAckConnection;

struct Exchange {
  TempSeq sequence;
  DeviceId to_device_id;
  uint64_t send_time = 0;
  Signature seq_key_sign;
  Device from_device_desc;
  AesKey mix_key;
  // The box key for the receiver's public key; written ahead of the box,
  // never inside the package.
  std::vector<uint8_t> key_encrypted;

  TOLM_YRO_PACKAGE_MEMBERS(Exchange, Exchange);

  // SHA-256 over sequence (4 bytes BE), to_device_id (32), send_time (8 BE)
  // and the key_encrypted bytes.
  HashValue sign_hash() const;
  // Signs the sign hash as the signing device's own key (reference index
  // 0); a signer error leaves seq_key_sign as it was.
  [[nodiscard]] HalvoResult<void> sign(const tolm_base::crypto::Signer& signer);
  // True when seq_key_sign checks with from_device_desc's key and
  // to_device_id is the expected id. Never an error.
  bool verify(const DeviceId& expected) const;

  static Exchange from_syn_tunnel(const SynTunnel& syn, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  static Exchange from_syn_proxy(const SynProxy& syn, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  // The call must carry peer_info (calls built here always do).
  static Exchange from_sn_call(const SnCall& call, std::vector<uint8_t> key_encrypted, AesKey mix_key);
  static Exchange from_tcp_syn_connection(const TcpSynConnection& syn, std::vector<uint8_t> key_encrypted,
                                          AesKey mix_key);
  static Exchange from_tcp_ack_connection(const TcpAckConnection& ack, std::vector<uint8_t> key_encrypted,
                                          const DeviceId& remote, AesKey mix_key);
};

struct SynTunnel {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq sequence;
  DeviceId to_device_id;
  Device from_device_desc;
  uint64_t send_time = 0;
  TOLM_YRO_PACKAGE_MEMBERS(SynTunnel, SynTunnel);
};

struct AckTunnel {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq sequence;
  uint8_t result = 0;
  uint64_t send_time = 0;
  uint16_t mtu = 0;
  Device to_device_desc;
  TOLM_YRO_PACKAGE_MEMBERS(AckTunnel, AckTunnel);
};

struct AckAckTunnel {
  TempSeq seq;
  TOLM_YRO_PACKAGE_MEMBERS(AckAckTunnel, AckAckTunnel);
};

struct PingTunnel {
  uint32_t package_id = 0;
  uint64_t send_time = 0;
  uint64_t recv_data = 0;
  TOLM_YRO_PACKAGE_MEMBERS(PingTunnel, PingTunnel);
};

struct PingTunnelResp {
  uint32_t ack_package_id = 0;
  uint64_t send_time = 0;
  uint64_t recv_data = 0;
  TOLM_YRO_PACKAGE_MEMBERS(PingTunnelResp, PingTunnelResp);
};

// ---- super node --------------------------------------------------------------------

struct SnCall {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;
  DeviceId sn_peer_id;
  DeviceId to_peer_id;
  DeviceId from_peer_id;
  std::optional<std::vector<Endpoint>> reverse_endpoint_array;
  std::optional<std::vector<DeviceId>> active_pn_list;
  std::optional<Device> peer_info;
  uint64_t send_time = 0;
  SizedOwnedData payload;
  bool call_flag = false;
  TOLM_YRO_PACKAGE_MEMBERS(SnCall, SnCall);
};

struct SnCallResp {
  TempSeq seq;
  DeviceId sn_peer_id;
  uint8_t result = 0;
  std::optional<Device> to_peer_info;
  TOLM_YRO_PACKAGE_MEMBERS(SnCallResp, SnCallResp);
};

struct SnCalled {
  TempSeq seq;
  DeviceId sn_peer_id;
  DeviceId to_peer_id;
  std::vector<Endpoint> reverse_endpoint_array;
  std::vector<DeviceId> active_pn_list;
  Device peer_info;
  TempSeq call_seq;
  uint64_t call_send_time = 0;
  SizedOwnedData payload;
  TOLM_YRO_PACKAGE_MEMBERS(SnCalled, SnCalled);
};

struct SnCalledResp {
  TempSeq seq;
  DeviceId sn_peer_id;
  uint8_t result = 0;
  TOLM_YRO_PACKAGE_MEMBERS(SnCalledResp, SnCalledResp);
};

struct SnPing {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;
  DeviceId sn_peer_id;
  std::optional<DeviceId> from_peer_id;
  std::optional<Device> peer_info;
  uint64_t send_time = 0;
  std::optional<ObjectId> contract_id;
  std::optional<ReceiptWithSignature> receipt;
  TOLM_YRO_PACKAGE_MEMBERS(SnPing, SnPing);
};

struct SnPingResp {
  TempSeq seq;
  DeviceId sn_peer_id;
  uint8_t result = 0;
  std::optional<Device> peer_info;
  std::vector<Endpoint> end_point_array;
  std::optional<SnServiceReceipt> receipt;
  TOLM_YRO_PACKAGE_MEMBERS(SnPingResp, SnPingResp);
};

// ---- datagram and stream -------------------------------------------------------------

// The inner type byte of a datagram: only Data (1) exists.
struct DatagramType {
  static constexpr uint8_t kData = 1;
  friend bool operator==(const DatagramType&, const DatagramType&) = default;
  static constexpr std::optional<size_t> raw_bytes() { return 1; }
  HalvoResult<size_t> raw_measure(Purpose) const { return size_t{1}; }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  // InvalidData "unknown datagram-type" for any byte but 1.
  [[nodiscard]] static HalvoResult<Decoded<DatagramType>> raw_decode(ConstBytes buf);
};

struct Datagram {
  uint16_t to_vport = 0;
  uint16_t from_vport = 0;
  std::optional<uint32_t> dest_zone;
  std::optional<uint8_t> hop_limit;
  std::optional<TempSeq> sequence;
  std::optional<std::pair<uint8_t, uint8_t>> piece;  // index, count
  std::optional<uint64_t> send_time;
  std::optional<uint64_t> create_time;
  std::optional<DeviceId> author_id;
  std::optional<Device> author;
  DatagramType inner_type;
  TailedOwnedData data;
  TOLM_YRO_PACKAGE_MEMBERS(Datagram, Datagram);
};

struct SessionSynInfo {
  TempSeq sequence;
  IncreaseId from_session_id;
  uint16_t to_vport = 0;
  friend bool operator==(const SessionSynInfo&, const SessionSynInfo&) = default;
  HALVO_RAW_FIELDS(sequence, from_session_id, to_vport)
};

struct SessionDataPackageIdPart {
  IncreaseId package_id;
  uint64_t total_recv = 0;
  friend bool operator==(const SessionDataPackageIdPart&, const SessionDataPackageIdPart&) = default;
  HALVO_RAW_FIELDS(package_id, total_recv)
};

struct StreamRange {
  uint64_t pos = 0;
  uint32_t length = 0;
  friend bool operator==(const StreamRange&, const StreamRange&) = default;
  HALVO_RAW_FIELDS(pos, length)
};

// A one-byte count, then the ranges: at most 255.
struct StreamRanges {
  static constexpr size_t kMaxRanges = 255;
  std::vector<StreamRange> ranges;
  friend bool operator==(const StreamRanges&, const StreamRanges&) = default;
  HalvoResult<size_t> raw_measure(Purpose) const { return 1 + 12 * ranges.size(); }
  // More than 255 ranges have no form: InvalidParam, nothing written.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<StreamRanges>> raw_decode(ConstBytes buf);
};

struct SessionData {
  // The package's own bits in the flags word.
  static constexpr uint16_t kPackageId = 0x0001;
  static constexpr uint16_t kAckPackageId = 0x0002;
  static constexpr uint16_t kSyn = 0x0004;
  static constexpr uint16_t kAck = 0x0008;
  static constexpr uint16_t kFin = 0x0400;
  static constexpr uint16_t kFinAck = 0x0800;
  static constexpr uint16_t kReset = 0x1000;
  static constexpr uint16_t kPing = 0x2000;
  // Presence bits the codec owns: never part of `flags`.
  static constexpr uint16_t kSackBit = 0x0010;
  static constexpr uint16_t kSendTimeBit = 0x0040;
  static constexpr uint16_t kToSessionIdBit = 0x4000;
  static constexpr uint16_t kPresenceBits = kSackBit | kSendTimeBit | kToSessionIdBit;

  uint64_t stream_pos = 0;
  uint64_t ack_stream_pos = 0;
  std::optional<StreamRanges> sack;
  IncreaseId session_id;
  uint64_t send_time = 0;
  std::optional<SessionSynInfo> syn_info;
  std::optional<IncreaseId> to_session_id;
  std::optional<SessionDataPackageIdPart> id_part;
  TailedOwnedData payload;
  uint16_t flags = 0;

  TOLM_YRO_PACKAGE_MEMBERS(SessionData, SessionData);

  bool is_flags_contain(uint16_t f) const { return (flags & f) != 0; }
  // Every field but the payload, which comes out empty.
  SessionData clone() const;
  SessionData clone_with_payload() const;
};

struct TcpSynConnection {
  TempSeq sequence;
  uint8_t result = 0;
  uint16_t to_vport = 0;
  IncreaseId from_session_id;
  DeviceId to_device_id;
  Device from_device_desc;
  std::optional<std::vector<Endpoint>> reverse_endpoint;
  TailedOwnedData payload;
  TOLM_YRO_PACKAGE_MEMBERS(TcpSynConnection, TcpSynConnection);
};

struct TcpAckConnection {
  TempSeq sequence;
  IncreaseId to_session_id;
  uint8_t result = 0;
  Device to_device_desc;
  TailedOwnedData payload;
  TOLM_YRO_PACKAGE_MEMBERS(TcpAckConnection, TcpAckConnection);
};

struct TcpAckAckConnection {
  TempSeq sequence;
  uint8_t result = 0;
  TOLM_YRO_PACKAGE_MEMBERS(TcpAckAckConnection, TcpAckAckConnection);
};

// ---- proxy ---------------------------------------------------------------------------

struct SynProxy {
  uint8_t protocol_version = 0;
  uint32_t stack_version = 0;
  TempSeq seq;
  DeviceId to_peer_id;
  uint64_t to_peer_timestamp = 0;
  Device from_peer_info;
  AesKey mix_key;
  TOLM_YRO_PACKAGE_MEMBERS(SynProxy, SynProxy);
};

struct AckProxy {
  TempSeq seq;
  DeviceId to_peer_id;
  std::optional<Endpoint> proxy_endpoint;
  std::optional<HalvoErrorCode> err;
  TOLM_YRO_PACKAGE_MEMBERS(AckProxy, AckProxy);
};

#undef TOLM_YRO_PACKAGE_MEMBERS

}  // namespace tolm_yro::protocol
