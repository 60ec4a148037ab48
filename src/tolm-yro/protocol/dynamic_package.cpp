/*
 * Turns one package into its wire form and back, choosing the concrete type from the leading
 * command byte. Both decode forms first run read_code, which takes that byte and applies the box's
 * version rule, and then by_code hands the remaining bytes to a decoder made for the named type.
 * The version is a reference shared by the calls for one box: a versioned package writes it and
 * the next call's read_code tests it, so packages must be decoded in box order. Encoding needs no
 * such table, as the variant already knows its type.
 */
#include "tolm_yro/protocol/dynamic_package.h"

#include <type_traits>
#include <utility>

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

namespace {

template <class P>
HalvoResult<Decoded<DynamicPackage>> decode_as(ConstBytes buf, MergeMap& map, Role role, uint8_t& version) {
  HALVO_TRY(auto d, P::raw_decode_with_context(buf, map, role));
  // A compile-time test, so that the template also builds for package types without a
  // protocol_version. It runs after the decode succeeded, so a failed package leaves the box's
  // version alone.
  if constexpr (is_versioned(P::kCmdCode)) version = d.first.protocol_version;
  return Decoded<DynamicPackage>{DynamicPackage(std::move(d.first)), d.second};
}

}  // namespace

template <class P>
HalvoResult<ConstBytes> DynamicPackage::append_as(ConstBytes buf, MergeMap& map, Role role, uint8_t& version,
                                                  std::vector<DynamicPackage>& out) {
  // The package is decoded where it will stay. Growing out may move its storage, so references to
  // earlier packages do not survive this call.
  DynamicPackage& d = out.emplace_back(std::in_place_type<P>);
  P& p = *d.get_if_mut<P>();
  auto rest = P::raw_decode_into(p, buf, map, role);
  if (!rest) {
    // p is only partly read here. Dropping it leaves the earlier packages intact, which
    // decode_packages needs when it keeps them after a NotSupport.
    out.pop_back();
    return rest;
  }
  // Taken after the read, since p held only default values when d was made.
  d.version_ = package_version(p);
  if constexpr (is_versioned(P::kCmdCode)) version = p.protocol_version;
  return rest;
}

HalvoResult<MutBytes> PackageEncoder::raw_encode_with_context(MutBytes buf, MergeContext& ctx) const {
  return package_.raw_encode_with_context(buf, ctx, role_);
}

// Returns the written front of buf, not the unused remainder: with 100 bytes given and 60 left
// over, the result is the first 40.
HalvoResult<MutBytes> PackageEncoder::raw_tail_encode_with_context(MutBytes buf, MergeContext& ctx) const {
  HALVO_TRY(MutBytes rest, raw_encode_with_context(buf, ctx));
  return buf.first(buf.size() - rest.size());
}

// With Role::First keyed fields are written and recorded in ctx; with Role::Merged those equal to
// the recorded value are left out.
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

namespace {

// The command byte at the front of buf under the box's version rule: the
// code and the bytes after it.
HalvoResult<std::pair<PackageCmdCode, ConstBytes>> read_code(ConstBytes buf, uint8_t version) {
  HALVO_TRY(auto b, raw::decode<uint8_t>(buf));
  HALVO_TRY(PackageCmdCode code, package_cmd_code_try_from(b.first));
  if (!is_box_code(code)) return HalvoError(HalvoErrorCode::InvalidData, "package cmd code ");
  // After a SynTunnel of version 1, a SessionData is refused here before its fields are read,
  // while an Exchange or a versioned package still passes.
  if (code != PackageCmdCode::Exchange && !is_versioned(code) && version != 0) {
    return HalvoError(HalvoErrorCode::NotSupport, "greater protocol version");
  }
  return std::pair{code, b.second};
}

// f called with the package type a box code names, as a std::type_identity.
template <class R, class F>
R by_code(PackageCmdCode code, F&& f) {
  // A new box package needs a case here, or its code ends in the InvalidData below.
  switch (code) {
    case PackageCmdCode::Exchange: return f(std::type_identity<Exchange>{});
    case PackageCmdCode::SynTunnel: return f(std::type_identity<SynTunnel>{});
    case PackageCmdCode::AckTunnel: return f(std::type_identity<AckTunnel>{});
    case PackageCmdCode::AckAckTunnel: return f(std::type_identity<AckAckTunnel>{});
    case PackageCmdCode::PingTunnel: return f(std::type_identity<PingTunnel>{});
    case PackageCmdCode::PingTunnelResp: return f(std::type_identity<PingTunnelResp>{});
    case PackageCmdCode::SnCall: return f(std::type_identity<SnCall>{});
    case PackageCmdCode::SnCallResp: return f(std::type_identity<SnCallResp>{});
    case PackageCmdCode::SnCalled: return f(std::type_identity<SnCalled>{});
    case PackageCmdCode::SnCalledResp: return f(std::type_identity<SnCalledResp>{});
    case PackageCmdCode::SnPing: return f(std::type_identity<SnPing>{});
    case PackageCmdCode::SnPingResp: return f(std::type_identity<SnPingResp>{});
    case PackageCmdCode::Datagram: return f(std::type_identity<Datagram>{});
    case PackageCmdCode::SessionData: return f(std::type_identity<SessionData>{});
    case PackageCmdCode::TcpSynConnection: return f(std::type_identity<TcpSynConnection>{});
    case PackageCmdCode::TcpAckConnection: return f(std::type_identity<TcpAckConnection>{});
    case PackageCmdCode::TcpAckAckConnection: return f(std::type_identity<TcpAckAckConnection>{});
    case PackageCmdCode::SynProxy: return f(std::type_identity<SynProxy>{});
    case PackageCmdCode::AckProxy: return f(std::type_identity<AckProxy>{});
    default: break;
  }
  return HalvoError(HalvoErrorCode::InvalidData, "package cmd code ");
}

}  // namespace

HalvoResult<Decoded<DynamicPackage>> DynamicPackage::decode(ConstBytes buf, MergeMap& map, Role role,
                                                            uint8_t& version) {
  HALVO_TRY(auto code, read_code(buf, version));
  return by_code<HalvoResult<Decoded<DynamicPackage>>>(code.first, [&](auto type) {
    // The tag object carries no data; its type names the package.
    return decode_as<typename decltype(type)::type>(code.second, map, role, version);
  });
}

HalvoResult<ConstBytes> DynamicPackage::decode_append(ConstBytes buf, MergeMap& map, Role role, uint8_t& version,
                                                      std::vector<DynamicPackage>& out) {
  HALVO_TRY(auto code, read_code(buf, version));
  return by_code<HalvoResult<ConstBytes>>(code.first, [&](auto type) {
    return append_as<typename decltype(type)::type>(code.second, map, role, version, out);
  });
}

}  // namespace tolm_yro::protocol
