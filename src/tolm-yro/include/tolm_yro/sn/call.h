#pragma once
// Calls of a remote device through its super nodes (SNs). A call carries
// the caller's first box for the callee as an opaque payload; each SN
// called answers with an SnCallResp holding the callee's current
// description. One CallSession per SN owns the call box (the SnCall, behind
// an Exchange while the SN may not know our key) and the call tunnels that
// carry it; the first answer wins. The CallGroup of a call hands its
// finished sessions out one at a time.
//
// Calls go over IPv4 only: a UdpCall sends the box from every IPv4
// interface to every IPv4 UDP endpoint of the SN (or through the SN's last
// working pair) and resends it until the session ends; a TcpCall per IPv4
// TCP endpoint of the SN (when the stack listens on IPv4 TCP) sends the
// SnCall as the first box of a connection and reads the answer on it. The
// TCP exchange runs on the stack's executor; nothing here shows Asio.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "tolm_yro/sn/client.h"
#include "tolm_yro/types/endpoint_pair.h"

namespace tolm_yro::sn {

inline constexpr std::string_view kCallTarget = "tolm_yro::sn::client::call";

struct CallTunnelResult {
  types::EndpointPair pair;  // (local, SN endpoint) that carried the answer
  Device callee;
};
using CallTunnelDone = std::function<void(HalvoResult<CallTunnelResult>)>;

class CallSession;
class DeviceCache;

class CallTunnel {
 public:
  virtual ~CallTunnel() = default;
  virtual std::string to_string() const = 0;
  // Starts the tunnel if needed; `done` runs once with its outcome.
  virtual void start(CallTunnelDone done) = 0;
  virtual void cancel() = 0;
  virtual void on_time_escape(uint64_t now) = 0;
  // A fresh tunnel for the rest of the session's time, when this kind
  // carries one box per connection; none for UDP.
  virtual std::shared_ptr<CallTunnel> renew(Duration remaining) = 0;
  virtual void on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                            const Endpoint& from) = 0;
};
using CallTunnelRef = std::shared_ptr<CallTunnel>;

class UdpCall final : public CallTunnel, public std::enable_shared_from_this<UdpCall> {
 public:
  UdpCall(std::weak_ptr<CallSession> owner, std::vector<interface::UdpInterface> locals,
          std::vector<Endpoint> remotes);
  std::string to_string() const override;
  void start(CallTunnelDone done) override;
  void cancel() override;
  void on_time_escape(uint64_t now) override;
  CallTunnelRef renew(Duration) override { return nullptr; }
  void on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                    const Endpoint& from) override;

  size_t locals_for_test() const { return locals_.size(); }
  size_t remotes_for_test() const { return remotes_.size(); }

 private:
  struct Init {};
  struct Calling {
    uint64_t start_time = 0;
    uint64_t last_send_time = 0;
  };
  struct Responsed {
    CallTunnelResult result;
  };
  struct Error {
    tolm_base::HalvoError error;
  };
  using State = std::variant<Init, Calling, Responsed, Error>;
  void send_box();
  void finish(State final_state);
  HalvoResult<CallTunnelResult> outcome() const;

  std::weak_ptr<CallSession> owner_;
  std::vector<interface::UdpInterface> locals_;
  std::vector<Endpoint> remotes_;
  mutable std::shared_mutex mu_;
  State state_;
  std::vector<CallTunnelDone> waiters_;
};

// A one-shot flag with a hook: raising it runs the hook (set before or
// after) once.
class CancelSignal {
 public:
  void raise();
  // Runs `hook` at once when already raised.
  void set_hook(std::function<void()> hook);
  bool raised() const;

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::function<void()> hook_;
};

// The box that came back on a TCP call's connection, read past a leading
// Exchange: Failed "empty resp box" when nothing follows, Failed "invalid
// resp box type" when an SnCallResp does not, the answer's result code with
// "sn response error" without a callee desc, InvalidData "invalid callee
// desc" for a desc that is not the callee's own with a signed body (checked
// through the memo of `verified` when given).
[[nodiscard]] HalvoResult<Device> tcp_call_answer(const protocol::PackageBox& answer, const DeviceId& callee,
                                                  const DeviceCache* verified = nullptr);

class TcpCall final : public CallTunnel, public std::enable_shared_from_this<TcpCall> {
 public:
  TcpCall(std::weak_ptr<CallSession> owner, Endpoint remote, Duration timeout);
  std::string to_string() const override;
  void start(CallTunnelDone done) override;
  void cancel() override;
  void on_time_escape(uint64_t) override {}
  // A fresh call in Init to the same endpoint with the remaining time.
  CallTunnelRef renew(Duration remaining) override;
  void on_call_resp(const protocol::SnCallResp&, const interface::UdpInterface&, const Endpoint&) override {}

  const Endpoint& remote() const { return remote_; }
  Duration timeout() const { return timeout_; }
  // (the unspecified address of the remote's family with port 0, the SN's
  // endpoint): what a TCP answer records as the SN's pair.
  types::EndpointPair pair() const;
  // The exchange's outcome; counts only while calling.
  void on_exchange(HalvoResult<Device> outcome);

 private:
  struct Init {};
  struct Calling {
    std::shared_ptr<CancelSignal> cancel;
  };
  struct Responsed {
    Device callee;
  };
  struct Error {
    tolm_base::HalvoError error;
  };
  using State = std::variant<Init, Calling, Responsed, Error>;
  // Spawns the exchange on the stack's executor (tcp_call.cpp); the signal
  // drops it and its connection.
  static void spawn_exchange(const std::shared_ptr<TcpCall>& self, const std::shared_ptr<CancelSignal>& cancel);
  void finish(State final_state);
  HalvoResult<CallTunnelResult> outcome() const;

  std::weak_ptr<CallSession> owner_;
  Endpoint remote_;
  Duration timeout_;
  mutable std::shared_mutex mu_;
  State state_;
  std::vector<CallTunnelDone> waiters_;
};

class CallSession final : public std::enable_shared_from_this<CallSession> {
 public:
  struct Durations {
    Duration timeout;
    Duration first_try_timeout;
    Duration resend_interval;
  };

  // The call box for the SN (an Exchange first while our key is
  // unconfirmed; a key or signing failure is the call's error) and a new
  // session in Init.
  [[nodiscard]] static HalvoResult<std::shared_ptr<CallSession>> build(const WeakStack& stack, const Device& sn,
                                                                       protocol::SnCall call, Durations durations);

  std::string to_string() const;
  const DeviceId& sn() const { return sn_; }
  const protocol::SnCall& call() const { return call_; }
  const Durations& durations() const { return durations_; }
  const WeakStack& stack() const { return stack_; }
  uint64_t now() const;

  // Only in Init.
  void add_tunnel(CallTunnelRef tunnel);
  // Starts every tunnel; `finished` runs once when the session has
  // responded or failed.
  void start(std::function<void()> finished);
  // The responded result or the session's error; none while calling.
  std::optional<HalvoResult<CallTunnelResult>> state() const;
  bool with_exchange() const;
  protocol::PackageBox call_box() const;
  void on_time_escape(uint64_t now);
  void on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface, const Endpoint& from);
  std::vector<CallTunnelRef> tunnels_for_test() const;

 private:
  struct Init {};
  struct Calling {};
  struct CallingWithExchange {};
  struct Responsed {
    CallTunnelResult result;
  };
  struct Error {
    tolm_base::HalvoError error;
  };
  using State = std::variant<Init, Calling, CallingWithExchange, Responsed, Error>;

  CallSession(WeakStack stack, DeviceId sn, protocol::SnCall call, protocol::PackageBox box, Durations durations);
  void run_tunnel(const CallTunnelRef& tunnel);
  void on_tunnel_result(HalvoResult<CallTunnelResult> result);
  void end(State final_state);
  void renew_key();

  WeakStack stack_;
  DeviceId sn_;
  protocol::SnCall call_;
  Durations durations_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const protocol::PackageBox> box_;
  std::vector<CallTunnelRef> tunnels_;
  std::function<void()> finished_;
  uint64_t start_time_ = 0;
  State state_;
};
using CallSessionRef = std::shared_ptr<CallSession>;

// One call, over every SN called for it.
class CallGroup final : public CallSessions, public std::enable_shared_from_this<CallGroup> {
 public:
  CallGroup(types::TempSeq seq, DeviceId remote, std::vector<CallSessionRef> sessions);
  // The first use starts every session.
  void next(std::function<void(std::optional<CallSessionResult>)> done) override;
  types::TempSeq seq() const { return seq_; }
  const std::vector<CallSessionRef>& sessions() const { return sessions_; }

 private:
  void on_session_finished(const CallSessionRef& session);
  std::optional<CallSessionResult> take_locked();

  types::TempSeq seq_;
  DeviceId remote_;
  std::vector<CallSessionRef> sessions_;
  std::mutex mu_;
  bool started_ = false;
  size_t finished_ = 0;
  size_t handed_ = 0;
  std::vector<CallSessionRef> queue_;
  std::function<void(std::optional<CallSessionResult>)> waiter_;
};

class SnCallManager final : public CallManager {
 public:
  explicit SnCallManager(WeakStack stack);
  HalvoResult<std::shared_ptr<CallSessions>> call(const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                   const std::optional<std::vector<Endpoint>>& reverse_endpoints,
                                                   PayloadMaker payload) override;
  void on_call_resp(const protocol::SnCallResp& resp, const interface::UdpInterface& iface,
                    const Endpoint& from) override;
  void on_time_escape(uint64_t now) override;
  std::string to_string() const;
  size_t registered_for_test() const;

 private:
  std::vector<CallTunnelRef> choose_tunnels(const stack::YroStack& stack, const CallSessionRef& session,
                                            const Device& sn_device);

  WeakStack stack_;
  std::shared_ptr<types::TempSeqGenerator> seq_;
  mutable std::shared_mutex mu_;
  std::map<uint32_t, std::weak_ptr<CallGroup>> calls_;
};

}  // namespace tolm_yro::sn
