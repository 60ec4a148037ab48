/*
 * Drives the loader from TOML text and environment variables to finished stack parameters. One
 * large table covers load, where each row gives the input and the expected error or fields, and
 * further tests write device files below a test root and run load followed by load_device.
 * Environment variables are process-wide state, so the tests that depend on them set them through
 * a scoped helper. A last test pins the default values of the shared stack configuration.
 */
#include "tolm_mini/yro/yro_loader.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_mini/stack/shared_stack_config.h"
#include "yro/yro_test_util.h"

namespace tolm_mini::yro {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;

// Holds bare pointers, so the strings must outlive the entry; the rows here use literals.
struct Env {
  const char* name;
  const char* value;
};

// Sets exactly the given transport variables for its lifetime.
struct ScopedEnv {
  // Clearing first removes values inherited from the shell that runs the tests, which would
  // otherwise change results in rows that set nothing.
  explicit ScopedEnv(const std::vector<Env>& env) {
    clear();
    for (const auto& e : env) ::setenv(e.name, e.value, 1);
  }
  // Removes the variables and does not bring back earlier values, so these scopes must not be
  // nested.
  ~ScopedEnv() { clear(); }
  static void clear() {
    // These are the three variables the loader reads. One added there belongs here too, or its
    // value would carry over from row to row.
    for (const char* n : {"TOLM_UDP_SN_ONLY", "TOLM_YRO_PORT", "TOLM_TCP_PORT_MAPPING"}) ::unsetenv(n);
  }
};

// A fresh manager in place of the global one, so that expected addresses do not depend on the
// interfaces of the machine.
std::shared_ptr<VarManager> vars() {
  auto m = std::make_shared<VarManager>();
  m->set_var_for_test("$local_ip_v4", "127.0.0.1");
  // Defined but empty, for the rows where a host translates without error and still gives no
  // address.
  m->set_var_for_test("$ip_v6", "");
  // The families alternate, so the result shows both that IPv4 addresses keep their order and that
  // two IPv6 ones become a single endpoint.
  m->set_var_for_test("$mixed", "10.0.0.1 ::1 10.0.0.2 fe80::1");
  return m;
}

// A typo in a row's TOML is reported with its text as a test failure. ASSERT macros cannot be used
// in a function that returns a value, so an empty table is returned and the test runs on.
toml::table parse(const char* text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << text << ": " << e.description();
    return toml::table{};
  }
}

std::vector<std::string> texts(const std::vector<tolm_base::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.to_string());
  return out;
}

// A minimal valid endpoint section, put after a config line by rows that are about something else.
constexpr const char* kUdp = R"(endpoint = [{protocol = "udp", host = "$local_ip_v4", port = 8050}])";

TEST(YroLoaderTest, LoadTable) {
  // Fields after env have defaults, so a row can stop early. When code is set, only the error and
  // the log are compared, and the expected fields are ignored.
  struct Case {
    const char* name;
    std::string toml;
    std::vector<Env> env;
    // A failure: its code and message (a prefix when the message ends the
    // node's text).
    std::optional<HalvoErrorCode> code{};
    std::string msg{};
    std::vector<std::string> eps{};
    // The name the loader reports when the configuration gives none.
    std::string device = "device";
    std::optional<uint16_t> mapping{};
    // An empty value means the loader was given no choice at all, which differs from an explicit
    // false.
    std::optional<bool> sn_only{};
    // Text that must occur somewhere in the captured log; empty means that nothing is checked.
    std::string log{};
  };
  // A std::string, so that rows can join it to a literal with a plus sign.
  const std::string udp = kUdp;
  // The first row sets TOLM_UDP_SN_ONLY and still expects no value, because the variable is read
  // only along with a config section. The mapping rows with bad pieces expect success, since such
  // pieces are logged and skipped. In the row "system default" the host says port 99 and the
  // result has port 3, which shows that the port field decides.
  const Case cases[] = {
      {"endpoint only", udp, {{"TOLM_UDP_SN_ONLY", "true"}}, {}, {}, {"L4udp127.0.0.1:8050"}},
      {"desc then device", "config = {desc = \"a\", device = \"b\"}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"},
       "b"},
      {"desc alone", "config = {desc = \"a\"}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"}, "a"},
      {"config not a table", "config = 5", {}, HalvoErrorCode::InvalidFormat,
       "invalid non stack.yro.config field format: 5"},
      {"desc not a string", "config = {desc = 5}", {}, HalvoErrorCode::InvalidFormat,
       "invalid toml field, except string: 5"},
      {"sn_only not a bool", "config = {udp_sn_only = \"x\"}", {}, HalvoErrorCode::InvalidFormat,
       "invalid toml field, except bool: \"x\""},
      {"sn_only", "config = {udp_sn_only = true}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"}, "device", {}, true},
      {"sn_only env trimmed", "config = {}\n" + udp, {{"TOLM_UDP_SN_ONLY", " true "}}, {}, {},
       {"L4udp127.0.0.1:8050"}, "device", {}, true,
       "got udp_sn_only from env var: env=TOLM_UDP_SN_ONLY, val= true "},
      {"sn_only env 1", "config = {udp_sn_only = false}\n" + udp, {{"TOLM_UDP_SN_ONLY", "1"}}, {}, {},
       {"L4udp127.0.0.1:8050"}, "device", {}, true},
      {"sn_only env TRUE", "config = {udp_sn_only = true}\n" + udp, {{"TOLM_UDP_SN_ONLY", "TRUE"}}, {}, {},
       {"L4udp127.0.0.1:8050"}, "device", {}, false},
      {"sn_only env yes", "config = {}\n" + udp, {{"TOLM_UDP_SN_ONLY", "yes"}}, {}, {}, {"L4udp127.0.0.1:8050"},
       "device", {}, false},
      {"mapping float", "config = {tcp_port_mapping = 1.5}", {}, HalvoErrorCode::InvalidFormat,
       "invalid tcp_port_mapping field, except int or string: 1.5"},
      {"mapping int", "config = {tcp_port_mapping = 9000}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"}, "device",
       9000, {}, "will add tcp port mapping: 9000"},
      {"mapping int out of range", "config = {tcp_port_mapping = 70000}\n" + udp, {}, {}, {},
       {"L4udp127.0.0.1:8050"}, "device", {}, {},
       "invalid tcp port mapping value! val=70000, number too large to fit in target type"},
      {"mapping list", "config = {tcp_port_mapping = \"8000,8001\"}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"},
       "device", 8001, {}, "only one tcp port mapping support! old=8000, new=8001"},
      {"mapping piece with blank", "config = {tcp_port_mapping = \" 8000,8001\"}\n" + udp, {}, {}, {},
       {"L4udp127.0.0.1:8050"}, "device", 8001, {},
       "invalid tcp port mapping value! val= 8000, invalid digit found in string"},
      {"mapping env", udp, {{"TOLM_TCP_PORT_MAPPING", "7000,"}}, {}, {}, {"L4udp127.0.0.1:8050"}, "device", 7000,
       {}, "invalid tcp port mapping value! val=, cannot parse integer from empty string"},
      {"node not a table", "endpoint = [5]", {}, HalvoErrorCode::InvalidFormat,
       "invalid yro endpoint node format! node=5", {}, "device", {}, {}, "load stack.yro.endpoint error! "},
      {"endpoint a string", "endpoint = \"x\"", {}, HalvoErrorCode::InvalidFormat,
       "invalid stack.yro.endpoint format! \"x\""},
      {"endpoint empty", "endpoint = []", {}, HalvoErrorCode::NotFound, "no valid endpoint found!", {}, "device", {},
       {}, "load stack.yro.endpoint error! "},
      {"protocol unknown", R"(endpoint = [{protocol = "SCTP", host = "$local_ip_v4", port = 1}])", {},
       HalvoErrorCode::UnSupport, "yro protocol not support: sctp"},
      {"protocol of another kind", R"(endpoint = [{protocol = 1, host = "$local_ip_v4", port = 1}])", {},
       HalvoErrorCode::UnSupport, "yro protocol not support: "},
      {"protocol upper case", R"(endpoint = [{protocol = "TCP", host = "$local_ip_v4", port = 1}])", {}, {}, {},
       {"L4tcp127.0.0.1:1"}},
      {"no address", R"(endpoint = [{protocol = "udp", host = "$ip_v6", port = 1}])", {}, HalvoErrorCode::NotFound,
       "", {}, "device", {}, {}, "translate endpoint host error: endpoint="},
      {"host of another kind", R"(endpoint = [{protocol = "udp", host = 5, port = 1}])", {}, HalvoErrorCode::NotFound,
       ""},
      {"optional without address",
       R"(endpoint = [{protocol = "udp", host = "$ip_v6", port = 1, optional = true},
                      {protocol = "tcp", host = "$local_ip_v4", port = 2}])",
       {}, {}, {}, {"L4tcp127.0.0.1:2"}, "device", {}, {},
       "translate endpoint host but not found, will ignore as optional: endpoint="},
      {"only optional nodes", R"(endpoint = [{protocol = "udp", host = "$ip_v6", port = 1, optional = true}])", {},
       HalvoErrorCode::NotFound, "no valid endpoint found!"},
      {"undefined variable", R"(endpoint = [{protocol = "udp", host = "$nosuch", port = 1}])", {},
       HalvoErrorCode::NotFound, "var not found! $nosuch"},
      {"v4 and v6", R"(endpoint = [{protocol = "udp", host = "$mixed", port = 3}])", {}, {}, {},
       {"L4udp10.0.0.1:3", "L4udp10.0.0.2:3", "L6udp[::]:3"}},
      {"system default", R"(endpoint = [{protocol = "udp", host = "1.2.3.4:99", port = 3, system_default = true}])",
       {}, {}, {}, {"D4udp1.2.3.4:3"}},
      {"single table", "[endpoint]\nprotocol = \"udp\"\nhost = \"$local_ip_v4\"\nport = \"8060\"", {}, {}, {},
       {"L4udp127.0.0.1:8060"}},
      {"single optional table", "[endpoint]\nprotocol = \"udp\"\nhost = \"\"\noptional = true", {}, {}, {}, {}},
      {"port from env", R"(endpoint = [{protocol = "udp", host = "$local_ip_v4"}])", {{"TOLM_YRO_PORT", "9100"}}, {},
       {}, {"L4udp127.0.0.1:9100"}, "device", {}, {}, "got yro port from env var: env=TOLM_YRO_PORT, val=9100"},
      {"env port replaces", kUdp, {{"TOLM_YRO_PORT", "9101"}}, {}, {}, {"L4udp127.0.0.1:9101"}},
      {"bad env port", R"(endpoint = [{protocol = "udp", host = "$local_ip_v4"}])", {{"TOLM_YRO_PORT", "abc"}},
       HalvoErrorCode::Unknown, "invalid yro endpoint fields! node=", {}, "device", {}, {},
       "invalid port number! val=abc, invalid digit found in string"},
      {"no protocol", R"(endpoint = [{host = "$local_ip_v4", port = 1}])", {}, HalvoErrorCode::Unknown,
       "invalid yro endpoint fields! node="},
      {"port too large", R"(endpoint = [{protocol = "udp", host = "$local_ip_v4", port = 70000}])", {},
       HalvoErrorCode::Unknown, "invalid port number range: 70000"},
      {"port not a number", R"(endpoint = [{protocol = "udp", host = "$local_ip_v4", port = "x"}])", {},
       HalvoErrorCode::InvalidFormat, "parse_int_error: invalid digit found in string"},
      {"unknown keys", "other = 1\nconfig = {what = 2}\n" + udp, {}, {}, {}, {"L4udp127.0.0.1:8050"}, "device", {},
       {}, "unknown stack.yro.config field: what"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before load, which is when the variables are read.
    ScopedEnv env(c.env);
    tolm_base::log::ScopedCapture cap;
    // A new loader for each row, because load adds to what the fields already hold: a mapping from
    // one row would still be there in the next.
    YroLoader loader(vars());
    auto r = loader.load(parse(c.toml.c_str()));
    if (c.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.code);
      // Messages ending in an equals sign are followed by the node's text, whose exact layout is
      // left to the TOML library, so only the start is compared.
      if (c.msg.ends_with('='))
        EXPECT_TRUE(r.error().msg().starts_with(c.msg)) << r.error().msg();
      else
        EXPECT_EQ(r.error().msg(), c.msg);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(texts(loader.endpoints()), c.eps);
      EXPECT_EQ(loader.device(), c.device);
      EXPECT_EQ(loader.tcp_port_mapping(), c.mapping);
      EXPECT_EQ(loader.udp_sn_only(), c.sn_only);
    }
    // Checked for failing rows as well as successful ones, since some rows are about both the
    // error and its log line.
    if (!c.log.empty()) {
      EXPECT_TRUE(cap->contains(c.log)) << c.log;
    }
  }
}

// The SN and PN lists and the known peers are read once per process: every
// test that loads a device lays them out first, the same way.
void lay_out_lists() {
  // The SN device lies in a folder named after the list and the PN device in a single file, so
  // both layouts get read.
  const auto dir = test::desc_dir();
  test::write_bytes(dir / "sn" / "one.desc", test::encoded(test::device_of(40)));
  test::write_bytes(dir / "pn.desc", test::encoded(test::device_of(41)));
  // This peer's body is signed, so it keeps its body when loaded. It is the counterpart of the
  // unsigned one below.
  test::write_bytes(test::test_root() / "etc" / "known_peers" / "peer.desc",
                    test::encoded(test::signed_device_of(42)), 0644);
  // Its body unsigned: nobody vouches for what it lists.
  test::write_bytes(test::test_root() / "etc" / "known_peers" / "unsigned.desc", test::encoded(test::device_of(43)),
                    0644);
}

// Follows one configuration through both steps: a TCP and a UDP endpoint, one mapped port, a
// device with its key, and the lists.
TEST(YroLoaderTest, LoadDeviceAppendsEndpointsAndPairsTcpWithTheMapping) {
  lay_out_lists();
  test::write_device(test::desc_dir(), "loader-a", 7);
  // An empty list still clears the three variables, so a port from the environment cannot replace
  // the ports 1 and 2.
  ScopedEnv env({});
  YroLoader loader(vars());
  ASSERT_TRUE(loader
                  .load(parse(R"(config = {device = "loader-a", tcp_port_mapping = 9000}
endpoint = [{protocol = "tcp", host = "$local_ip_v4", port = 1}, {protocol = "udp", host = "$local_ip_v4", port = 2}])"))
                  .ok());
  // Started after load, so the lines found below were logged by load_device.
  tolm_base::log::ScopedCapture cap;
  auto p = loader.load_device();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // The list holds exactly the two configured endpoints, in the order of the file.
  EXPECT_EQ(texts(p->device.body->content.endpoints), (std::vector<std::string>{"L4tcp127.0.0.1:1", "L4udp127.0.0.1:2"}));
  // Two endpoints but one pair, because the UDP one takes no mapping.
  ASSERT_EQ(p->tcp_port_mappings.size(), 1u);
  EXPECT_EQ(p->tcp_port_mappings[0].first.to_string(), "L4tcp127.0.0.1:1");
  EXPECT_EQ(p->tcp_port_mappings[0].second, 9000);
  // Key pairs are compared through their public halves. The number 7 is the one the device was
  // written with above.
  EXPECT_EQ(*p->private_key.public_key(), *test::key_of(7).public_key());
  ASSERT_EQ(p->sn_list.size(), 1u);
  EXPECT_EQ(p->sn_list[0].body->content.name, "device-40");
  EXPECT_EQ(p->pn_list.size(), 1u);
  // The unsigned peer is known by its desc alone.
  ASSERT_EQ(p->known_devices.size(), 2u);
  // The order in which peers are read is not relied on, so the two are told apart by which one
  // still has a body.
  const auto& named = p->known_devices[0].body ? p->known_devices[0] : p->known_devices[1];
  const auto& bare = p->known_devices[0].body ? p->known_devices[1] : p->known_devices[0];
  ASSERT_TRUE(named.body);
  EXPECT_EQ(named.body->content.name, "device-42");
  EXPECT_FALSE(bare.body);
  // Without a body there is no name to compare, so the public key in the desc shows that this is
  // device 43.
  EXPECT_EQ(bare.desc.public_key, *test::key_of(43).public_key());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kYroLoaderTarget,
                            "known peer's body is not signed by its key, its desc alone is used! device="));
  EXPECT_FALSE(p->udp_sn_only);
  // The opening brace and quote show that the device is logged as a JSON object.
  EXPECT_TRUE(cap->contains(LogLevel::Info, kYroLoaderTarget, "current device: {\""));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kYroLoaderTarget, "\"object_type\""));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kYroLoaderTarget, "will use sn: "));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kYroLoaderTarget, "will use pn: "));

  // The shared record keeps a copy beside the defaults.
  auto info = stack::SharedTolmStackInfo::new_shared(stack::SharedTolmStackConfig::default_config(), *p);
  EXPECT_EQ(info->yro_params().sn_list.size(), 1u);
  EXPECT_FALSE(info->flag_e());
  EXPECT_TRUE(info->flag_f());
}

TEST(YroLoaderTest, DeviceWithoutKeyIsRefused) {
  lay_out_lists();
  // The last argument leaves out the key file, so the device can be read but has no private key.
  test::write_device(test::desc_dir(), "loader-nokey", 8, false);
  YroLoader loader(vars());
  // Uses the desc key where the other test uses device. A table without an endpoint section loads
  // too; the refusal comes only from load_device.
  ASSERT_TRUE(loader.load(parse(R"(config = {desc = "loader-nokey"})")).ok());
  auto p = loader.load_device();
  ASSERT_FALSE(p.ok());
  // The missing key gives NotFound, whereas a device without a body would give InvalidData.
  EXPECT_EQ(p.error().code(), HalvoErrorCode::NotFound);
  // The whole path of the missing file.
  EXPECT_EQ(p.error().msg(), (test::desc_dir() / "loader-nokey").string() + ".sec not found or invalid!");
}

// Pins the defaults to literal values, so that changing one by accident fails here.
TEST(SharedTolmStackConfigTest, Defaults) {
  const auto a = stack::SharedTolmStackConfig::default_config();
  // Two separate calls have to compare equal, so no default may vary from call to call.
  EXPECT_EQ(a, stack::SharedTolmStackConfig::default_config());
  EXPECT_EQ(a.yro_vports, std::vector<uint16_t>{84});
  // ASSERT rather than EXPECT, because the next line reads the first element.
  ASSERT_EQ(a.local_addrs.size(), 1u);
  EXPECT_EQ(a.local_addrs[0].to_string(), "127.0.0.1:1318");
  EXPECT_EQ(a.second_local_addr.to_string(), "127.0.0.1:1319");
  EXPECT_FALSE(a.opt_value);
  EXPECT_TRUE(a.flag_a && a.flag_b && a.flag_c && a.flag_d);
  EXPECT_EQ(a.meta_target, tolm_meta_lib::MetaTarget::from_channel());
}

}  // namespace
}  // namespace tolm_mini::yro
