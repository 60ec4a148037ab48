#include "tolm_yro/protocol/dynamic_package.h"

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

namespace {

template <class P>
HalvoResult<Decoded<DynamicPackage>> decode_as(ConstBytes buf, MergeMap& map, Role role, uint8_t& version) {
  HALVO_TRY(auto d, P::raw_decode_with_context(buf, map, role));
  if constexpr (is_versioned(P::kCmdCode)) version = d.first.protocol_version;
  return Decoded<DynamicPackage>{DynamicPackage(std::move(d.first)), d.second};
}

}  // namespace

HalvoResult<MutBytes> PackageEncoder::raw_encode_with_context(MutBytes buf, MergeContext& ctx) const {
  return package_.raw_encode_with_context(buf, ctx, role_);
}

HalvoResult<MutBytes> PackageEncoder::raw_tail_encode_with_context(MutBytes buf, MergeContext& ctx) const {
  HALVO_TRY(MutBytes rest, raw_encode_with_context(buf, ctx));
  return buf.first(buf.size() - rest.size());
}

HalvoResult<MutBytes> DynamicPackage::raw_encode_with_context(MutBytes buf, MergeContext& ctx, Role role) const {
  return std::visit([&](const auto& p) { return p.raw_encode_with_context(buf, ctx, role); }, package_);
}

HalvoResult<Decoded<DynamicPackage>> DynamicPackage::decode_first(ConstBytes buf, MergeMap& map, uint8_t& version) {
  return decode(buf, map, Role::First, version);
}

HalvoResult<Decoded<DynamicPackage>> DynamicPackage::decode_merged(ConstBytes buf, MergeMap& map,
                                                                   uint8_t& version) {
  return decode(buf, map, Role::Merged, version);
}

HalvoResult<Decoded<DynamicPackage>> DynamicPackage::decode(ConstBytes buf, MergeMap& map, Role role,
                                                            uint8_t& version) {
  HALVO_TRY(auto b, raw::decode<uint8_t>(buf));
  HALVO_TRY(PackageCmdCode code, package_cmd_code_try_from(b.first));
  ConstBytes rest = b.second;
  if (!is_box_code(code)) return HalvoError(HalvoErrorCode::InvalidData, "package cmd code ");
  if (code != PackageCmdCode::Exchange && !is_versioned(code) && version != 0) {
    return HalvoError(HalvoErrorCode::NotSupport, "greater protocol version");
  }
  switch (code) {
    case PackageCmdCode::Exchange: return decode_as<Exchange>(rest, map, role, version);
    case PackageCmdCode::SynTunnel: return decode_as<SynTunnel>(rest, map, role, version);
    case PackageCmdCode::AckTunnel: return decode_as<AckTunnel>(rest, map, role, version);
    case PackageCmdCode::AckAckTunnel: return decode_as<AckAckTunnel>(rest, map, role, version);
    case PackageCmdCode::PingTunnel: return decode_as<PingTunnel>(rest, map, role, version);
    case PackageCmdCode::PingTunnelResp: return decode_as<PingTunnelResp>(rest, map, role, version);
    case PackageCmdCode::SnCall: return decode_as<SnCall>(rest, map, role, version);
    case PackageCmdCode::SnCallResp: return decode_as<SnCallResp>(rest, map, role, version);
    case PackageCmdCode::SnCalled: return decode_as<SnCalled>(rest, map, role, version);
    case PackageCmdCode::SnCalledResp: return decode_as<SnCalledResp>(rest, map, role, version);
    case PackageCmdCode::SnPing: return decode_as<SnPing>(rest, map, role, version);
    case PackageCmdCode::SnPingResp: return decode_as<SnPingResp>(rest, map, role, version);
    case PackageCmdCode::Datagram: return decode_as<Datagram>(rest, map, role, version);
    case PackageCmdCode::SessionData: return decode_as<SessionData>(rest, map, role, version);
    case PackageCmdCode::TcpSynConnection: return decode_as<TcpSynConnection>(rest, map, role, version);
    case PackageCmdCode::TcpAckConnection: return decode_as<TcpAckConnection>(rest, map, role, version);
    case PackageCmdCode::TcpAckAckConnection: return decode_as<TcpAckAckConnection>(rest, map, role, version);
    case PackageCmdCode::SynProxy: return decode_as<SynProxy>(rest, map, role, version);
    case PackageCmdCode::AckProxy: return decode_as<AckProxy>(rest, map, role, version);
    default: break;
  }
  return HalvoError(HalvoErrorCode::InvalidData, "package cmd code ");
}

}  // namespace tolm_yro::protocol
