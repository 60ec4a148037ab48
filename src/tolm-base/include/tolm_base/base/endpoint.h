#pragma once
// Endpoint: a transport address of a device, an IP socket address with the
// protocol (TCP or UDP) and the kind of network position it stands for.
// Seven (IPv4) or nineteen (IPv6) bytes in the raw codec, whose port is
// little-endian unlike every other integer there.
//
// Equality and order differ on purpose: equality compares protocol and the
// whole socket address (IPv6 flow information and scope id included), the
// order only protocol, IP and port. So there is no operator<; sort with
// EndpointOrder.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "tolm_base/base/result.h"
#include "tolm_base/base/text_formatter.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::base::endpoint {

inline constexpr std::string_view kEndpointTarget = "tolm_base::base::endpoint";

// An IPv4 or IPv6 address. Raw form: a type byte (0 IPv4, 1 IPv6), then the
// address bytes in network order.
class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(const std::array<uint8_t, 4>& octets);
  static IpAddr v6(const std::array<uint8_t, 16>& octets);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // 4 or 16 bytes.
  std::span<const uint8_t> octets() const { return {bytes_.data(), v6_ ? size_t{16} : size_t{4}}; }

  // a.b.c.d, or the shortest IPv6 form (::ffff:a.b.c.d for mapped IPv4).
  std::string to_string() const;
  [[nodiscard]] static HalvoResult<IpAddr> from_str(std::string_view text);

  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return v6_ ? size_t{17} : size_t{5}; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<IpAddr>> raw_decode(codec::raw::ConstBytes buf);

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> bytes_{};
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(const std::array<uint8_t, 4>& octets, uint16_t port);
  static SocketAddr v6(const std::array<uint8_t, 16>& octets, uint16_t port, uint32_t flowinfo = 0,
                       uint32_t scope_id = 0);

  // a.b.c.d:port, or [addr]:port with %scope inside the brackets when set.
  std::string to_string() const;
  // The same forms back; the scope id must be numeric.
  [[nodiscard]] static HalvoResult<SocketAddr> from_str(std::string_view text);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

enum class EndpointArea : uint8_t { Lan = 0, Default = 1, Wan = 2, Mapped = 3 };
enum class Protocol : uint8_t { Unk = 0, Tcp = 1, Udp = 2 };

std::string_view protocol_name(Protocol p);  // "unk", "tcp", "udp"

class Endpoint {
 public:
  static constexpr size_t kV4Len = 7;
  static constexpr size_t kV6Len = 19;

  // 0.0.0.0:0, Lan, Unk.
  Endpoint() = default;
  static Endpoint from_protocol_addr(Protocol protocol, const SocketAddr& addr);
  // The unspecified address of the same IP version, port 0, same protocol, Lan.
  static Endpoint default_of(const Endpoint& ep);
  static Endpoint default_tcp(const Endpoint& ep);
  static Endpoint default_udp(const Endpoint& ep);

  Protocol protocol() const { return protocol_; }
  void set_protocol(Protocol p) { protocol_ = p; }
  const SocketAddr& addr() const { return addr_; }
  SocketAddr& mut_addr() { return addr_; }
  EndpointArea area() const { return area_; }
  void set_area(EndpointArea a) { area_ = a; }

  bool is_tcp() const { return protocol_ == Protocol::Tcp; }
  bool is_udp() const { return protocol_ == Protocol::Udp; }
  bool is_sys_default() const { return area_ == EndpointArea::Default; }
  bool is_static_wan() const { return area_ == EndpointArea::Wan || area_ == EndpointArea::Mapped; }
  bool is_mapped_wan() const { return area_ == EndpointArea::Mapped; }
  bool is_same_ip_version(const Endpoint& other) const { return addr_.ip.is_v6() == other.addr_.ip.is_v6(); }
  // Socket addresses equal once both ports are 0; protocol and area ignored.
  bool is_same_ip_addr(const Endpoint& other) const;

  // Protocol and socket address; the area is not compared.
  bool eq(const Endpoint& other) const { return protocol_ == other.protocol_ && addr_ == other.addr_; }
  // Protocol, then IPv4 before IPv6 and the address bytes, then port. Area,
  // flow information and scope id take no part.
  std::weak_ordering cmp(const Endpoint& other) const;
  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.eq(b); }

  // "L4udp192.168.1.2:8050", "D6tcp[::1]:80".
  std::string to_string() const;

  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return addr_.ip.is_v6() ? kV6Len : kV4Len; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<Endpoint>> raw_decode(codec::raw::ConstBytes buf);

 private:
  SocketAddr addr_;
  EndpointArea area_ = EndpointArea::Lan;
  Protocol protocol_ = Protocol::Unk;
};

// For std::sort and ordered containers: Endpoint::cmp.
struct EndpointOrder {
  bool operator()(const Endpoint& a, const Endpoint& b) const { return a.cmp(b) < 0; }
};

}  // namespace tolm_base::base::endpoint

namespace tolm_base {
using base::endpoint::Endpoint;
using base::endpoint::EndpointArea;
using base::endpoint::EndpointOrder;
using base::endpoint::IpAddr;
using base::endpoint::Protocol;
using base::endpoint::SocketAddr;
}  // namespace tolm_base

template <>
struct fmt::formatter<tolm_base::base::endpoint::Endpoint> : tolm_base::base::text::TextFormatter {
  template <class Ctx>
  auto format(const tolm_base::base::endpoint::Endpoint& ep, Ctx& ctx) const {
    return write(ep.to_string(), ctx);
  }
};
