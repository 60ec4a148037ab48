/*
 * Converts IP addresses, socket addresses and endpoints between their in-memory, text and byte
 * forms, and defines how endpoints are ordered. SocketAddr parsing strips port, brackets and
 * scope, then leaves the host to IpAddr, and Endpoint text puts area, version and protocol in
 * front of the socket address. The byte form of an Endpoint is one flag byte, a little-endian port
 * and the raw octets, so it carries neither scope nor flow information. Encoders and decoders
 * return the rest of the buffer, which lets calls be chained over one buffer.
 */
#include "tolm_base/base/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/fixed_bytes.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

namespace tolm_base::base::endpoint {

namespace raw = codec::raw;

namespace {

// The default arguments are evaluated where logged is called, so the log entry names the line that
// failed and not this helper.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kEndpointTarget, code, std::move(msg), file, line);
}

// The error's own conversion gives the prefix every address parse error
// carries; the parse error's text names the type and the input.
HalvoError addr_parse_error(std::string_view what, std::string_view text) {
  return HalvoError::from_addr_parse(fmt::format("{}::from_str error: invalid address {}", what, log::quote_cut(text)));
}

char area_letter(EndpointArea a) {
  switch (a) {
    case EndpointArea::Lan: return 'L';
    case EndpointArea::Default: return 'D';
    case EndpointArea::Wan: return 'W';
    case EndpointArea::Mapped: return 'M';
  }
  return 'L';
}

std::string ipv6_text(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // An IPv4-mapped address keeps its dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  int best = -1, best_len = 0;
  // For 1,0,0,2,0,0,0,3 the run at index 1 has length 2, then the run at index 4 with length 3
  // replaces it, giving "1:0:0:2::3". A lone zero group is never chosen.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run length, because the loop's own increment steps over the last group.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Accepts plain decimal digits only, so a sign or a space fails, while leading zeros pass. out is
// written only on success.
bool parse_u32(std::string_view s, uint32_t max, uint32_t& out) {
  // Ten digits are enough for 4294967295 and keep the 64-bit sum below from overflowing before it
  // is compared with max.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// ---- IpAddr ----

IpAddr IpAddr::v4(const std::array<uint8_t, 4>& octets) {
  IpAddr a;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& octets) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = octets;
  return a;
}

std::string IpAddr::to_string() const {
  if (v6_) return ipv6_text(bytes_);
  return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

// The colon decides the family, since IPv4 text has none and IPv6 text must have one. Text with an
// embedded NUL is refused up front, because inet_pton would stop there and accept whatever came
// before it.
HalvoResult<IpAddr> IpAddr::from_str(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than 45.
  if (text.size() > 45 || text.find('\0') != std::string_view::npos) return addr_parse_error("IpAddr", text);
  std::string s(text);
  std::array<uint8_t, 16> b{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return addr_parse_error("IpAddr", text);
    return v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return addr_parse_error("IpAddr", text);
  return v6(b);
}

// Writes a tag byte, 0 for IPv4 or 1 for IPv6, followed by 4 or 16 octets. Both size checks come
// before the first write, so a failed call leaves buf unchanged.
HalvoResult<raw::MutBytes> IpAddr::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  size_t n = v6_ ? 16 : 4;
  if (buf.empty()) return raw::not_enough_buffer("u8");
  if (buf.size() < n + 1) return raw::not_enough_buffer("IpAddr");
  buf[0] = v6_ ? 1 : 0;
  std::memcpy(buf.data() + 1, bytes_.data(), n);
  return buf.subspan(n + 1);
}

HalvoResult<raw::Decoded<IpAddr>> IpAddr::raw_decode(raw::ConstBytes buf) {
  if (buf.empty()) return raw::not_enough_buffer("u8");
  IpAddr a;
  size_t n = 0;
  if (buf[0] == 0) {
    n = 4;
  } else if (buf[0] == 1) {
    n = 16;
    a.v6_ = true;
  } else {
    // The tag is judged before the length, so an unknown tag gives NotSupport even in a short
    // buffer.
    return HalvoError(HalvoErrorCode::NotSupport, "NotSupport");
  }
  if (buf.size() < n + 1) return raw::not_enough_buffer("IpAddr");
  std::memcpy(a.bytes_.data(), buf.data() + 1, n);
  return raw::Decoded<IpAddr>{a, buf.subspan(n + 1)};
}

// ---- SocketAddr ----

SocketAddr SocketAddr::v4(const std::array<uint8_t, 4>& octets, uint16_t port) {
  return SocketAddr{IpAddr::v4(octets), port, 0, 0};
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& octets, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
  return SocketAddr{IpAddr::v6(octets), port, flowinfo, scope_id};
}

// IPv6 goes in brackets so that its colons can't be confused with the one before the port. A scope
// of 0 is left out, and flowinfo never appears in the text.
std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

// Splits at the last colon, so "[::1]:8050" gives the host "[::1]" and port 8050. An IPv6 host
// without brackets, as in "::1:80", is refused by the is_v4 check at the end. Failures from the
// inner parsers are reported again as a SocketAddr error that quotes the whole input.
HalvoResult<SocketAddr> SocketAddr::from_str(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addr_parse_error("SocketAddr", text);
  uint32_t port = 0;
  if (!parse_u32(text.substr(colon + 1), 0xFFFF, port)) return addr_parse_error("SocketAddr", text);
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return addr_parse_error("SocketAddr", text);
    host = host.substr(1, host.size() - 2);
    uint32_t scope = 0;
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      // The scope has to be a decimal number; interface names are not looked up.
      if (!parse_u32(host.substr(pct + 1), 0xFFFF'FFFFu, scope)) return addr_parse_error("SocketAddr", text);
      host = host.substr(0, pct);
    }
    auto ip = IpAddr::from_str(host);
    if (!ip || !ip->is_v6()) return addr_parse_error("SocketAddr", text);
    return SocketAddr{*ip, static_cast<uint16_t>(port), 0, scope};
  }
  auto ip = IpAddr::from_str(host);
  if (!ip || !ip->is_v4()) return addr_parse_error("SocketAddr", text);
  return SocketAddr{*ip, static_cast<uint16_t>(port), 0, 0};
}

// ---- Endpoint ----

std::string_view protocol_name(Protocol p) {
  switch (p) {
    case Protocol::Unk: return "unk";
    case Protocol::Tcp: return "tcp";
    case Protocol::Udp: return "udp";
  }
  return "unk";
}

Endpoint Endpoint::from_protocol_addr(Protocol protocol, const SocketAddr& addr) {
  Endpoint ep;
  ep.protocol_ = protocol;
  ep.addr_ = addr;
  return ep;
}

// Keeps the protocol and IP version but replaces the address with the unspecified one and port 0.
// Area, scope and flowinfo are not carried over.
Endpoint Endpoint::default_of(const Endpoint& ep) {
  SocketAddr unspecified = ep.addr_.ip.is_v6() ? SocketAddr::v6({}, 0) : SocketAddr::v4({}, 0);
  return from_protocol_addr(ep.protocol_, unspecified);
}

Endpoint Endpoint::default_tcp(const Endpoint& ep) {
  Endpoint out = default_of(ep);
  out.protocol_ = Protocol::Tcp;
  return out;
}

Endpoint Endpoint::default_udp(const Endpoint& ep) {
  Endpoint out = default_of(ep);
  out.protocol_ = Protocol::Udp;
  return out;
}

// Clears the port on copies and compares what remains as whole socket addresses, so the IPv6 scope
// still counts. Protocol and area are not looked at.
bool Endpoint::is_same_ip_addr(const Endpoint& other) const {
  SocketAddr a = addr_;
  SocketAddr b = other.addr_;
  a.port = 0;
  b.port = 0;
  return a == b;
}

// Orders by protocol, then IPv4 before IPv6, then address bytes, then port. Area, scope and
// flowinfo take no part, so two endpoints can be equivalent here and still differ under ==.
std::weak_ordering Endpoint::cmp(const Endpoint& other) const {
  if (auto c = protocol_ <=> other.protocol_; c != 0) return c;
  if (auto c = addr_.ip.is_v6() <=> other.addr_.ip.is_v6(); c != 0) return c;
  auto a = addr_.ip.octets();
  auto b = other.addr_.ip.octets();
  // The version check above guarantees that both sides have the same number of octets. Comparing
  // them as unsigned bytes from the front gives numeric address order.
  int m = std::memcmp(a.data(), b.data(), a.size());
  if (m != 0) return m < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return addr_.port <=> other.addr_.port;
}

std::string Endpoint::to_string() const {
  return fmt::format("{}{}{}{}", area_letter(area_), addr_.ip.is_v6() ? '6' : '4', protocol_name(protocol_),
                     addr_.to_string());
}

HalvoResult<raw::MutBytes> Endpoint::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  if (buf.size() < kV4Len) {
    return logged(HalvoErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode Endpoint, min bytes={}, got={}", kV4Len, buf.size()));
  }
  bool v6 = addr_.ip.is_v6();
  // The subtraction can't wrap, because the check above has already ensured at least kV4Len bytes.
  // Failing here, before any write, keeps the buffer unchanged.
  if (v6 && buf.size() - 3 < 16) {
    return logged(HalvoErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode SocketAddrV6, except=16, got={}", buf.size() - 3));
  }
  // Doubling the protocol value puts Tcp at 0x02 and Udp at 0x04. Tcp over IPv4 in the Lan area
  // therefore gives 0x02 | 0x08 = 0x0A.
  uint8_t flag = static_cast<uint8_t>(static_cast<uint8_t>(protocol_) * 2);
  // Mapped sets this bit as well and has no bit of its own, so it reads back as Wan.
  if (is_static_wan()) flag |= 0x40;
  if (area_ == EndpointArea::Default) flag |= 0x01;
  flag |= v6 ? 0x10 : 0x08;
  buf[0] = flag;
  // Low byte first: port 8050 is 0x1F72 and is written as 72 1F.
  buf[1] = static_cast<uint8_t>(addr_.port & 0xFF);
  buf[2] = static_cast<uint8_t>(addr_.port >> 8);
  auto octets = addr_.ip.octets();
  std::memcpy(buf.data() + 3, octets.data(), octets.size());
  return buf.subspan(3 + octets.size());
}

HalvoResult<raw::Decoded<Endpoint>> Endpoint::raw_decode(raw::ConstBytes buf) {
  if (buf.size() < kV4Len) {
    return logged(HalvoErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode Endpoint, min bytes={}, got={}", kV4Len, buf.size()));
  }
  uint8_t f = buf[0];
  Endpoint ep;
  // Bits are tested in a fixed order, so contradictory flags still decode: Tcp wins over Udp and,
  // on the next line, Wan wins over Default. Neither bit set means Unk or Lan.
  ep.protocol_ = (f & 0x02) ? Protocol::Tcp : (f & 0x04) ? Protocol::Udp : Protocol::Unk;
  ep.area_ = (f & 0x40) ? EndpointArea::Wan : (f & 0x01) ? EndpointArea::Default : EndpointArea::Lan;
  uint16_t port = static_cast<uint16_t>(buf[1] | (buf[2] << 8));
  // Only 0x10 selects the version. The 0x08 bit written for IPv4 is not examined, so a flag byte
  // with neither bit is read as IPv4.
  if (f & 0x10) {
    if (buf.size() - 3 < 16) {
      return logged(HalvoErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for decode EndPoint6, except=16, got={}", buf.size() - 3));
    }
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), buf.data() + 3, 16);
    ep.addr_ = SocketAddr::v6(b, port);
    return raw::Decoded<Endpoint>{ep, buf.subspan(kV6Len)};
  }
  ep.addr_ = SocketAddr::v4({buf[3], buf[4], buf[5], buf[6]}, port);
  return raw::Decoded<Endpoint>{ep, buf.subspan(kV4Len)};
}

}  // namespace tolm_base::base::endpoint
