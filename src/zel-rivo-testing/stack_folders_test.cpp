/*
 * Checks the endpoint parser and the folder made for given endpoints, working on real files in a
 * temporary directory. The first test runs a table of accepted and refused texts. The second
 * passes parsed endpoints to make_stack_folder, then looks at gateway.toml, the returned endpoints
 * and ports, and where the owner's key was put.
 */
#include "zel_rivo_testing/stack_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolm_test/temp_dir.h"

namespace zel_rivo_testing {
namespace {

TEST(StackFoldersTest, ParsesADevicesEndpointText) {
  // For a refused text tcp and addr are not looked at; the loop checks the error and goes on.
  struct Case {
    const char* text;
    bool ok;
    bool tcp;
    const char* addr;
  };
  const Case cases[] = {
      {"udp:203.0.113.7:8050", true, false, "203.0.113.7:8050"},
      {"tcp:203.0.113.7:443", true, true, "203.0.113.7:443"},
      {"tcp:[2001:db8::7]:8050", true, true, "[2001:db8::7]:8050"},
      {"203.0.113.7:8050", false, false, ""},   // no protocol
      {"quic:203.0.113.7:8050", false, false, ""},
      {"udp:203.0.113.7", false, false, ""},    // no port
      {"udp:203.0.113.7:0", false, false, ""},  // a port the kernel would pick
      {"udp:", false, false, ""},
  };
  for (const auto& c : cases) {
    auto ep = parse_device_endpoint(c.text);
    // An ASSERT, so that ep is not read as a value or as an error when it is the other.
    ASSERT_EQ(ep.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(ep.error().code(), tolm_base::HalvoErrorCode::InvalidParam) << c.text;
      EXPECT_NE(ep.error().msg().find(c.text), std::string::npos) << ep.error().to_string();
      continue;
    }
    EXPECT_EQ(ep->is_tcp(), c.tcp) << c.text;
    EXPECT_EQ(ep->addr().to_string(), c.addr) << c.text;
  }
}

// A device for a real network: gateway.toml binds the endpoints given, and
// the device the peers are handed announces them as static WAN ones, no
// loopback among them; the owner's key lies where it was asked to.
TEST(StackFoldersTest, ADeviceOnTheEndpointsGiven) {
  tolm_test::TestTempDir dir;
  StackFolderOptions options;
  // The ports differ, so a mix-up of the two protocols would show in udp_port and tcp_port below.
  options.endpoints = {*parse_device_endpoint("udp:203.0.113.7:8050"), *parse_device_endpoint("tcp:203.0.113.7:8051")};
  // The folder "safe" does not exist yet, so write_file has to create it.
  options.owner_key_file = dir.path() / "safe" / "owner.sec";
  auto folder = make_stack_folder(dir.path() / "root", {}, options);
  ASSERT_TRUE(folder.ok()) << folder.error().to_string();

  std::ifstream in(dir.path() / "root/etc/gateway/gateway.toml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[stack.yro.config]\ndevice = \"device\"\n"
            "\n[[stack.yro.endpoint]]\nprotocol = \"udp\"\nhost = \"203.0.113.7\"\nport = 8050\n"
            "\n[[stack.yro.endpoint]]\nprotocol = \"tcp\"\nhost = \"203.0.113.7\"\nport = 8051\n");
  const auto& announced = folder->announced.body->content.endpoints;
  // Checked first, since the loop would pass without a look on an empty list.
  ASSERT_EQ(announced.size(), 2U);
  for (const auto& ep : announced) {
    EXPECT_EQ(ep.area(), tolm_base::EndpointArea::Wan) << ep.to_string();
    EXPECT_EQ(ep.addr().ip.to_string(), "203.0.113.7");
  }
  EXPECT_EQ(folder->udp_port, 8050);
  EXPECT_EQ(folder->tcp_port, 8051);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "safe" / "owner.sec"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root/etc/desc/owner.sec"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root/etc/desc/owner.desc"));
}

}  // namespace
}  // namespace zel_rivo_testing
