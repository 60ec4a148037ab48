/*
 * Checks variable expansion, host parsing and the filling of the table from network interfaces.
 * The table-driven tests share one prepared manager, while the init tests build their own and feed
 * it an interface source made up in the test, so results do not depend on the machine. Log output
 * is checked through a capture that has to exist before the call under test.
 */
#include "tolm_mini/yro/var_manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"

namespace tolm_mini::yro {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_util::net::get_if_addrs::Ifv4Addr;
using tolm_util::net::get_if_addrs::Ifv6Addr;
using tolm_util::net::get_if_addrs::Interface;
using tolm_util::net::get_if_addrs::Ipv4Addr;
using tolm_util::net::get_if_addrs::Ipv6Addr;

// The tests that use this share one instance, filled a single time by the initializer of the
// second static. They only translate with it; a test that added names here would change what the
// others see.
VarManager& filled() {
  static VarManager m;
  static bool once = [] {
    m.set_var_for_test("$local_ip_v4", "127.0.0.1");
    // Defined but empty, which must translate to nothing without an error, unlike a name that is
    // not in the table.
    m.set_var_for_test("$ip_v6", "");
    m.set_var_for_test("$two", "10.0.0.1 10.0.0.2");
    return true;
  }();
  (void)once;
  return m;
}

TEST(VarManagerTest, TranslateTable) {
  struct Case {
    const char* text;
    const char* want;  // null: fails
    const char* msg;
  };
  const Case cases[] = {
      {"$local_ip_v4", "127.0.0.1", nullptr},
      {"plain text, no variable", "plain text, no variable", nullptr},
      {"$two:$local_ip_v4", "10.0.0.1 10.0.0.2:127.0.0.1", nullptr},
      {"$", "$", nullptr},
      {"$$local_ip_v4", "$127.0.0.1", nullptr},
      {"$ip_v6", "", nullptr},
      {"$nosuch", nullptr, "var not found! $nosuch"},
      // Word characters run on: this is another name.
      {"$local_ip_v4x", nullptr, "var not found! $local_ip_v4x"},
      {"$first and $second", nullptr, "var not found! $second"},
  };
  // A failing row checks the code and the exact message. With "$first and $second" both names are
  // unknown, and the message names the second because the later one replaces the earlier.
  for (const auto& c : cases) {
    auto r = filled().translate(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound) << c.text;
      EXPECT_EQ(r.error().msg(), c.msg) << c.text;
    }
  }
}

// The returned error can hold one name only, so the log is where both have to show up.
TEST(VarManagerTest, UndefinedNamesAreEachWarned) {
  tolm_base::log::ScopedCapture cap;
  ASSERT_FALSE(filled().translate("$first $second").ok());
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kVarManagerTarget, "var not found! $first"));
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kVarManagerTarget, "var not found! $second"));
}

TEST(VarManagerTest, TranslateHostTable) {
  struct Case {
    const char* host;
    // The expected text includes the port, and an address written without one comes out with port
    // 0.
    std::vector<std::string> want;
    bool fails;
  };
  const Case cases[] = {
      {"$local_ip_v4", {"127.0.0.1:0"}, false},
      {"1.2.3.4  5.6.7.8", {"1.2.3.4:0", "5.6.7.8:0"}, false},
      {" $two ", {"10.0.0.1:0", "10.0.0.2:0"}, false},
      {"$ip_v6", {}, false},
      {"", {}, false},
      {"1.2.3.4:80", {"1.2.3.4:80"}, false},
      {"::1", {"[::1]:0"}, false},
      {"[::1]:81", {"[::1]:81"}, false},
      {"1.2.3.4 host.example", {}, true},
      {"$nosuch", {}, true},
  };
  for (const auto& c : cases) {
    auto r = filled().translate_host(c.host);
    if (c.fails) {
      EXPECT_FALSE(r.ok()) << c.host;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().to_string();
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.to_string());
    EXPECT_EQ(got, c.want) << c.host;
  }
}

TEST(VarManagerTest, BadPieceIsLoggedAsInvalidFormat) {
  tolm_base::log::ScopedCapture cap;
  auto r = VarManager::parse_socket_addr("host.example");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat);
  // The log line carries the detail of the error's origin, while the message checked below has
  // "parse_int_error: " in front of the same text.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kVarManagerTarget,
                            "parse host as socket addr error! host=host.example, e=SocketAddr::from_str error: "
                            "invalid address host.example"));
  EXPECT_EQ(r.error().msg(), "parse_int_error: SocketAddr::from_str error: invalid address host.example");
}

// Builds an interface with one IPv4 address and the mask 255.255.255.0.
Interface v4(std::string name, std::array<uint8_t, 4> ip) {
  Interface i;
  i.name = std::move(name);
  i.addr = Ifv4Addr{Ipv4Addr{ip}, Ipv4Addr{{255, 255, 255, 0}}, std::nullopt};
  return i;
}

TEST(VarManagerTest, InitFillsTheAddressLists) {
  // Reset before and after the call, so that host data from another test does not reach this one
  // and this test's made-up addresses do not reach the next.
  tolm_util::net::net_util::reset_system_hosts_for_test();
  Interface six;
  six.name = "eth0";
  // The bytes not listed are zero. With the last one set to 1 the address reads 2001:db8::1.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  six.addr = Ifv6Addr{Ipv6Addr{v6}, Ipv6Addr{}, std::nullopt};
  auto source = [&]() -> tolm_base::HalvoResult<std::vector<Interface>> {
    return std::vector<Interface>{v4("eth0", {10, 1, 2, 3}), v4("eth1", {8, 8, 8, 8}), six};
  };
  VarManager m;
  tolm_base::log::ScopedCapture cap;
  m.init(source);
  tolm_util::net::net_util::reset_system_hosts_for_test();
  EXPECT_EQ(*m.translate("$local_ip_v4"), "127.0.0.1");
  EXPECT_EQ(*m.translate("$none_local_ip_v4"), "10.1.2.3 8.8.8.8");
  EXPECT_EQ(*m.translate("$private_ip_v4"), "10.1.2.3");
  EXPECT_EQ(*m.translate("$public_ip_v4"), "8.8.8.8");
  EXPECT_EQ(*m.translate("$ip_v6"), "2001:db8::1");
  EXPECT_TRUE(cap->contains(LogLevel::Info, kVarManagerTarget, "init default vars as follows:"));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kVarManagerTarget, "$public_ip_v4=8.8.8.8"));
}

TEST(VarManagerTest, UnreadableInterfacesLeaveOnlyLoopback) {
  tolm_util::net::net_util::reset_system_hosts_for_test();
  auto source = []() -> tolm_base::HalvoResult<std::vector<Interface>> {
    return tolm_base::HalvoError(HalvoErrorCode::IoError, "no interfaces");
  };
  VarManager m;
  tolm_base::log::ScopedCapture cap;
  m.init(source);
  tolm_util::net::net_util::reset_system_hosts_for_test();
  EXPECT_EQ(*m.translate("$local_ip_v4"), "127.0.0.1");
  // The name was never set, because the source failed before the lists were stored; an empty list
  // would have translated without error.
  EXPECT_FALSE(m.translate("$ip_v6").ok());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kVarManagerTarget, "init hosts error! "));
}

TEST(VarManagerTest, GlobalIsOneInstance) {
  std::vector<std::shared_ptr<VarManager>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that is already at full size, so the slots need no
  // lock. They are read only after the joins.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = VarManager::global(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  // Equality alone would also hold if every slot were null.
  EXPECT_NE(got[0], nullptr);
}

}  // namespace
}  // namespace tolm_mini::yro
