/*
 * Checks the stack configuration both through its text names and through its typed fields. One
 * table holds the record's names in order with their defaults, and another pairs aliases with the
 * value each should read; every row is looked up in a default-constructed YroStackConfig and
 * compared as a ConfigValue. Further tests edit typed fields and read them back by alias, swap the
 * congestion algorithm so that its names yield no value, and pass configs with one or two fields
 * changed to validate_config. Each test builds its own config, so no edit reaches another test.
 */
#include "tolm_yro/stack/yro_stack_config.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::stack {
namespace {

// Used for failure messages. The last line takes the double alternative without testing for it, so
// a further alternative in ConfigValue would throw there until it gets a branch of its own. The
// "ns" suffix is right only while Duration counts nanoseconds.
std::string text_of(const ConfigValue& v) {
  if (auto* d = std::get_if<Duration>(&v)) return std::to_string(d->count()) + "ns";
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<double>(v));
}

// The parameter types of these two helpers do the converting: 60s becomes a Duration and 10000 a
// uint64_t before the variant is built, so the alternative that is picked does not depend on the
// type of the literal.
ConfigValue ns(Duration d) { return d; }
ConfigValue u(uint64_t v) { return v; }

// One expected value. A name that holds several values has one row for each element, told apart by
// index; a single value leaves index empty.
struct Named {
  std::string_view name;
  std::optional<size_t> index;
  ConfigValue value;
};

// The record's names in order, with their defaults.
const std::vector<Named>& record_defaults() {
  // Rows that share a name must stay next to each other, because the test below folds neighbours
  // into one name. The high_gain row widens a float on purpose: 2.885f as a double is not equal to
  // 2.885, and the values are compared exactly.
  static const std::vector<Named> rows = {
      {"statistic_interval", {}, ns(60s)},
      {"keystore.active_time", {}, ns(300s)},
      {"keystore.capacity", {}, u(10000)},
      {"udp.recv_buffer", {}, u(52428800)},
      {"udp.sn_only", {}, false},
      {"udp.sim_loss", {}, u(0)},
      {"udp.key_blocks_per_second", {}, u(100)},
      {"sn_client.timer_interval", {}, ns(100ms)},
      {"sn_client.ping.interval", {}, ns(25s)},
      {"sn_client.ping.resend_interval", {}, ns(500ms)},
      {"sn_client.ping.timeout", {}, ns(5s)},
      {"sn_client.call_timeout", {}, ns(5s)},
      {"sn_client.call_timer_2", {}, ns(2s)},
      {"sn_client.call_resend_interval", {}, ns(500ms)},
      {"sn_client.online_wait_timeout", {}, ns(30s)},
      {"tunnel.timer_1", {}, ns(60s)},
      {"tunnel.timer_2", {}, ns(2s)},
      {"tunnel.connect_timeout", {}, ns(5s)},
      {"tunnel.tcp_connect_timeout", {}, ns(5s)},
      {"tunnel.tcp_confirm_timeout", {}, ns(5s)},
      {"tunnel.tcp_first_box_timeout", {}, ns(5s)},
      {"tunnel.tcp_retain_delay", {}, ns(5s)},
      {"tunnel.tcp_retain_settings", 0, ns(30s)},
      {"tunnel.tcp_retain_settings", 1, ns(60s)},
      {"tunnel.counts", 0, u(100)},
      {"tunnel.counts", 1, u(1000)},
      {"tunnel.tcp_send_timer", {}, ns(10ms)},
      {"tunnel.syn_resend_interval", {}, ns(200ms)},
      {"tunnel.udp_connect_timeout", {}, ns(5s)},
      {"tunnel.udp_ping_interval", {}, ns(30s)},
      {"tunnel.udp_ping_timeout", {}, ns(180s)},
      {"stream.sn_call_timeout", {}, ns(2s)},
      {"stream.connect_timeout", {}, ns(5s)},
      {"stream.ack_delay", {}, ns(0s)},
      {"stream.timer_4", {}, ns(200ms)},
      {"stream.recv_buffer", {}, u(262144)},
      {"stream.send_buffer", {}, u(262144)},
      {"stream.timer_5", {}, ns(100ms)},
      {"stream.timer_6", {}, ns(1ms)},
      {"stream.timer_7", {}, ns(60s)},
      {"stream.read_timer", {}, ns(60s)},
      {"stream.cc.init_rto", {}, ns(1s)},
      {"stream.cc.min_rto", {}, ns(200ms)},
      {"stream.cc.bbr.min_cwnd_segments", {}, u(2)},
      {"stream.cc.bbr.init_cwnd_segments", {}, u(200)},
      {"stream.cc.bbr.probe_rtt_duration", {}, ns(200ms)},
      {"stream.cc.bbr.min_rtt_window", {}, ns(10s)},
      {"stream.cc.bbr.full_bw_growth", {}, 1.25},
      {"stream.cc.bbr.high_gain", {}, double{2.885f}},
      {"stream.cc.bbr.cwnd_gain", {}, 2.0},
      {"stream.cc.bbr.pacing_gain_cycle", 0, 1.25},
      {"stream.cc.bbr.pacing_gain_cycle", 1, 0.75},
      {"stream.cc.bbr.pacing_gain_cycle", 2, 1.0},
      {"stream.cc.bbr.pacing_gain_cycle", 3, 1.0},
      {"stream.cc.bbr.pacing_gain_cycle", 4, 1.0},
      {"stream.cc.bbr.pacing_gain_cycle", 5, 1.0},
      {"stream.cc.bbr.pacing_gain_cycle", 6, 1.0},
      {"stream.cc.bbr.pacing_gain_cycle", 7, 1.0},
      {"stream.cc.bbr.probe_rtt_bdp_gain", {}, 0.75},
      {"stream.cc.bbr.probe_rtt_use_bdp", {}, true},
      {"stream.cc.bbr.cycle_flag", {}, true},
      {"stream.cc.bbr.full_bw_rounds", {}, u(3)},
      {"stream.factor", {}, 0.5},
      {"stream.listener_backlog", {}, u(100)},
      {"stream.accept_timeout", {}, ns(5s)},
      {"stream.package_syn_resend_interval", {}, ns(100ms)},
      {"stream.tcp_max_record", {}, u(32768)},
      {"stream.tcp_min_record", {}, u(1024)},
      {"datagram.random_vport_attempts", {}, u(5)},
      {"datagram.manager_settings", 0, ns(1s)},
      {"datagram.manager_settings", 1, u(16)},
      {"datagram.fragment_clear_interval", {}, u(10)},
      {"datagram.fragment_limits", 0, u(104857600)},
      {"datagram.fragment_limits", 1, u(30000000)},
      {"datagram.random_vport_min", {}, u(32767)},
      {"datagram.random_vport_max", {}, u(65535)},
      {"ndn.channel_manager_tick", {}, ns(10ms)},
      {"ndn.periodic_interval", {}, ns(1s)},
      {"ndn.channel.first_duration", {}, ns(900s)},
      {"ndn.channel.resend_interval", {}, ns(500ms)},
      {"ndn.channel.resend_timeout", {}, ns(5s)},
      {"ndn.channel.more_durations", 0, ns(500ms)},
      {"ndn.channel.more_durations", 1, ns(60s)},
      {"ndn.channel.cc.init_rto", {}, ns(1s)},
      {"ndn.channel.cc.min_rto", {}, ns(200ms)},
      {"ndn.channel.loss_limit", {}, u(3)},
      {"ndn.channel.no_resp_limit", {}, u(10)},
      {"ndn.channel.pending_timeout", {}, ns(5s)},
      {"ndn.channel.idle_timeout", {}, ns(120s)},
      {"ndn.speed_history.decay", {}, 0.5},
      {"ndn.speed_history.interval", {}, ns(1s)},
      {"ndn.speed_history.window", {}, ns(20s)},
      {"ndn.max_chunk_len", {}, u(67108864)},
      {"ndn.mem_tracker.max_entries", {}, u(1000000)},
      {"ndn.max_sessionless_channels", {}, u(1024)},
  };
  return rows;
}

// Looks values up by ConfigPath directly, so alias resolution plays no part here. The same pass
// over the table collects the distinct names for the order check.
TEST(YroStackConfigTest, RecordNamesOrderAndDefaults) {
  YroStackConfig config;
  std::vector<std::string_view> names;
  for (const auto& row : record_defaults()) {
    // The two tunnel.counts rows add one name, and so do the eight pacing_gain_cycle rows.
    if (names.empty() || names.back() != row.name) names.push_back(row.name);
    auto v = config_value(config, ConfigPath{row.name, row.index});
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(v) << row.name;
    // Variant equality compares the alternative as well as the value, so a count stored as a
    // double fails even when the number is the same.
    EXPECT_EQ(*v, row.value) << row.name << ": " << text_of(*v);
  }
  // Catches a missing, extra or reordered name, which the row-by-row lookups alone would not.
  EXPECT_EQ(config_names(), names);
  EXPECT_FALSE(config.debug);
  // The algorithm is a variant too, and get_if gives null when another one is chosen; the ASSERT
  // stops the test before the pointer is used.
  const auto* bbr = std::get_if<BbrConfig>(&config.stream.cc.algorithm);
  ASSERT_NE(bbr, nullptr);
  EXPECT_EQ(bbr->init_cwnd_segments, 200u);
  EXPECT_EQ(bbr->pacing_gain_cycle[1], 0.75f);
  EXPECT_EQ(bbr->full_bw_rounds, 3);
  // The table has no row for the algorithm of the ndn channel, so the default choice is checked on
  // the typed field.
  EXPECT_TRUE(std::holds_alternative<BbrConfig>(config.ndn.channel.cc.algorithm));
}

// Resolves each name, checks that the result is a name of the record, then reads the value through
// the text overload of config_value.
TEST(YroStackConfigTest, EveryAliasResolvesToAValueOfItsOwnDefault) {
  // Each alias with the default its readers give it.
  struct Case {
    std::string_view alias;
    ConfigValue value;
  };
  const Case cases[] = {
      {"interface.udp.recv_buffer", u(52428800)},
      {"interface.udp.sim_loss", u(0)},
      {"interface.udp.sn_only", false},
      {"sn_client.call.timeout", ns(5s)},
      {"sn_client.call.first_try_timeout", ns(2s)},
      {"sn_client.call.resend_interval", ns(500ms)},
      {"tunnel.tcp.connect_timeout", ns(5s)},
      {"tunnel.tcp.confirm_timeout", ns(5s)},
      {"tunnel.tcp.accept_timeout", ns(5s)},
      {"tunnel.tcp.retain_connect_delay", ns(5s)},
      {"tunnel.tcp.ping_interval", ns(30s)},
      {"tunnel.tcp.ping_timeout", ns(60s)},
      {"tunnel.tcp.queue_size", u(100)},
      {"tunnel.tcp.raw_data_slots", u(1000)},
      {"tunnel.tcp.flush_interval", ns(10ms)},
      {"tunnel.udp.connect_timeout", ns(5s)},
      {"tunnel.udp.ping_interval", ns(30s)},
      {"tunnel.udp.ping_timeout", ns(180s)},
      {"stream.retry_sn_timeout", ns(2s)},
      {"stream.nagle", ns(0s)},
      {"stream.read_timeout", ns(200ms)},
      {"stream.reverse_syn_resend_interval", ns(100ms)},
      {"stream.tick", ns(1ms)},
      {"stream.break_timeout", ns(60s)},
      {"stream.linger", ns(60s)},
      {"stream.drain", 0.5},
      {"stream.listener.backlog", u(100)},
      {"stream.package.syn_resend_interval", ns(100ms)},
      {"stream.tcp.max_record", u(32768)},
      {"stream.tcp.min_record", u(1024)},
      {"stream.cc.bbr.min_cwnd", u(2)},
      {"stream.cc.bbr.init_cwnd", u(200)},
      {"stream.cc.bbr.probe_rtt_time", ns(200ms)},
      {"stream.cc.bbr.startup_growth_target", 1.25},
      {"stream.cc.bbr.probe_rtt_cwnd_gain", 0.75},
      {"stream.cc.bbr.probe_rtt_window_from_bdp", true},
      {"stream.cc.bbr.hold_low_gain_until_target", true},
      {"stream.cc.bbr.startup_rounds", u(3)},
      {"datagram.random_vport_tries", u(5)},
      {"datagram.clear_interval", u(10)},
      {"datagram.frag_data_limit", u(104857600)},
      {"datagram.frag_expire", u(30000000)},
      {"ndn.schedule_interval", ns(10ms)},
      {"ndn.statistic_interval", ns(1s)},
      {"ndn.channel.msl", ns(60s)},
      {"ndn.channel.history_speed.attenuation", 0.5},
      {"ndn.channel.history_speed.sample_interval", ns(1s)},
      {"ndn.channel.history_speed.sample_range", ns(20s)},
      // Read by the record's own name, with the readers' prefix.
      {"config.sn_client.ping.interval", ns(25s)},
      {"config.stream.recv_buffer", u(262144)},
  };
  YroStackConfig config;
  // The last two rows are record names with a prefix, not aliases, hence the 2. An alias added to
  // the config without a row here makes the counts differ.
  EXPECT_EQ(config_aliases().size(), std::size(cases) - 2);
  for (const auto& c : cases) {
    auto path = resolve_config_name(c.alias);
    ASSERT_TRUE(path) << c.alias;
    // begin and end come from separate calls, so config_names() must return the same container
    // each time.
    EXPECT_NE(std::find(config_names().begin(), config_names().end(), path->name), config_names().end()) << c.alias;
    auto v = config_value(config, c.alias);
    ASSERT_TRUE(v) << c.alias;
    EXPECT_EQ(*v, c.value) << c.alias << ": " << text_of(*v);
  }
  EXPECT_FALSE(resolve_config_name("tunnel.tcp.unknown"));
  EXPECT_FALSE(config_value(config, "tunnel.counts"));  // a pair: one element at a time
}

// Shows that an alias reads the current field and not a stored default. The values set here differ
// from the defaults, for example 7 against 1000 for counts[1].
TEST(YroStackConfigTest, AnAliasReadsTheRecordsValue) {
  YroStackConfig config;
  config.tunnel.counts[1] = 7;
  config.stream.ack_delay = 3ms;
  config.sn_client.call_timer_2 = 9s;
  // The lookup returns an optional; comparing it with a plain value is false when it is empty, so
  // a failed lookup fails the test without being dereferenced.
  EXPECT_EQ(config_value(config, "tunnel.tcp.raw_data_slots"), ConfigValue(u(7)));
  EXPECT_EQ(config_value(config, "stream.nagle"), ConfigValue(ns(3ms)));
  EXPECT_EQ(config_value(config, "sn_client.call.first_try_timeout"), ConfigValue(ns(9s)));
  // std::get throws unless BBR is the current choice, which holds here because it is the default.
  std::get<BbrConfig>(config.stream.cc.algorithm).probe_rtt_use_bdp = false;
  EXPECT_EQ(config_value(config, "stream.cc.bbr.probe_rtt_window_from_bdp"), ConfigValue(false));
  // The BBR values exist only while BBR is the choice.
  config.stream.cc.algorithm = LedbatConfig{};
  // One lookup goes by alias and one by the record's own name: neither spelling may fall back to a
  // default once the BbrConfig is gone.
  EXPECT_FALSE(config_value(config, "stream.cc.bbr.hold_low_gain_until_target"));
  EXPECT_FALSE(config_value(config, "stream.cc.bbr.min_cwnd_segments"));
}

TEST(YroStackConfigTest, PackedStaysOpaque) {
  YroStackConfig config;
  uint32_t le = 0;
  // Builds the number from the highest byte down: i takes 3, 2, 1, 0, and testing before the
  // decrement ends the loop without the unsigned index wrapping. The result is 1024 * 65536 + 2048
  // = 67110912.
  for (size_t i = 4; i-- > 0;) le = le << 8 | config.stream.packed[i];
  EXPECT_EQ(le, 67110912u);
  // Read as a pair of little-endian u16 values it is 2048 and 1024: nothing
  // to do with the 32768-byte record limit.
  EXPECT_EQ(config.stream.packed[0] | config.stream.packed[1] << 8, 2048);
  EXPECT_EQ(config.stream.packed[2] | config.stream.packed[3] << 8, 1024);
  // The field has no text name, so it can be reached only through the struct.
  EXPECT_FALSE(resolve_config_name("stream.packed"));
}

// Tries both sides of each limit where it can: 65519 and 65520, 67108864 and 67108863, 1 and 0.
TEST(YroStackConfigTest, ValuesNoComponentCanUseAreRefused) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*set)(YroStackConfig&);
    bool ok;
  };
  // The two rows at the u16 limit also raise the ring to 1 MiB, so the record limit alone decides
  // them. The row with a ring of 1000 bytes keeps the default record of 32768 bytes and fails for
  // the ring instead.
  const std::vector<Case> cases = {
      {"defaults", [](YroStackConfig&) {}, true},
      // A record's ciphertext length is a u16: 65519 plaintext bytes pad to 65520.
      {"max_record 65519", [](YroStackConfig& c) { c.stream.tcp_max_record = 65519; c.stream.recv_buffer = 1 << 20; }, true},
      {"max_record 65520", [](YroStackConfig& c) { c.stream.tcp_max_record = 65520; c.stream.recv_buffer = 1 << 20; }, false},
      {"max_record 0", [](YroStackConfig& c) { c.stream.tcp_max_record = 0; }, false},
      {"ring under one record", [](YroStackConfig& c) { c.stream.recv_buffer = 1000; }, false},
      {"backlog 0", [](YroStackConfig& c) { c.stream.listener_backlog = 0; }, false},
      // The miner takes chunks of up to 64 MiB; each must be able to travel.
      {"max_chunk_len 64 MiB", [](YroStackConfig& c) { c.ndn.max_chunk_len = 67108864; }, true},
      {"max_chunk_len 1 GiB", [](YroStackConfig& c) { c.ndn.max_chunk_len = 1u << 30; }, true},
      {"max_chunk_len under 64 MiB", [](YroStackConfig& c) { c.ndn.max_chunk_len = 67108863; }, false},
      {"mem_tracker.max_entries 1", [](YroStackConfig& c) { c.ndn.mem_tracker_max_entries = 1; }, true},
      {"mem_tracker.max_entries 0", [](YroStackConfig& c) { c.ndn.mem_tracker_max_entries = 0; }, false},
  };
  for (const auto& c : cases) {
    // A fresh config for each case, so an edit cannot carry over into the next one.
    YroStackConfig config;
    c.set(config);
    auto r = validate_config(config);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // error() is read only after a refusal. A case that is wrongly accepted has already been
    // reported by the line above.
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::OutOfLimit) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolm_yro::stack
