#pragma once
// Keeping the local device online at one super node (SN) at a time.
//
// A UdpSession is one ping exchange with an SN over one UDP interface: it
// pings the SN's endpoints, pings again with a new sequence every resend
// interval, takes the first SnPingResp whose sequence lies in the range it
// sent, and gives up after its timeout. A PingClient keeps the device known
// at one SN: the first exchange runs from every UDP interface at once, then
// the answering pair is pinged every interval; it learns the device's outer
// endpoint from the answers and re-signs the local device description. The
// PingClients set tries the SNs of a list one at a time, nearest first.
//
// Everything here is plain state machines on the transport clock (`now`
// comes from the SN client's tick); waits are callbacks woken through
// StateWaiter lists after the lock is released, and detached work goes to
// the stack's scheduler.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/interface/udp.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/types/state_waiter.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::stack {
class YroStack;
}

namespace tolm_yro::sn {

using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;
using Duration = std::chrono::nanoseconds;
using WeakStack = std::weak_ptr<stack::YroStack>;
using SeqGenerator = std::shared_ptr<types::TempSeqGenerator>;

inline constexpr std::string_view kUdpSessionTarget = "tolm_yro::sn::client::ping::udp";
inline constexpr std::string_view kPingClientTarget = "tolm_yro::sn::client::ping::client";
inline constexpr std::string_view kPingClientsTarget = "tolm_yro::sn::client::ping::clients";

enum class SnStatus : uint8_t { Online, Offline };
std::string_view to_string(SnStatus s);

// Sequence order on the 32-bit circle: plain when either is 0 or they lie
// less than 2^31 apart, else the plainly smaller one is the later one.
// -1, 0, 1.
int sn_seq_order(uint32_t a, uint32_t b);
// `seq` lies in [first, last] in that order.
bool sn_seq_in_range(uint32_t first, uint32_t last, uint32_t seq);

struct PingSessionResp {
  std::vector<Endpoint> endpoints;  // the device as the SN saw it, outer first
  Endpoint from;                    // the SN endpoint that answered
  HalvoErrorCode err;               // the answer's result byte
  // PingSessionResp { from: .., err: .., endpoints: [..] }
  std::string debug_string() const;
};

using PingDone = std::function<void(HalvoResult<PingSessionResp>)>;

class PingSession {
 public:
  virtual ~PingSession() = default;
  virtual std::string to_string() const = 0;
  virtual DeviceId sn() const = 0;
  virtual Endpoint local() const = 0;
  // A fresh, independent exchange in Init.
  virtual std::shared_ptr<PingSession> reset(std::optional<Device> local_device,
                                             std::optional<Endpoint> sn_endpoint) const = 0;
  virtual std::shared_ptr<PingSession> clone_as_ping_session() = 0;
  // Starts the exchange if needed; `done` runs once with its result.
  virtual void wait(PingDone done) = 0;
  virtual void stop() = 0;
  virtual void on_time_escape(uint64_t now) = 0;
  virtual HalvoResult<void> on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from) = 0;
};
using PingSessionRef = std::shared_ptr<PingSession>;

struct UdpSessionParams {
  Duration resend_interval;
  Duration timeout;
  interface::UdpInterface interface;
  Device local_device;
  Device sn_desc;
  std::vector<Endpoint> sn_endpoints;
  bool with_peer_info = false;
};

class UdpSession final : public PingSession, public std::enable_shared_from_this<UdpSession> {
 public:
  // Sends a first ping (whose answer never counts) and returns in Init.
  static std::shared_ptr<UdpSession> create(WeakStack stack, SeqGenerator gen_seq, UdpSessionParams params);

  std::string to_string() const override;
  DeviceId sn() const override { return sn_id_; }
  Endpoint local() const override { return params_.interface.local(); }
  PingSessionRef reset(std::optional<Device> local_device, std::optional<Endpoint> sn_endpoint) const override;
  PingSessionRef clone_as_ping_session() override { return shared_from_this(); }
  void wait(PingDone done) override;
  void stop() override;
  void on_time_escape(uint64_t now) override;
  HalvoResult<void> on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from) override;

  const UdpSessionParams& params() const { return params_; }
  // The range sent so far, while running.
  std::optional<std::pair<uint32_t, uint32_t>> running_range_for_test() const;

 private:
  struct Init {
    types::StateWaiter waiters;
  };
  struct Running {
    types::TempSeq first_seq;
    types::TempSeq last_seq;
    uint64_t start_time = 0;
    uint64_t last_send_time = 0;
    types::StateWaiter waiters;
  };
  struct Responsed {
    uint64_t at = 0;
    PingSessionResp resp;
  };
  struct Timeout {};
  struct Canceled {};
  using State = std::variant<Init, Running, Responsed, Timeout, Canceled>;

  UdpSession(WeakStack stack, SeqGenerator gen_seq, UdpSessionParams params, DeviceId sn_id);
  void spawn_send(types::TempSeq seq);
  void send_ping(types::TempSeq seq);
  void finish_wait(PingDone done);
  uint64_t now() const;

  WeakStack stack_;
  SeqGenerator gen_seq_;
  UdpSessionParams params_;
  DeviceId sn_id_;
  mutable std::shared_mutex mu_;
  State state_;
};

// Reports of a ping client to whoever owns it (the stack's SN cache and
// the set); the stack's when none is given.
class PingClient final : public std::enable_shared_from_this<PingClient> {
 public:
  struct Durations {
    Duration interval;
    Duration resend_interval;
    Duration timeout;
  };
  using StatusDone = std::function<void(HalvoResult<SnStatus>)>;
  using OfflineDone = std::function<void(HalvoResult<void>)>;

  // Resets the SN's keys so the first pings carry an Exchange. With no
  // listener the client has no interface to ping from.
  static std::shared_ptr<PingClient> create(WeakStack stack, Durations durations, SeqGenerator gen_seq,
                                            std::optional<interface::NetListener> net_listener, size_t sn_index,
                                            Device sn, Device local_device);
  // A client that never pings: it only holds a local device description.
  PingClient(DeviceId sn, Device local_device);

  const DeviceId& sn() const { return sn_id_; }
  size_t sn_index() const { return sn_index_; }
  Device local_device() const;
  void set_local_device(Device device);
  std::string to_string() const;

  void wait_online(StatusDone done);
  void wait_offline(OfflineDone done);
  void ping_once();
  void on_time_escape(uint64_t now);
  void on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from, const interface::UdpInterface& iface);
  void stop();

  bool is_online() const;
  // The first exchange's sessions while connecting; the local endpoint of
  // the current session while online.
  std::vector<PingSessionRef> connecting_sessions_for_test() const;
  std::optional<Endpoint> current_local_for_test() const;
  // Online with no exchange under way.
  bool is_idle_for_test() const;

 private:
  struct Init {
    types::StateWaiter waiters;
  };
  struct Connecting {
    types::StateWaiter waiters;
    std::vector<PingSessionRef> sessions;
  };
  struct Pinging {
    PingSessionRef session;
  };
  struct SecondTry {
    PingSessionRef session;
  };
  struct Idle {
    uint64_t next_ping_time = 0;
    PingSessionRef session;
  };
  struct Online {
    types::StateWaiter waiters;
    std::variant<Pinging, SecondTry, Idle> sub;
  };
  struct Offline {};
  struct Stopped {};
  using State = std::variant<Init, Connecting, Online, Offline, Stopped>;

  PingClient(WeakStack stack, Durations durations, SeqGenerator gen_seq,
             std::optional<interface::NetListener> net_listener, size_t sn_index, Device sn, DeviceId sn_id,
             Device local_device);
  void start(types::StateWaiter& waiters_out);
  void spawn_session(const PingSessionRef& session);
  void sync_session_resp(const PingSessionRef& session, HalvoResult<PingSessionResp> result);
  void update_outer(Endpoint local, Endpoint outer);
  HalvoResult<SnStatus> status_now() const;
  uint64_t now() const;

  WeakStack stack_;
  Durations durations_{};
  SeqGenerator gen_seq_;
  std::optional<interface::NetListener> net_listener_;
  size_t sn_index_ = 0;
  Device sn_;
  DeviceId sn_id_;
  mutable std::shared_mutex local_mu_;
  Device local_device_;
  mutable std::shared_mutex mu_;
  State state_;
  // When a NotFound answer last made us ping again at once.
  std::optional<uint64_t> last_retry_ping_;
};
using PingClientRef = std::shared_ptr<PingClient>;

class PingClients final : public std::enable_shared_from_this<PingClients> {
 public:
  using StatusDone = PingClient::StatusDone;

  // Orders the SNs nearest last (tried first); starts nothing.
  static std::shared_ptr<PingClients> create(WeakStack stack, SeqGenerator gen_seq,
                                             std::optional<interface::NetListener> net_listener,
                                             std::vector<Device> sn_list, Device local_device);
  // A set over an empty list, bound to no stack.
  explicit PingClients(Device local_device);

  std::string to_string() const;
  void wait_online(StatusDone done);
  // The current client while connecting or online.
  PingClientRef default_client() const;
  // The set's own copy of the local device.
  Device local_device() const { return local_device_; }
  // The current client's copy, else the set's own: the stack's current
  // local device description.
  Device current_local_device() const;
  const std::optional<interface::NetListener>& net_listener() const { return net_listener_; }
  void stop();
  void on_time_escape(uint64_t now);
  void on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from, const interface::UdpInterface& iface);
  void on_called(const protocol::SnCalled& called, const protocol::PackageBox& box, const Endpoint& from,
                 const interface::UdpInterface& iface);

  // SN indexes in the order they are still to be tried (back first).
  std::vector<size_t> order_for_test() const;

 private:
  struct Init {
    types::StateWaiter waiters;
  };
  struct Connecting {
    types::StateWaiter waiters;
    PingClientRef client;
  };
  struct Online {
    types::StateWaiter waiters;
    PingClientRef client;
  };
  struct Offline {};
  struct Stopped {};
  using State = std::variant<Init, Connecting, Online, Offline, Stopped>;

  PingClients(WeakStack stack, SeqGenerator gen_seq, std::optional<interface::NetListener> net_listener,
              std::vector<Device> sn_list, Device local_device, std::vector<std::pair<size_t, DeviceId>> order);
  PingClientRef new_client(size_t index) const;
  void spawn_start(const PingClientRef& client, bool next);
  void spawn_watch(const PingClientRef& client);
  void client_finished(const PingClientRef& client, HalvoResult<SnStatus> result);
  HalvoResult<SnStatus> status_now() const;

  WeakStack stack_;
  SeqGenerator gen_seq_;
  std::optional<interface::NetListener> net_listener_;
  std::vector<Device> sn_list_;
  Device local_device_;
  DeviceId local_id_;
  mutable std::shared_mutex mu_;
  std::vector<std::pair<size_t, DeviceId>> order_;
  State state_;
};
using PingClientsRef = std::shared_ptr<PingClients>;

}  // namespace tolm_yro::sn
