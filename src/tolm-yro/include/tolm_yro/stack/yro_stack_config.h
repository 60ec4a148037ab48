#pragma once
// Every tunable value of the transport stack, with its default. The stack
// keeps its own copy when it opens and each component copies the group it
// needs when it is made, so a value changed after open has no effect.
//
// The record has one name per value (`group.field`). The subsystems that read
// these values know several of them by other names (`interface.udp.sn_only`,
// `stream.nagle`, `sn_client.call.first_try_timeout`, ...); those names are
// aliases, kept in one table beside the record, and `resolve_config_name`
// turns any of them into the record's name (and, for a value that is one of
// a pair, its place in the pair).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"

namespace tolm_yro::stack {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

struct KeystoreSettings {
  Duration active_time = 300s;
  uint64_t capacity = 10000;
};

struct UdpSettings {
  uint64_t recv_buffer = 52428800;  // SO_RCVBUF gets the low 32 bits
  bool sn_only = false;
  uint8_t sim_loss = 0;  // simulated send loss
  // Key blocks (a private-key operation each) opened a second for one source
  // address, a second's worth at once; datagrams past it are dropped and
  // counted. 0: no limit.
  uint64_t key_blocks_per_second = 100;
};

struct SnPingSettings {
  Duration interval = 25s;
  Duration resend_interval = 500ms;
  Duration timeout = 5s;
};

struct SnClientSettings {
  Duration timer_interval = 100ms;
  SnPingSettings ping;
  // Copied together into every SN call, in this order.
  Duration call_timeout = 5s;
  Duration call_timer_2 = 2s;  // a call without a key exchange renews its key after this
  Duration call_resend_interval = 500ms;
  // How long a caller waits for the first SN to answer before it goes on
  // offline (the wait's own bound; the ping sessions have theirs).
  Duration online_wait_timeout = 30s;
};

// Copied into every tunnel container.
struct TunnelConfig {
  Duration timer_1 = 60s;
  Duration timer_2 = 2s;
  Duration connect_timeout = 5s;
  Duration tcp_connect_timeout = 5s;
  Duration tcp_confirm_timeout = 5s;
  Duration tcp_first_box_timeout = 5s;
  Duration tcp_retain_delay = 5s;
  // The TCP keeper's ping interval and ping timeout.
  std::array<Duration, 2> tcp_retain_settings{30s, 60s};
  // The TCP send queue's size and its raw-data ring slots.
  std::array<uint64_t, 2> counts{100, 1000};
  Duration tcp_send_timer = 10ms;
  Duration syn_resend_interval = 200ms;
  Duration udp_connect_timeout = 5s;
  Duration udp_ping_interval = 30s;
  Duration udp_ping_timeout = 180s;
};

struct BbrConfig {
  uint64_t min_cwnd_segments = 2;
  uint64_t init_cwnd_segments = 200;
  Duration probe_rtt_duration = 200ms;
  Duration min_rtt_window = 10s;
  float full_bw_growth = 1.25f;
  float high_gain = 2.885f;
  float cwnd_gain = 2.0f;
  std::array<float, 8> pacing_gain_cycle{1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float probe_rtt_bdp_gain = 0.75f;
  bool probe_rtt_use_bdp = true;
  bool cycle_flag = true;
  uint8_t full_bw_rounds = 3;
};

// The delay-based controller; the stack's defaults never select it, so the
// values here are only a starting point for a configuration that does.
struct LedbatConfig {
  Duration target = 100ms;  // queuing delay the window aims at
  uint64_t min_cwnd = 2;    // segments
  uint64_t gain = 1;        // segments
  uint64_t max_cwnd = 200;  // segments; kept, never applied
  uint64_t history_size = 10;  // slots of each delay history
  Duration base_history_interval = 60s;
  friend bool operator==(const LedbatConfig&, const LedbatConfig&) = default;
};

struct CcConfig {
  Duration init_rto = 1s;
  Duration min_rto = 200ms;
  std::variant<BbrConfig, LedbatConfig> algorithm = BbrConfig{};
};

struct StreamConfig {
  Duration sn_call_timeout = 2s;
  Duration connect_timeout = 5s;
  Duration ack_delay = 0s;  // the nagle wait
  Duration timer_4 = 200ms;  // read timeout of a short pending read
  uint64_t recv_buffer = 262144;
  uint64_t send_buffer = 262144;
  Duration timer_5 = 100ms;  // resend interval of a reverse connect's TcpSynConnection
  Duration timer_6 = 1ms;    // tick of a package stream
  Duration timer_7 = 60s;    // break timeout of a package stream
  Duration read_timer = 60s;  // linger of the read side after the remote's fin
  CcConfig cc;
  float factor = 0.5f;  // drain fraction of the buffers
  // Opaque: the 32-bit little-endian value 67110912.
  std::array<uint8_t, 4> packed{0x00, 0x08, 0x00, 0x04};
  uint64_t listener_backlog = 100;
  // Values the stream subsystem reads that have no place above.
  Duration accept_timeout = 5s;
  Duration package_syn_resend_interval = 100ms;
  uint16_t tcp_max_record = 32768;
  uint16_t tcp_min_record = 1024;
};

struct DatagramConfig {
  uint64_t random_vport_attempts = 5;
  std::pair<Duration, uint64_t> manager_settings{1s, 16};
  uint64_t fragment_clear_interval = 10;    // seconds
  // The fragment store's data limit (bytes) and expiry (microseconds).
  std::array<uint64_t, 2> fragment_limits{104857600, 30000000};
  uint16_t random_vport_min = 32767;
  uint16_t random_vport_max = 65535;  // exclusive
};

struct NdnChannelConfig {
  Duration first_duration = 900s;
  Duration resend_interval = 500ms;
  Duration resend_timeout = 5s;
  // A channel setting, then the msl: ended sessions linger twice it.
  std::array<Duration, 2> more_durations{500ms, 60s};
  CcConfig cc;
  uint32_t loss_limit = 3;
  uint32_t no_resp_limit = 10;
  Duration pending_timeout = 5s;  // idle limit of an uploading session
  // A channel whose remote holds no session and that nothing reached for
  // this long is dropped (twice the sessions' linger).
  Duration idle_timeout = 120s;
};

struct SpeedHistorySettings {
  double decay = 0.5;
  Duration interval = 1s;
  Duration window = 20s;
};

// The smallest maximum chunk length a stack takes: the miner's intake stores
// chunks of up to 64 MiB, and each of them must be able to travel.
inline constexpr uint64_t kMinMaxChunkLen = uint64_t{64} << 20;

struct NdnConfig {
  Duration channel_manager_tick = 10ms;
  Duration periodic_interval = 1s;
  NdnChannelConfig channel;
  SpeedHistorySettings speed_history;
  // Longest chunk a piece encoder or decoder is made for; a chunk id names
  // up to 4 GiB, and a decoder holds the whole chunk while it fills.
  uint64_t max_chunk_len = kMinMaxChunkLen;
  // Chunks the in-memory cache and tracker of a stack opened without stores
  // of its own holds; past it new chunks are refused.
  uint64_t mem_tracker_max_entries = 1'000'000;
  // Channels a remote's Interest makes and no session holds: past it, the
  // one that heard nothing for longest makes room.
  uint32_t max_sessionless_channels = 1024;
};

struct DebugAddress {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const DebugAddress&, const DebugAddress&) = default;
};

struct YroStackConfig {
  Duration statistic_interval = 60s;
  KeystoreSettings keystore;
  UdpSettings udp;
  SnClientSettings sn_client;
  TunnelConfig tunnel;
  StreamConfig stream;
  DatagramConfig datagram;
  NdnConfig ndn;
  std::optional<DebugAddress> debug;
  // The folder every file a debug command names must lie in (local paths
  // and device description files); absent, the app-data folder's "debug".
  std::optional<std::string> debug_folder;
};

// Values no component can work with: OutOfLimit naming the field. A TCP
// stream record's ciphertext length is a u16, so its plaintext is at most
// 65519 bytes; a listener needs room for one stream.
[[nodiscard]] tolm_base::HalvoResult<void> validate_config(const YroStackConfig& config);

// ---- names -------------------------------------------------------------------------

// One value of the record: its name and, for a value held as one of a pair,
// its place in the pair.
struct ConfigPath {
  std::string_view name;
  std::optional<size_t> index;
  friend bool operator==(const ConfigPath&, const ConfigPath&) = default;
};

// A record name, or an alias of one; nothing for an unknown name.
std::optional<ConfigPath> resolve_config_name(std::string_view name);

// The record's names of single values, in record order (pairs and the
// congestion records appear as their elements' names).
const std::vector<std::string_view>& config_names();

// The alias table: (alias, what it names).
struct ConfigAlias {
  std::string_view alias;
  ConfigPath path;
};
const std::vector<ConfigAlias>& config_aliases();

// A value read by name, widened: durations, unsigned integers, flags, reals.
using ConfigValue = std::variant<Duration, uint64_t, bool, double>;
std::optional<ConfigValue> config_value(const YroStackConfig& config, std::string_view name);
std::optional<ConfigValue> config_value(const YroStackConfig& config, const ConfigPath& path);

}  // namespace tolm_yro::stack
