/*
 * Turns a raw command byte into a checked PackageCmdCode and a code into its display name. The
 * conversion is the gate: a byte outside the known set comes back as an InvalidParam error, so
 * later code need not test it again. The naming side does no checking and answers "?" for a value
 * without a case.
 */
#include "tolm_yro/protocol/package_code.h"

namespace tolm_yro::protocol {

HalvoResult<PackageCmdCode> package_cmd_code_try_from(uint8_t value) {
  const auto code = static_cast<PackageCmdCode>(value);
  // The cast above accepts whatever byte comes in, so this test decides. Codes 0x60 to 0x62 are
  // accepted by range besides the box codes: 0x61 converts, 0x63 needs is_box_code.
  if (is_box_code(code) || (value >= 0x60 && value <= 0x62)) return code;
  return HalvoError(HalvoErrorCode::InvalidParam, "invalid package command type value");
}

std::string_view to_string(PackageCmdCode code) {
  switch (code) {
    case PackageCmdCode::Exchange: return "Exchange";
    case PackageCmdCode::SynTunnel: return "SynTunnel";
    case PackageCmdCode::AckTunnel: return "AckTunnel";
    case PackageCmdCode::AckAckTunnel: return "AckAckTunnel";
    case PackageCmdCode::PingTunnel: return "PingTunnel";
    case PackageCmdCode::PingTunnelResp: return "PingTunnelResp";
    case PackageCmdCode::SnCall: return "SnCall";
    case PackageCmdCode::SnCallResp: return "SnCallResp";
    case PackageCmdCode::SnCalled: return "SnCalled";
    case PackageCmdCode::SnCalledResp: return "SnCalledResp";
    case PackageCmdCode::SnPing: return "SnPing";
    case PackageCmdCode::SnPingResp: return "SnPingResp";
    case PackageCmdCode::Datagram: return "Datagram";
    case PackageCmdCode::SessionData: return "SessionData";
    case PackageCmdCode::TcpSynConnection: return "TcpSynConnection";
    case PackageCmdCode::TcpAckConnection: return "TcpAckConnection";
    case PackageCmdCode::TcpAckAckConnection: return "TcpAckAckConnection";
    case PackageCmdCode::SynProxy: return "SynProxy";
    case PackageCmdCode::AckProxy: return "AckProxy";
    case PackageCmdCode::PieceData: return "PieceData";
    case PackageCmdCode::PieceControl: return "PieceControl";
    case PackageCmdCode::ChannelEstimate: return "ChannelEstimate";
  }
  return "?";
}

}  // namespace tolm_yro::protocol
