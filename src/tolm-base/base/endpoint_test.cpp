/*
 * Pins down the byte form, text form, equality and order of endpoints, together with the IP and
 * socket address types beneath them. Most tests walk a table of rows whose expected bytes or text
 * are written out by hand, so an encoder and decoder that were wrong in the same way would still
 * be caught. Failure cases check the error code and the exact message, and for Endpoint decoding
 * also the log line that goes with it.
 */
#include "tolm_base/base/endpoint.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace {

using tolm_base::Endpoint;
using tolm_base::EndpointArea;
using tolm_base::EndpointOrder;
using tolm_base::HalvoErrorCode;
using tolm_base::IpAddr;
using tolm_base::Protocol;
using tolm_base::SocketAddr;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;
namespace raw = tolm_base::codec::raw;
using Bytes = std::vector<uint8_t>;
constexpr std::string_view kTarget = "tolm_base::base::endpoint";

// Stores each 16-bit group high byte first. Groups that are not given stay zero, so {1} means 1::.
// At most eight groups fit.
std::array<uint8_t, 16> v6_bytes(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> b{};
  size_t i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return b;
}

// The area is set in a second step because from_protocol_addr takes none.
Endpoint ep(Protocol p, SocketAddr a, EndpointArea area = EndpointArea::Lan) {
  Endpoint e = Endpoint::from_protocol_addr(p, a);
  e.set_area(area);
  return e;
}

const auto kLoop6 = v6_bytes({0, 0, 0, 0, 0, 0, 0, 1});

TEST(EndpointTest, EncodesByHandVectors) {
  struct Row {
    const char* what;
    Endpoint ep;
    Bytes bytes;
  };
  // 0x54 is Wan 0x40, IPv6 0x10 and Udp 0x04 together; 72 1F is port 8050 with the low byte first,
  // and the last byte is the 1 of ::1.
  Bytes w6(19, 0);
  w6[0] = 0x54;
  w6[1] = 0x72;
  w6[2] = 0x1F;
  w6[18] = 0x01;
  // The Mapped row has the flag 0x4C, which is 0x40 | 0x08 | 0x04, the same byte that a Wan
  // endpoint would give.
  const Row rows[] = {
      {"L4tcp1.2.3.4:80", ep(Protocol::Tcp, SocketAddr::v4({1, 2, 3, 4}, 80)),
       {0x0A, 0x50, 0x00, 0x01, 0x02, 0x03, 0x04}},
      {"W6udp[::1]:8050", ep(Protocol::Udp, SocketAddr::v6(kLoop6, 8050), EndpointArea::Wan), w6},
      {"M4udp", ep(Protocol::Udp, SocketAddr::v4({10, 0, 0, 1}, 0x1234), EndpointArea::Mapped),
       {0x4C, 0x34, 0x12, 10, 0, 0, 1}},
      {"D4unk", ep(Protocol::Unk, SocketAddr::v4({0, 0, 0, 0}, 0), EndpointArea::Default), {0x09, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    auto bytes = raw::to_vec(row.ep);
    ASSERT_TRUE(bytes) << row.what;
    EXPECT_EQ(*bytes, row.bytes) << row.what;
  }
}

// Covers flag bytes the encoder doesn't produce as well as ones it does, since the decoder accepts
// both.
TEST(EndpointTest, DecodesFlagsAsTheyFall) {
  struct Row {
    const char* what;
    Bytes bytes;
    Protocol protocol;
    EndpointArea area;
    bool v6;
    uint16_t port;
  };
  // 0x0E has both protocol bits set, 0x05 has no version bit, and 0x41 has both area bits. The
  // port bytes 0, 1 in the last row read as 256.
  const Row rows[] = {
      {"mapped reads back as wan", {0x4C, 0x34, 0x12, 10, 0, 0, 1}, Protocol::Udp, EndpointArea::Wan, false, 0x1234},
      {"tcp wins over udp", {0x0E, 80, 0, 1, 2, 3, 4}, Protocol::Tcp, EndpointArea::Lan, false, 80},
      {"no version bit is IPv4", {0x05, 1, 0, 1, 2, 3, 4}, Protocol::Udp, EndpointArea::Default, false, 1},
      {"wan wins over default", {0x41, 0, 1, 1, 2, 3, 4}, Protocol::Unk, EndpointArea::Wan, false, 256},
  };
  for (const auto& row : rows) {
    Bytes in = row.bytes;
    // An extra byte after the endpoint must come back as the remainder, which shows that decoding
    // takes exactly seven bytes.
    in.push_back(0xEE);
    auto d = raw::decode<Endpoint>(in);
    ASSERT_TRUE(d) << row.what;
    EXPECT_EQ(d->first.protocol(), row.protocol) << row.what;
    EXPECT_EQ(d->first.area(), row.area) << row.what;
    EXPECT_EQ(d->first.addr().ip.is_v6(), row.v6) << row.what;
    EXPECT_EQ(d->first.addr().port, row.port) << row.what;
    EXPECT_EQ(d->second.size(), 1u) << row.what;
  }
  Bytes w6(19, 0);
  w6[0] = 0x54;
  w6[1] = 0x72;
  w6[2] = 0x1F;
  w6[18] = 0x01;
  auto d6 = raw::decode<Endpoint>(w6);
  ASSERT_TRUE(d6);
  EXPECT_EQ(d6->first.to_string(), "W6udp[::1]:8050");
  EXPECT_TRUE(d6->second.empty());
}

TEST(EndpointTest, ShortBuffersFail) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // Eighteen bytes pass the seven-byte minimum, but only 15 are left after flag and port, so the
  // second length check has to catch it.
  Bytes v6_short(18, 0);
  v6_short[0] = 0x10;
  const Row rows[] = {
      {"empty", {}, "not enough buffer for decode Endpoint, min bytes=7, got=0"},
      {"six", Bytes(6, 0x08), "not enough buffer for decode Endpoint, min bytes=7, got=6"},
      {"v6 of 18", v6_short, "not enough buffer for decode EndPoint6, except=16, got=15"},
  };
  for (const auto& row : rows) {
    // A new capture for each row, so a message logged for an earlier row can't satisfy this one.
    ScopedCapture cap;
    auto d = raw::decode<Endpoint>(row.bytes);
    ASSERT_FALSE(d) << row.what;
    EXPECT_EQ(d.error().code(), HalvoErrorCode::OutOfLimit);
    EXPECT_EQ(d.error().msg(), row.message);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, row.message)) << row.what;
  }
  Bytes six(6);
  auto e4 = ep(Protocol::Tcp, SocketAddr::v4({1, 2, 3, 4}, 80)).raw_encode(six, std::nullopt);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().msg(), "not enough buffer for encode Endpoint, min bytes=7, got=6");
  Bytes eighteen(18);
  auto e6 = ep(Protocol::Tcp, SocketAddr::v6(kLoop6, 80)).raw_encode(eighteen, std::nullopt);
  ASSERT_FALSE(e6);
  EXPECT_EQ(e6.error().msg(), "not enough buffer for encode SocketAddrV6, except=16, got=15");
  // The refused encode must not have written the flag or port before noticing that the address
  // doesn't fit.
  EXPECT_EQ(eighteen, Bytes(18));
}

TEST(EndpointTest, TextForm) {
  struct Row {
    Endpoint ep;
    const char* text;
  };
  // The scope shows only when it isn't zero, and a default-constructed Endpoint prints as Lan,
  // IPv4 and unknown protocol.
  const Row rows[] = {
      {ep(Protocol::Udp, SocketAddr::v4({192, 168, 1, 2}, 8050)), "L4udp192.168.1.2:8050"},
      {ep(Protocol::Tcp, SocketAddr::v6(kLoop6, 80), EndpointArea::Default), "D6tcp[::1]:80"},
      {ep(Protocol::Unk, SocketAddr::v6(v6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 9, 0, 3), EndpointArea::Mapped),
       "M6unk[fe80::1%3]:9"},
      {Endpoint(), "L4unk0.0.0.0:0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.ep.to_string(), row.text);
    // The fmt formatter has to agree with to_string.
    EXPECT_EQ(fmt::format("{}", row.ep), row.text);
  }
}

TEST(IpAddrTest, Ipv6TextIsTheShortestForm) {
  struct Row {
    std::array<uint8_t, 16> bytes;
    const char* text;
  };
  // A single zero group stays as 0, the longer of two runs is shortened, and the first one is when
  // both are equally long. Hex digits come out in lower case whatever the literal used.
  const Row rows[] = {
      {v6_bytes({}), "::"},
      {kLoop6, "::1"},
      {v6_bytes({1}), "1::"},
      {v6_bytes({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6_bytes({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6_bytes({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {v6_bytes({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {v6_bytes({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
      {v6_bytes({0xABCD, 0xef01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789}),
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IpAddr::v6(row.bytes).to_string(), row.text);
    // Parsing the shortened text must give back the same sixteen bytes.
    auto back = IpAddr::from_str(row.text);
    ASSERT_TRUE(back) << row.text;
    EXPECT_EQ(*back, IpAddr::v6(row.bytes)) << row.text;
  }
}

TEST(SocketAddrTest, ParsesItsTextForms) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"1.2.3.4:80", true},     {"[::1]:8050", true},  {"[fe80::1%3]:9", true},    {"0.0.0.0:32855", true},
      {"1.2.3.4", false},       {"1.2.3.4:65536", false}, {"1.2.3:80", false},     {"[1.2.3.4]:80", false},
      {"::1:80", false},        {"[::1]:", false},     {"[::1%x]:1", false},       {"01.2.3.4:80", false},
      {"1.2.3.4:+80", false},   {"", false},
  };
  for (const auto& row : rows) {
    auto r = SocketAddr::from_str(row.text);
    EXPECT_EQ(r.ok(), row.ok) << row.text;
    if (r) {
      // The accepted rows are already in the form that to_string writes, so they must come back
      // unchanged.
      EXPECT_EQ(r->to_string(), row.text);
    } else {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << row.text;
      EXPECT_EQ(r.error().msg(), fmt::format("parse_int_error: SocketAddr::from_str error: invalid address {}",
                                             row.text));
      ASSERT_TRUE(r.error().origin()) << row.text;
      // Address errors have the same "parse_int_error" prefix as integer errors, so only the
      // origin's kind tells them apart.
      EXPECT_EQ(r.error().origin()->kind, tolm_base::HalvoOriginError::AddrParseError) << row.text;
    }
  }
  auto ip = IpAddr::from_str("1.2.3");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().msg(), "parse_int_error: IpAddr::from_str error: invalid address 1.2.3");
}

TEST(EndpointTest, EqualityIgnoresAreaButNotScope) {
  auto a = ep(Protocol::Tcp, SocketAddr::v4({1, 2, 3, 4}, 80), EndpointArea::Lan);
  auto b = ep(Protocol::Tcp, SocketAddr::v4({1, 2, 3, 4}, 80), EndpointArea::Wan);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.cmp(b), std::weak_ordering::equivalent);
  EXPECT_FALSE(a == ep(Protocol::Udp, SocketAddr::v4({1, 2, 3, 4}, 80)));
  auto s1 = ep(Protocol::Tcp, SocketAddr::v6(kLoop6, 80, 0, 1));
  auto s2 = ep(Protocol::Tcp, SocketAddr::v6(kLoop6, 80, 0, 2));
  // Equal in the order, different under equality.
  EXPECT_FALSE(s1 == s2);
  // A sorted container using this order would therefore treat the two as one key.
  EXPECT_EQ(s1.cmp(s2), std::weak_ordering::equivalent);
}

TEST(EndpointTest, OrderIsProtocolThenAddressThenPort) {
  std::vector<Endpoint> v = {
      ep(Protocol::Udp, SocketAddr::v4({10, 0, 0, 1}, 5)),
      ep(Protocol::Tcp, SocketAddr::v6(kLoop6, 1)),
      ep(Protocol::Tcp, SocketAddr::v4({10, 0, 0, 2}, 1)),
      ep(Protocol::Tcp, SocketAddr::v4({10, 0, 0, 2}, 0)),
      ep(Protocol::Tcp, SocketAddr::v4({9, 255, 255, 255}, 9)),
  };
  std::sort(v.begin(), v.end(), EndpointOrder());
  std::vector<std::string> texts;
  for (const auto& e : v) texts.push_back(e.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"L4tcp9.255.255.255:9", "L4tcp10.0.0.2:0", "L4tcp10.0.0.2:1",
                                             "L6tcp[::1]:1", "L4udp10.0.0.1:5"}));
}

TEST(EndpointTest, QueriesAndDefaults) {
  auto a = ep(Protocol::Tcp, SocketAddr::v4({1, 2, 3, 4}, 80), EndpointArea::Mapped);
  auto b = ep(Protocol::Udp, SocketAddr::v4({1, 2, 3, 4}, 443));
  // The flowinfo of 7 is there to show below that default_of drops it.
  auto c = ep(Protocol::Udp, SocketAddr::v6(kLoop6, 443, 7, 0));
  // Protocol, port and area all differ here; only the address has to match.
  EXPECT_TRUE(a.is_same_ip_addr(b));
  EXPECT_FALSE(a.is_same_ip_version(c));
  EXPECT_TRUE(a.is_tcp());
  // A Mapped endpoint counts as static wan too, which is why the encoder sets the wan bit for it.
  EXPECT_TRUE(a.is_static_wan());
  EXPECT_TRUE(a.is_mapped_wan());
  EXPECT_FALSE(b.is_sys_default());
  auto d = Endpoint::default_of(c);
  EXPECT_EQ(d.to_string(), "L6udp[::]:0");
  EXPECT_EQ(d.addr().flowinfo, 0u);
  EXPECT_EQ(Endpoint::default_tcp(b).to_string(), "L4tcp0.0.0.0:0");
  EXPECT_EQ(Endpoint::default_udp(a).to_string(), "L4udp0.0.0.0:0");
}

TEST(IpAddrTest, RawDecode) {
  Bytes v6(17, 0);
  v6[0] = 1;
  v6[16] = 1;
  auto d = raw::decode<IpAddr>(v6);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.to_string(), "::1");
  EXPECT_TRUE(d->second.empty());
  // Tag 0 takes four octets, so the final 9 is left over as the remainder.
  auto d4 = raw::decode<IpAddr>(Bytes{0, 127, 0, 0, 1, 9});
  ASSERT_TRUE(d4);
  EXPECT_EQ(d4->first.to_string(), "127.0.0.1");
  EXPECT_EQ(d4->second.size(), 1u);

  struct Row {
    Bytes bytes;
    HalvoErrorCode::Kind code;
    const char* message;
  };
  // Sixteen bytes of 1 start with the IPv6 tag, which needs 17 in all. The last row is long enough
  // for IPv4, but its tag 2 is unknown.
  const Row rows[] = {
      {{}, HalvoErrorCode::OutOfLimit, "not enough buffer for u8"},
      {{0, 1, 2, 3}, HalvoErrorCode::OutOfLimit, "not enough buffer for IpAddr"},
      {Bytes(16, 1), HalvoErrorCode::OutOfLimit, "not enough buffer for IpAddr"},
      {{2, 0, 0, 0, 0}, HalvoErrorCode::NotSupport, "NotSupport"},
  };
  for (const auto& row : rows) {
    auto r = raw::decode<IpAddr>(row.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.code);
    EXPECT_EQ(r.error().msg(), row.message);
  }
}

}  // namespace
