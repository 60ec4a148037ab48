/*
 * Makes the stack's configuration readable by dotted name and checks its limits. One table maps
 * each record name to a getter on YroStackConfig, and a second one maps the names other modules
 * use to a record name plus, for pairs, an element index. A read by name goes through
 * resolve_config_name() to a ConfigPath, then through the index checks of config_value() to the
 * getter. Both tables are built on first use and not changed afterwards, so pointers and views
 * into them stay valid. validate_config() stands apart and reads the struct directly.
 */
#include "tolm_yro/stack/yro_stack_config.h"

#include <algorithm>
#include <functional>

namespace tolm_yro::stack {

namespace {

// Nothing for a value of a choice that is not taken (a BBR value while the
// record selects LEDBAT).
using Getter = std::function<std::optional<ConfigValue>(const YroStackConfig&, size_t index)>;

// One readable value of the record. The name is a view, so it must refer to a string literal or
// something else that lives as long as the table.
struct Field {
  std::string_view name;
  size_t arity;  // 1 for a single value, else the number of elements
  // Does not check the index; config_value() compares it with arity before the call.
  Getter get;
};

// Brings each member type to one of the four kinds a reader sees: duration, bool, double or
// unsigned 64-bit integer. The bool case must come before the last one, where true would turn into
// the number 1.
template <class T>
ConfigValue widen(const T& v) {
  if constexpr (std::is_same_v<T, Duration>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The member is pasted as text behind `c.`, so nested members work and a misspelt one fails to
// compile. The path is only a string and is not checked against the member.
#define TOLM_ONE(path, member) \
  Field { path, 1, [](const YroStackConfig& c, size_t) { return widen(c.member); } }
// For members with two elements of one type that can be indexed. The index goes to the member
// unchecked.
#define TOLM_TWO(path, member) \
  Field { path, 2, [](const YroStackConfig& c, size_t i) { return widen(c.member[i]); } }
// The expression is pasted into the lambda and may use bbr, c and i. The algorithm is looked up at
// each read, so the same name can have a value for one config and none for another.
#define TOLM_BBR_FIELD(path, arity, expr)                                                \
  Field {                                                                               \
    path, arity, [](const YroStackConfig& c, size_t i) -> std::optional<ConfigValue> {  \
      (void)i;                                                                          \
      const auto* bbr = std::get_if<BbrConfig>(&c.stream.cc.algorithm);                 \
      if (bbr == nullptr) return std::nullopt;                                          \
      return widen(expr);                                                               \
    }                                                                                   \
  }
#define TOLM_BBR(path, member) TOLM_BBR_FIELD(path, 1, bbr->member)

// Record order.
const std::vector<Field>& fields() {
  // Initialised once, on the first call, even when several threads come at the same time. A new
  // config member is readable by name only after it gets an entry here.
  static const std::vector<Field> table = {
      TOLM_ONE("statistic_interval", statistic_interval),
      TOLM_ONE("keystore.active_time", keystore.active_time),
      TOLM_ONE("keystore.capacity", keystore.capacity),
      TOLM_ONE("udp.recv_buffer", udp.recv_buffer),
      TOLM_ONE("udp.sn_only", udp.sn_only),
      TOLM_ONE("udp.sim_loss", udp.sim_loss),
      TOLM_ONE("udp.key_blocks_per_second", udp.key_blocks_per_second),
      TOLM_ONE("sn_client.timer_interval", sn_client.timer_interval),
      TOLM_ONE("sn_client.ping.interval", sn_client.ping.interval),
      TOLM_ONE("sn_client.ping.resend_interval", sn_client.ping.resend_interval),
      TOLM_ONE("sn_client.ping.timeout", sn_client.ping.timeout),
      TOLM_ONE("sn_client.call_timeout", sn_client.call_timeout),
      TOLM_ONE("sn_client.call_timer_2", sn_client.call_timer_2),
      TOLM_ONE("sn_client.call_resend_interval", sn_client.call_resend_interval),
      TOLM_ONE("sn_client.online_wait_timeout", sn_client.online_wait_timeout),
      TOLM_ONE("tunnel.timer_1", tunnel.timer_1),
      TOLM_ONE("tunnel.timer_2", tunnel.timer_2),
      TOLM_ONE("tunnel.connect_timeout", tunnel.connect_timeout),
      TOLM_ONE("tunnel.tcp_connect_timeout", tunnel.tcp_connect_timeout),
      TOLM_ONE("tunnel.tcp_confirm_timeout", tunnel.tcp_confirm_timeout),
      TOLM_ONE("tunnel.tcp_first_box_timeout", tunnel.tcp_first_box_timeout),
      TOLM_ONE("tunnel.tcp_retain_delay", tunnel.tcp_retain_delay),
      TOLM_TWO("tunnel.tcp_retain_settings", tunnel.tcp_retain_settings),
      TOLM_TWO("tunnel.counts", tunnel.counts),
      TOLM_ONE("tunnel.tcp_send_timer", tunnel.tcp_send_timer),
      TOLM_ONE("tunnel.syn_resend_interval", tunnel.syn_resend_interval),
      TOLM_ONE("tunnel.udp_connect_timeout", tunnel.udp_connect_timeout),
      TOLM_ONE("tunnel.udp_ping_interval", tunnel.udp_ping_interval),
      TOLM_ONE("tunnel.udp_ping_timeout", tunnel.udp_ping_timeout),
      TOLM_ONE("stream.sn_call_timeout", stream.sn_call_timeout),
      TOLM_ONE("stream.connect_timeout", stream.connect_timeout),
      TOLM_ONE("stream.ack_delay", stream.ack_delay),
      TOLM_ONE("stream.timer_4", stream.timer_4),
      TOLM_ONE("stream.recv_buffer", stream.recv_buffer),
      TOLM_ONE("stream.send_buffer", stream.send_buffer),
      TOLM_ONE("stream.timer_5", stream.timer_5),
      TOLM_ONE("stream.timer_6", stream.timer_6),
      TOLM_ONE("stream.timer_7", stream.timer_7),
      TOLM_ONE("stream.read_timer", stream.read_timer),
      TOLM_ONE("stream.cc.init_rto", stream.cc.init_rto),
      TOLM_ONE("stream.cc.min_rto", stream.cc.min_rto),
      TOLM_BBR("stream.cc.bbr.min_cwnd_segments", min_cwnd_segments),
      TOLM_BBR("stream.cc.bbr.init_cwnd_segments", init_cwnd_segments),
      TOLM_BBR("stream.cc.bbr.probe_rtt_duration", probe_rtt_duration),
      TOLM_BBR("stream.cc.bbr.min_rtt_window", min_rtt_window),
      TOLM_BBR("stream.cc.bbr.full_bw_growth", full_bw_growth),
      TOLM_BBR("stream.cc.bbr.high_gain", high_gain),
      TOLM_BBR("stream.cc.bbr.cwnd_gain", cwnd_gain),
      TOLM_BBR_FIELD("stream.cc.bbr.pacing_gain_cycle", 8, bbr->pacing_gain_cycle[i]),
      TOLM_BBR("stream.cc.bbr.probe_rtt_bdp_gain", probe_rtt_bdp_gain),
      TOLM_BBR("stream.cc.bbr.probe_rtt_use_bdp", probe_rtt_use_bdp),
      TOLM_BBR("stream.cc.bbr.cycle_flag", cycle_flag),
      TOLM_BBR("stream.cc.bbr.full_bw_rounds", full_bw_rounds),
      TOLM_ONE("stream.factor", stream.factor),
      TOLM_ONE("stream.listener_backlog", stream.listener_backlog),
      TOLM_ONE("stream.accept_timeout", stream.accept_timeout),
      TOLM_ONE("stream.package_syn_resend_interval", stream.package_syn_resend_interval),
      TOLM_ONE("stream.tcp_max_record", stream.tcp_max_record),
      TOLM_ONE("stream.tcp_min_record", stream.tcp_min_record),
      TOLM_ONE("datagram.random_vport_attempts", datagram.random_vport_attempts),
      Field{"datagram.manager_settings", 2,
            [](const YroStackConfig& c, size_t i) {
              // A std::pair has no operator[], so this entry cannot use TOLM_TWO. Its two halves
              // are widened separately and may be of different types.
              return i == 0 ? widen(c.datagram.manager_settings.first) : widen(c.datagram.manager_settings.second);
            }},
      TOLM_ONE("datagram.fragment_clear_interval", datagram.fragment_clear_interval),
      TOLM_TWO("datagram.fragment_limits", datagram.fragment_limits),
      TOLM_ONE("datagram.random_vport_min", datagram.random_vport_min),
      TOLM_ONE("datagram.random_vport_max", datagram.random_vport_max),
      TOLM_ONE("ndn.channel_manager_tick", ndn.channel_manager_tick),
      TOLM_ONE("ndn.periodic_interval", ndn.periodic_interval),
      TOLM_ONE("ndn.channel.first_duration", ndn.channel.first_duration),
      TOLM_ONE("ndn.channel.resend_interval", ndn.channel.resend_interval),
      TOLM_ONE("ndn.channel.resend_timeout", ndn.channel.resend_timeout),
      TOLM_TWO("ndn.channel.more_durations", ndn.channel.more_durations),
      TOLM_ONE("ndn.channel.cc.init_rto", ndn.channel.cc.init_rto),
      TOLM_ONE("ndn.channel.cc.min_rto", ndn.channel.cc.min_rto),
      TOLM_ONE("ndn.channel.loss_limit", ndn.channel.loss_limit),
      TOLM_ONE("ndn.channel.no_resp_limit", ndn.channel.no_resp_limit),
      TOLM_ONE("ndn.channel.pending_timeout", ndn.channel.pending_timeout),
      TOLM_ONE("ndn.channel.idle_timeout", ndn.channel.idle_timeout),
      TOLM_ONE("ndn.speed_history.decay", ndn.speed_history.decay),
      TOLM_ONE("ndn.speed_history.interval", ndn.speed_history.interval),
      TOLM_ONE("ndn.speed_history.window", ndn.speed_history.window),
      TOLM_ONE("ndn.max_chunk_len", ndn.max_chunk_len),
      TOLM_ONE("ndn.mem_tracker.max_entries", ndn.mem_tracker_max_entries),
      TOLM_ONE("ndn.max_sessionless_channels", ndn.max_sessionless_channels),
  };
  return table;
}

#undef TOLM_ONE
#undef TOLM_TWO
#undef TOLM_BBR
#undef TOLM_BBR_FIELD

// Exact, case-sensitive match on record names alone; aliases are not looked at. The pointer stays
// valid, as the table is static and constant.
const Field* find_field(std::string_view name) {
  for (const auto& f : fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// The names the interfaces, tunnels, builders, streams, SN client and chunk
// transfer read these values by. Sub-levels of theirs are underscores here;
// where their word differs, the value is the one of the same role.
const std::vector<ConfigAlias>& config_aliases() {
  // Each entry is an alias, then the record name and element index it stands for. The index must
  // be set exactly when the record's field has more than one element: "tunnel.tcp.ping_timeout"
  // leads to element 1 of "tunnel.tcp_retain_settings". An entry that breaks this still resolves,
  // but config_value() then returns nothing for it.
  static const std::vector<ConfigAlias> table = {
      {"interface.udp.recv_buffer", {"udp.recv_buffer", std::nullopt}},
      {"interface.udp.sim_loss", {"udp.sim_loss", std::nullopt}},
      {"interface.udp.sn_only", {"udp.sn_only", std::nullopt}},
      {"sn_client.call.timeout", {"sn_client.call_timeout", std::nullopt}},
      {"sn_client.call.first_try_timeout", {"sn_client.call_timer_2", std::nullopt}},
      {"sn_client.call.resend_interval", {"sn_client.call_resend_interval", std::nullopt}},
      {"tunnel.tcp.connect_timeout", {"tunnel.tcp_connect_timeout", std::nullopt}},
      {"tunnel.tcp.confirm_timeout", {"tunnel.tcp_confirm_timeout", std::nullopt}},
      {"tunnel.tcp.accept_timeout", {"tunnel.tcp_first_box_timeout", std::nullopt}},
      {"tunnel.tcp.retain_connect_delay", {"tunnel.tcp_retain_delay", std::nullopt}},
      {"tunnel.tcp.ping_interval", {"tunnel.tcp_retain_settings", 0}},
      {"tunnel.tcp.ping_timeout", {"tunnel.tcp_retain_settings", 1}},
      {"tunnel.tcp.queue_size", {"tunnel.counts", 0}},
      {"tunnel.tcp.raw_data_slots", {"tunnel.counts", 1}},
      {"tunnel.tcp.flush_interval", {"tunnel.tcp_send_timer", std::nullopt}},
      {"tunnel.udp.connect_timeout", {"tunnel.udp_connect_timeout", std::nullopt}},
      {"tunnel.udp.ping_interval", {"tunnel.udp_ping_interval", std::nullopt}},
      {"tunnel.udp.ping_timeout", {"tunnel.udp_ping_timeout", std::nullopt}},
      {"stream.retry_sn_timeout", {"stream.sn_call_timeout", std::nullopt}},
      {"stream.nagle", {"stream.ack_delay", std::nullopt}},
      {"stream.read_timeout", {"stream.timer_4", std::nullopt}},
      {"stream.reverse_syn_resend_interval", {"stream.timer_5", std::nullopt}},
      {"stream.tick", {"stream.timer_6", std::nullopt}},
      {"stream.break_timeout", {"stream.timer_7", std::nullopt}},
      {"stream.linger", {"stream.read_timer", std::nullopt}},
      {"stream.drain", {"stream.factor", std::nullopt}},
      {"stream.listener.backlog", {"stream.listener_backlog", std::nullopt}},
      {"stream.package.syn_resend_interval", {"stream.package_syn_resend_interval", std::nullopt}},
      {"stream.tcp.max_record", {"stream.tcp_max_record", std::nullopt}},
      {"stream.tcp.min_record", {"stream.tcp_min_record", std::nullopt}},
      {"stream.cc.bbr.min_cwnd", {"stream.cc.bbr.min_cwnd_segments", std::nullopt}},
      {"stream.cc.bbr.init_cwnd", {"stream.cc.bbr.init_cwnd_segments", std::nullopt}},
      {"stream.cc.bbr.probe_rtt_time", {"stream.cc.bbr.probe_rtt_duration", std::nullopt}},
      {"stream.cc.bbr.startup_growth_target", {"stream.cc.bbr.full_bw_growth", std::nullopt}},
      {"stream.cc.bbr.probe_rtt_cwnd_gain", {"stream.cc.bbr.probe_rtt_bdp_gain", std::nullopt}},
      {"stream.cc.bbr.probe_rtt_window_from_bdp", {"stream.cc.bbr.probe_rtt_use_bdp", std::nullopt}},
      {"stream.cc.bbr.hold_low_gain_until_target", {"stream.cc.bbr.cycle_flag", std::nullopt}},
      {"stream.cc.bbr.startup_rounds", {"stream.cc.bbr.full_bw_rounds", std::nullopt}},
      {"datagram.random_vport_tries", {"datagram.random_vport_attempts", std::nullopt}},
      {"datagram.clear_interval", {"datagram.fragment_clear_interval", std::nullopt}},
      {"datagram.frag_data_limit", {"datagram.fragment_limits", 0}},
      {"datagram.frag_expire", {"datagram.fragment_limits", 1}},
      {"ndn.schedule_interval", {"ndn.channel_manager_tick", std::nullopt}},
      {"ndn.statistic_interval", {"ndn.periodic_interval", std::nullopt}},
      {"ndn.channel.msl", {"ndn.channel.more_durations", 1}},
      {"ndn.channel.history_speed.attenuation", {"ndn.speed_history.decay", std::nullopt}},
      {"ndn.channel.history_speed.sample_interval", {"ndn.speed_history.interval", std::nullopt}},
      {"ndn.channel.history_speed.sample_range", {"ndn.speed_history.window", std::nullopt}},
  };
  return table;
}

// Record names in table order, without the aliases. A pair or list appears once under its plain
// name, which config_value() cannot read without an index: "tunnel.counts" gives nothing by name,
// while its elements are reached through "tunnel.tcp.queue_size" and "tunnel.tcp.raw_data_slots".
const std::vector<std::string_view>& config_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& f : fields()) out.push_back(f.name);
    return out;
  }();
  return names;
}

// Drops one leading `config.`, then tries the record names before the aliases, so a record name
// wins if both tables have it. A success says only that the name is known: a BBR name resolves
// even while another algorithm is selected, and the missing value shows up in config_value().
std::optional<ConfigPath> resolve_config_name(std::string_view name) {
  // Readers write `config.` in front of the record's name now and then.
  if (name.substr(0, 7) == "config.") name.remove_prefix(7);
  // The path takes the name from the table, not from the caller's text, which may be gone before
  // the path is used.
  if (const Field* f = find_field(name)) return ConfigPath{f->name, std::nullopt};
  for (const auto& a : config_aliases()) {
    if (a.alias == name) return a.path;
  }
  return std::nullopt;
}

// Nothing comes back both for an unknown name and for a known one without a value;
// resolve_config_name() tells the two apart. As an example, "config.datagram.frag_expire" loses
// its prefix, resolves to element 1 of "datagram.fragment_limits" and yields the second limit.
std::optional<ConfigValue> config_value(const YroStackConfig& config, std::string_view name) {
  auto path = resolve_config_name(name);
  if (!path) return std::nullopt;
  return config_value(config, *path);
}

// Takes record names only; an alias has to pass through resolve_config_name() first. This is also
// the way to reach elements that have no alias, such as those of
// "stream.cc.bbr.pacing_gain_cycle", with an index from 0 to 7.
std::optional<ConfigValue> config_value(const YroStackConfig& config, const ConfigPath& path) {
  const Field* f = find_field(path.name);
  if (f == nullptr) return std::nullopt;
  // A pair or list is read one element at a time.
  if ((f->arity > 1) != path.index.has_value()) return std::nullopt;
  // A single value has no index at this point and is read as element 0, which passes the range
  // check since its arity is 1.
  size_t i = path.index.value_or(0);
  // Guards the getters, which index their member without a check: for a pair, 0 and 1 pass and 2
  // is refused.
  if (i >= f->arity) return std::nullopt;
  return f->get(config, i);
}

// Stops at the first limit that is broken, so a config with several faults reports one at a time.
// Most messages name the value by its alias, such as "stream.tcp.max_record", which
// resolve_config_name() also accepts.
tolm_base::HalvoResult<void> validate_config(const YroStackConfig& c) {
  using tolm_base::HalvoError;
  using tolm_base::HalvoErrorCode;
  // Both ends of the range are allowed: 1 and 65519 pass, 0 and 65520 are refused.
  if (c.stream.tcp_max_record == 0 || c.stream.tcp_max_record > 65519)
    return HalvoError(HalvoErrorCode::OutOfLimit, "YroStackConfig::validate/stream.tcp.max_record error: " +
                                                      std::to_string(c.stream.tcp_max_record) + " not in 1..=65519");
  // The receive buffer must have room for at least one record of the largest size; equal sizes
  // pass. As the check above has already refused a record size of 0, this one also rules out an
  // empty buffer.
  if (c.stream.recv_buffer < c.stream.tcp_max_record)
    return HalvoError(HalvoErrorCode::OutOfLimit, "YroStackConfig::validate/stream.recv_buffer error: " +
                                                      std::to_string(c.stream.recv_buffer) +
                                                      " under stream.tcp.max_record");
  if (c.stream.listener_backlog == 0)
    return HalvoError(HalvoErrorCode::OutOfLimit, "YroStackConfig::validate/stream.listener.backlog error: 0");
  // The minimum itself is allowed; only a smaller length is refused.
  if (c.ndn.max_chunk_len < kMinMaxChunkLen)
    return HalvoError(HalvoErrorCode::OutOfLimit, "YroStackConfig::validate/ndn.max_chunk_len error: " +
                                                      std::to_string(c.ndn.max_chunk_len) + " under " +
                                                      std::to_string(kMinMaxChunkLen));
  if (c.ndn.mem_tracker_max_entries == 0)
    return HalvoError(HalvoErrorCode::OutOfLimit, "YroStackConfig::validate/ndn.mem_tracker.max_entries error: 0");
  return {};
}

}  // namespace tolm_yro::stack
