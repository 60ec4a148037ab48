#pragma once
// The one-byte command code that leads every package on the wire, and the
// sequence and id types the packages carry.

#include <cstdint>
#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::protocol {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

// Sequence numbers of tunnels, calls and streams; ids of sessions and
// packages. Both travel as 4 bytes big-endian.
using types::IncreaseId;
using types::TempSeq;

enum class PackageCmdCode : uint8_t {
  Exchange = 0x00,
  SynTunnel = 0x01,
  AckTunnel = 0x02,
  AckAckTunnel = 0x03,
  PingTunnel = 0x04,
  PingTunnelResp = 0x05,
  SnCall = 0x20,
  SnCallResp = 0x21,
  SnCalled = 0x22,
  SnCalledResp = 0x23,
  SnPing = 0x24,
  SnPingResp = 0x25,
  Datagram = 0x30,
  SessionData = 0x40,
  TcpSynConnection = 0x41,
  TcpAckConnection = 0x42,
  TcpAckAckConnection = 0x43,
  SynProxy = 0x50,
  AckProxy = 0x51,
  // Chunk-channel packages: valid codes, but never inside a box.
  PieceData = 0x60,
  PieceControl = 0x61,
  ChannelEstimate = 0x62,
};

// InvalidParam "invalid package command type value" for a byte outside the table.
[[nodiscard]] HalvoResult<PackageCmdCode> package_cmd_code_try_from(uint8_t value);
// The code's name ("TcpSynConnection").
std::string_view to_string(PackageCmdCode code);
constexpr uint8_t as_u8(PackageCmdCode code) { return static_cast<uint8_t>(code); }

// True for the 19 codes whose packages travel inside a box.
constexpr bool is_box_code(PackageCmdCode code) {
  const uint8_t v = as_u8(code);
  return v <= 0x05 || (v >= 0x20 && v <= 0x25) || v == 0x30 || (v >= 0x40 && v <= 0x43) || v == 0x50 ||
         v == 0x51;
}

// The super node's six packages (SnCall to SnPingResp, 0x20-0x25).
constexpr bool is_sn_code(PackageCmdCode code) {
  const uint8_t v = as_u8(code);
  return v >= 0x20 && v <= 0x25;
}

// The five packages that carry protocol_version and stack_version.
constexpr bool is_versioned(PackageCmdCode code) {
  return code == PackageCmdCode::SynTunnel || code == PackageCmdCode::AckTunnel || code == PackageCmdCode::SnCall ||
         code == PackageCmdCode::SnPing || code == PackageCmdCode::SynProxy;
}

}  // namespace tolm_yro::protocol
