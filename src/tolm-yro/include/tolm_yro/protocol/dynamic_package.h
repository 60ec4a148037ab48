#pragma once
// A package of any box type, held with its command code and protocol
// version, and the two dispatches between it and the concrete codecs: the
// encoder by the held type, the decoder by the command byte with the box's
// protocol-version rule.

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::protocol {

// The closed set, in command-code order.
using PackageVariant =
    std::variant<Exchange, SynTunnel, AckTunnel, AckAckTunnel, PingTunnel, PingTunnelResp, SnCall, SnCallResp,
                 SnCalled, SnCalledResp, SnPing, SnPingResp, Datagram, SessionData, TcpSynConnection,
                 TcpAckConnection, TcpAckAckConnection, SynProxy, AckProxy>;

template <class P>
concept BoxPackage = requires { P::kCmdCode; } && is_box_code(P::kCmdCode);

template <class P>
constexpr uint8_t package_version(const P& p) {
  if constexpr (is_versioned(P::kCmdCode)) {
    return p.protocol_version;
  } else {
    (void)p;
    return 0;
  }
}

class DynamicPackage;

// The package seen as the encoder of one role (Part of a box's first
// package, or of a later one).
class PackageEncoder {
 public:
  PackageEncoder(const DynamicPackage& package, Role role) : package_(package), role_(role) {}
  // Writes the package; returns the buffer after it.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, MergeContext& ctx) const;
  // Writes the package; returns the written bytes.
  [[nodiscard]] HalvoResult<MutBytes> raw_tail_encode_with_context(MutBytes buf, MergeContext& ctx) const;

 private:
  const DynamicPackage& package_;
  Role role_;
};

class DynamicPackage {
 public:
  template <BoxPackage P>
  // NOLINTNEXTLINE(google-explicit-constructor): any package is a dynamic package.
  DynamicPackage(P package) : version_(package_version(package)), package_(std::move(package)) {}
  // A default package of type P made where it lies, to be read into there.
  template <BoxPackage P>
  explicit DynamicPackage(std::in_place_type_t<P> type) : version_(0), package_(type) {
    version_ = package_version(*std::get_if<P>(&package_));
  }

  PackageCmdCode cmd_code() const { return kCodes[package_.index()]; }
  uint8_t version() const { return version_; }
  const PackageVariant& variant() const { return package_; }
  PackageVariant& variant_mut() { return package_; }

  template <BoxPackage P>
  const P* get_if() const {
    return std::get_if<P>(&package_);
  }
  template <BoxPackage P>
  P* get_if_mut() {
    return std::get_if<P>(&package_);
  }
  // The package as the type its code names; another type is our own fault.
  template <BoxPackage P>
  const P& as() const {
    const P* p = get_if<P>();
    if (p == nullptr) std::abort();
    return *p;
  }

  PackageEncoder first_encoder() const { return PackageEncoder(*this, Role::First); }
  PackageEncoder merge_encoder() const { return PackageEncoder(*this, Role::Merged); }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf, MergeContext& ctx, Role role) const;

  // Reads one package from the front of buf (its command byte first).
  // `version` is the box's protocol version byte: a versioned package sets
  // it, and a version-0 package is refused with NotSupport "greater
  // protocol version" while it is not 0.
  [[nodiscard]] static HalvoResult<Decoded<DynamicPackage>> decode_first(ConstBytes buf, MergeMap& map,
                                                                         uint8_t& version);
  [[nodiscard]] static HalvoResult<Decoded<DynamicPackage>> decode_merged(ConstBytes buf, MergeMap& map,
                                                                          uint8_t& version);
  [[nodiscard]] static HalvoResult<Decoded<DynamicPackage>> decode(ConstBytes buf, MergeMap& map, Role role,
                                                                   uint8_t& version);
  // decode()'s reading, the package made at the end of `out` and read where
  // it lies there (a received box's packages are not moved through the
  // results); returns the bytes after it. On failure `out` is as it was.
  [[nodiscard]] static HalvoResult<ConstBytes> decode_append(ConstBytes buf, MergeMap& map, Role role,
                                                             uint8_t& version, std::vector<DynamicPackage>& out);

 private:
  template <class P>
  static HalvoResult<ConstBytes> append_as(ConstBytes buf, MergeMap& map, Role role, uint8_t& version,
                                           std::vector<DynamicPackage>& out);

  static constexpr PackageCmdCode kCodes[] = {
      PackageCmdCode::Exchange,       PackageCmdCode::SynTunnel,        PackageCmdCode::AckTunnel,
      PackageCmdCode::AckAckTunnel,   PackageCmdCode::PingTunnel,       PackageCmdCode::PingTunnelResp,
      PackageCmdCode::SnCall,         PackageCmdCode::SnCallResp,       PackageCmdCode::SnCalled,
      PackageCmdCode::SnCalledResp,   PackageCmdCode::SnPing,           PackageCmdCode::SnPingResp,
      PackageCmdCode::Datagram,       PackageCmdCode::SessionData,      PackageCmdCode::TcpSynConnection,
      PackageCmdCode::TcpAckConnection, PackageCmdCode::TcpAckAckConnection, PackageCmdCode::SynProxy,
      PackageCmdCode::AckProxy,
  };

  uint8_t version_;
  PackageVariant package_;
};

}  // namespace tolm_yro::protocol
