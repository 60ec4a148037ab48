/*
 * Tests port parsing, address classification, the interface filter and the stored host lists.
 * FakeIfaddrs builds a getifaddrs-style list in memory, so the filter's results do not depend on
 * the machine, and the host tests pass lambdas in place of the system enumeration. One test does
 * call the real enumeration and checks just that it succeeds and returns no loopback interface.
 * The stored hosts are global to the process, so the tests that use the store reset it first. Log
 * output is checked through ScopedCapture.
 */
#include "tolm_util/net/net_util.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_util::net {
namespace {

using get_if_addrs::Ifv4Addr;
using get_if_addrs::Ifv6Addr;
using get_if_addrs::Interface;
using get_if_addrs::Ipv4Addr;
using get_if_addrs::Ipv6Addr;
using net_util::NetUtil;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;

// These repeat the log targets of the tested sources, where they are local to the file; a target
// changed there must be changed here too.
constexpr std::string_view kNetTarget = "tolm_util::net::net_util";
constexpr std::string_view kIfTarget = "tolm_util::net::get_if_addrs::getifaddrs_posix";

TEST(ParsePortTest, ValuesOfEveryKind) {
  struct Case {
    const char* toml;  // the value of key v
    bool ok;
    uint16_t port;
    // Not compared for rows where ok is true.
    HalvoErrorCode code;
    const char* text;  // error message (ok: empty)
    // Need only be part of the logged text: the array row gives just the prefix.
    const char* record;
  } cases[] = {
      {"8080", true, 8080, {}, "", ""},
      {"0", true, 0, {}, "", ""},
      {"65535", true, 65535, {}, "", ""},
      {"65536", false, 0, HalvoErrorCode::Unknown, "invalid port number range: 65536", "invalid port number range: 65536"},
      {"-1", false, 0, HalvoErrorCode::Unknown, "invalid port number range: -1", "invalid port number range: -1"},
      {"\"8080\"", true, 8080, {}, "", ""},
      {"\"80a\"", false, 0, HalvoErrorCode::InvalidFormat, "parse_int_error: invalid digit found in string",
       "invalid port number! e=invalid digit found in string"},
      {"\"70000\"", false, 0, HalvoErrorCode::InvalidFormat,
       "parse_int_error: number too large to fit in target type",
       "invalid port number! e=number too large to fit in target type"},
      {"\"\"", false, 0, HalvoErrorCode::InvalidFormat, "parse_int_error: cannot parse integer from empty string",
       "invalid port number! e=cannot parse integer from empty string"},
      {"true", false, 0, HalvoErrorCode::InvalidFormat, "invalid port type: true", "invalid port type: true"},
      {"1.5", false, 0, HalvoErrorCode::InvalidFormat, "invalid port type: 1.5", "invalid port type: 1.5"},
      {"[80]", false, 0, HalvoErrorCode::InvalidFormat, "invalid port type: [ 80 ]", "invalid port type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // A new capture per row, so a record logged for one row cannot satisfy the check of another.
    tolm_base::log::ScopedCapture cap;
    // Going through the TOML parser gives each value its real node type: 8080 becomes an integer
    // and "8080" with quotes a string. The table must outlive the parse_port call, which gets a
    // reference into it.
    toml::table t = toml::parse(std::string("v = ") + c.toml);
    auto r = NetUtil::parse_port(*t.get("v"));
    // An assertion that stops the test, because the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.port);
      EXPECT_TRUE(cap->entries().empty());
    } else {
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().msg(), c.text);
      EXPECT_TRUE(cap->contains(LogLevel::Error, kNetTarget, c.record));
    }
  }
}

TEST(NetUtilTest, PrivateAndInvalidAddresses) {
  // 172.16 and 172.31 are the two ends of the accepted range, and "10" shows that the first part
  // alone decides.
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "10"}) {
    EXPECT_TRUE(NetUtil::is_private_ipv4(ip)) << ip;
  }
  // 172.15 and 172.32 lie just outside the range. The empty string splits into one empty part, and
  // "x" fails to parse as a number; both must give false.
  for (const char* ip : {"172.15.0.1", "172.32.0.1", "192.169.1.1", "100.64.0.1", "8.8.8.8", "", "172.x.0.1"}) {
    EXPECT_FALSE(NetUtil::is_private_ipv4(ip)) << ip;
  }
  for (const char* ip : {"169.254.1.1", "0.0.0.0"}) EXPECT_TRUE(NetUtil::is_invalid_addr(ip)) << ip;
  for (const char* ip : {"169.255.1.1", "0.0.0.1", "10.0.0.1", ""}) EXPECT_FALSE(NetUtil::is_invalid_addr(ip)) << ip;
}

// A system interface list built by hand.
class FakeIfaddrs {
 public:
  // A mask or broadcast left out stays a null pointer in the entry, as entry() value-initialises
  // it.
  void add_v4(const char* name, unsigned flags, const char* ip, const char* mask = nullptr,
              const char* bcast = nullptr) {
    auto& e = entry(name, flags);
    e.ifa_addr = v4(ip);
    if (mask) e.ifa_netmask = v4(mask);
    if (bcast) e.ifa_broadaddr = v4(bcast);
  }
  void add_v6(const char* name, unsigned flags, const char* ip, uint32_t scope, const char* mask = nullptr) {
    auto& e = entry(name, flags);
    e.ifa_addr = v6(ip, scope);
    if (mask) e.ifa_netmask = v6(mask, 0);
  }
  void add_no_addr(const char* name, unsigned flags) { entry(name, flags); }
  // Imitates the link-layer entries that Linux lists beside the IP ones: the address is present
  // but belongs to neither IP family.
  void add_packet(const char* name, unsigned flags) {
    auto& e = entry(name, flags);
    storage_.emplace_back();
    storage_.back().ss_family = AF_PACKET;
    e.ifa_addr = reinterpret_cast<sockaddr*>(&storage_.back());
  }
  // Call after the last add: the links are set here, and an entry added later is not reachable
  // until the next call. The list points into this object and lives only as long as it does.
  // Writing i + 1 < size() keeps the empty case right, where size() - 1 would wrap round to a huge
  // number.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_[0];
  }

 private:
  ifaddrs& entry(const char* name, unsigned flags) {
    entries_.emplace_back();
    names_.emplace_back(name);
    ifaddrs& e = entries_.back();
    // The entry borrows the string's buffer, which stays in place because names_ neither moves nor
    // drops its elements.
    e.ifa_name = names_.back().data();
    e.ifa_flags = flags;
    return e;
  }
  sockaddr* v4(const char* ip) {
    // sockaddr_storage is large enough and aligned for both address families, so one container
    // serves v4, v6 and packet entries.
    storage_.emplace_back();
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage_.back());
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    return reinterpret_cast<sockaddr*>(sin);
  }
  sockaddr* v6(const char* ip, uint32_t scope) {
    storage_.emplace_back();
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage_.back());
    sin6->sin6_family = AF_INET6;
    sin6->sin6_scope_id = scope;
    inet_pton(AF_INET6, ip, &sin6->sin6_addr);
    return reinterpret_cast<sockaddr*>(sin6);
  }
  // Deques, because the entries hold raw pointers into names_ and storage_ and, once linked, into
  // entries_ itself. emplace_back on a deque leaves existing elements where they are; a vector
  // would move them as it grows.
  std::deque<ifaddrs> entries_;
  std::deque<std::string> names_;
  std::deque<sockaddr_storage> storage_;
};

Ipv4Addr ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }

Ipv6Addr ip6(const char* text) {
  Ipv6Addr a;
  inet_pton(AF_INET6, text, a.octets.data());
  return a;
}

TEST(GetIfAddrsTest, FiltersInterfacesAndAddresses) {
  // On Linux these flags are 1, 2 and 64, which gives the 67 expected in the debug text below.
  constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
  FakeIfaddrs f;
  // The first three entries each fail one flag test: loopback, not up, point-to-point.
  f.add_v4("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  f.add_v4("down0", IFF_BROADCAST, "10.0.0.9");
  f.add_v4("tun0", IFF_UP | IFF_POINTOPOINT, "10.8.0.1");
  // Skipped for its null address before the flags are looked at, so no log line results.
  f.add_no_addr("eth0", kUp);
  // Passes the flag tests but matches neither address family, so it is also dropped silently.
  f.add_packet("eth0", kUp);
  f.add_v4("eth0", kUp, "192.168.1.5", "255.255.255.0", "192.168.1.255");
  // This and the next two pass the flag tests and are dropped for the address itself.
  f.add_v4("eth0", kUp, "169.254.3.4", "255.255.0.0");
  f.add_v4("eth0", kUp, "127.0.0.2");
  f.add_v4("eth0", kUp, "0.0.0.0");
  f.add_v4("eth1", IFF_UP, "203.0.113.7", nullptr, "203.0.113.255");  // no IFF_BROADCAST
  f.add_v6("eth0", kUp, "fe80::1", 2, "ffff:ffff:ffff:ffff::");
  f.add_v6("eth0", kUp, "::1", 0);
  f.add_v6("eth0", kUp, "::", 0);
  f.add_v6("eth1", kUp, "2001:db8::7", 0);
  tolm_base::log::ScopedCapture cap;
  std::vector<Interface> got = get_if_addrs::interfaces_from(f.head());

  // In list order: the filter drops entries but does not reorder them. The eth1 IPv4 entry expects
  // no broadcast although one was supplied, because its flags lack IFF_BROADCAST, and its missing
  // netmask reads as 0.0.0.0.
  std::vector<Interface> want{
      {"eth0", Ifv4Addr{ip4(192, 168, 1, 5), ip4(255, 255, 255, 0), ip4(192, 168, 1, 255)}, "", kUp, 0},
      {"eth1", Ifv4Addr{ip4(203, 0, 113, 7), ip4(0, 0, 0, 0), std::nullopt}, "", IFF_UP, 0},
      {"eth0", Ifv6Addr{ip6("fe80::1"), ip6("ffff:ffff:ffff:ffff::"), std::nullopt}, "", kUp, 2},
      {"eth1", Ifv6Addr{ip6("2001:db8::7"), ip6("::"), std::nullopt}, "", kUp, 0},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << got[i].debug_string();
  for (const char* name : {"lo", "down0", "tun0"}) {
    EXPECT_TRUE(cap->contains(LogLevel::Info, kIfTarget, std::string("will ignore iface ") + name));
  }
  // Exactly the three flag rejections; a fourth record would mean that a silent skip had begun to
  // log.
  EXPECT_EQ(cap->entries().size(), 3u);
  EXPECT_EQ(got[0].debug_string(),
            "Interface { name: \"eth0\", addr: V4(Ifv4Addr { ip: 192.168.1.5, netmask: 255.255.255.0, "
            "broadcast: Some(192.168.1.255) }), description: \"\", ifa_flags: 67, scope_id: 0 }");
}

TEST(GetIfAddrsTest, InvalidUtf8NamesAreReplaced) {
  FakeIfaddrs f;
  // The byte 0xFF cannot occur in UTF-8, so U+FFFD takes its place, which is EF BF BD when
  // encoded.
  f.add_v4("et\xff" "h", IFF_UP, "10.0.0.1");
  auto got = get_if_addrs::interfaces_from(f.head());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "et\xEF\xBF\xBDh");
}

TEST(GetIfAddrsTest, ThisMachineListsWithoutError) {
  auto r = get_if_addrs::get_if_addrs();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Holds trivially on a machine where the filter leaves nothing.
  for (const auto& i : *r) EXPECT_NE(i.ifa_flags & IFF_LOOPBACK, static_cast<unsigned>(IFF_LOOPBACK));
}

// One private IPv4, one public IPv4 and one IPv6 address, so that each list of SystemHosts
// receives something.
std::vector<Interface> sample_interfaces() {
  return {
      {"eth0", Ifv4Addr{ip4(192, 168, 1, 5), ip4(255, 255, 255, 0), std::nullopt}, "", IFF_UP, 0},
      {"eth1", Ifv4Addr{ip4(203, 0, 113, 7), ip4(255, 255, 255, 0), std::nullopt}, "", IFF_UP, 0},
      {"eth0", Ifv6Addr{ip6("fe80::1"), ip6("::"), std::nullopt}, "", IFF_UP, 3},
  };
}

TEST(SystemHostsTest, SortsAddressesIntoTheFourLists) {
  tolm_base::log::ScopedCapture cap;
  auto hosts = NetUtil::list_system_hosts([] { return tolm_base::HalvoResult<std::vector<Interface>>(sample_interfaces()); });
  ASSERT_TRUE(hosts.ok());
  using net_util::SocketAddrV4;
  using net_util::SocketAddrV6;
  // Both IPv4 addresses appear here in input order, then once more in the private or the public
  // list. The ports are 0 because an interface has none.
  EXPECT_EQ(hosts->none_local_ip_v4, (std::vector<SocketAddrV4>{{ip4(192, 168, 1, 5), 0}, {ip4(203, 0, 113, 7), 0}}));
  EXPECT_EQ(hosts->private_ip_v4, (std::vector<SocketAddrV4>{{ip4(192, 168, 1, 5), 0}}));
  EXPECT_EQ(hosts->public_ip_v4, (std::vector<SocketAddrV4>{{ip4(203, 0, 113, 7), 0}}));
  // The final 3 is the interface's scope id, which must survive the conversion.
  EXPECT_EQ(hosts->ip_v6, (std::vector<SocketAddrV6>{{ip6("fe80::1"), 0, 0, 3}}));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kNetTarget, "got iface=Interface { name: \"eth1\""));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kNetTarget, "got ip: 203.0.113.7 "));
}

TEST(SystemHostsTest, EnumerationFailureIsUnknownAndStoresNothing) {
  // Another test in the same process may have left hosts stored, and then the source would not be
  // called at all.
  net_util::reset_system_hosts_for_test();
  tolm_base::log::ScopedCapture cap;
  int calls = 0;
  auto failing = [&calls]() -> tolm_base::HalvoResult<std::vector<Interface>> {
    ++calls;
    return tolm_base::HalvoError(HalvoErrorCode::PermissionDenied, "denied");
  };
  auto r = NetUtil::get_system_hosts(failing);
  ASSERT_FALSE(r.ok());
  // The source reported PermissionDenied; the wrapping error keeps the message "denied" but not
  // that code.
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Unknown);
  EXPECT_EQ(r.error().msg(), "get_if_addrs error! err=denied");
  EXPECT_FALSE(NetUtil::get_system_hosts(failing).ok());
  EXPECT_EQ(calls, 2);  // nothing was stored, so it tried again
}

TEST(SystemHostsTest, EnumeratesOnceAndRefusesASecondBinding) {
  net_util::reset_system_hosts_for_test();
  int calls = 0;
  auto source = [&calls]() -> tolm_base::HalvoResult<std::vector<Interface>> {
    ++calls;
    return sample_interfaces();
  };
  auto first = NetUtil::get_system_hosts(source);
  auto second = NetUtil::get_system_hosts(source);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The second call was answered from the store.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*first, *second);
  tolm_base::log::ScopedCapture cap;
  // Even an empty value is refused once something is bound; the stored hosts must stay as they
  // were.
  net_util::bind_system_hosts(net_util::SystemHosts{});
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNetTarget,
                            "bind_system_hosts must be call only once or on startup before stack init!"));
  EXPECT_EQ(*NetUtil::get_system_hosts(source), *first);
  // Leaves the store empty for whichever test runs next.
  net_util::reset_system_hosts_for_test();
}

}  // namespace
}  // namespace tolm_util::net
