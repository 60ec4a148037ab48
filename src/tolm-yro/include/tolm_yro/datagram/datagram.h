#pragma once
// Datagrams: whole messages between virtual ports (vports) of devices,
// without a stream. The DatagramManager is the stack's table of bound
// vports; each entry is a DatagramTunnel. A datagram travels as one Datagram
// package over the remote's tunnel container, in a box or as plaintext raw
// data; one too large for a UDP packet is cut into at most 255 numbered
// fragments that the receiving tunnel puts together again.
//
// Reassembly memory per tunnel is bounded: every held fragment counts its
// data and a fixed overhead against `datagram.frag_data_limit`, so many
// empty fragments cannot grow the store either. The receive queue is shared
// fairly by the remotes: a full queue drops the oldest datagram of the remote
// that holds the most, and a reader takes the remotes' datagrams in turn, so
// a remote that sends faster than the reader reads pushes out only its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_debug/check/reentry_checked_mutex.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/packages.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/types/log_limiter.h"

namespace tolm_yro::tunnel {
class TunnelContainer;
}

namespace tolm_yro::datagram {

using stack::WeakYroStack;
using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using types::TempSeq;

inline constexpr std::string_view kManagerTarget = "tolm_yro::datagram::manager";
inline constexpr std::string_view kTunnelTarget = "tolm_yro::datagram::tunnel";

// Given to every send and updated by it.
struct DatagramOptions {
  std::optional<uint64_t> create_time;
  // When present, replaced by the current transport time at each send.
  std::optional<uint64_t> send_time;
  // When present and 0, a new sequence is taken and stored back, so the
  // fragments and later sends with these options share it.
  std::optional<TempSeq> sequence;
  std::optional<DeviceId> author_id;
  // As raw data of the default tunnel instead of inside a box.
  bool plaintext = false;
};

struct ReceivedDatagram {
  DeviceId source;
  uint16_t from_vport = 0;
  std::optional<TempSeq> sequence;
  std::optional<uint64_t> send_time;
  std::optional<uint64_t> create_time;
  std::optional<DeviceId> author_id;
  std::vector<uint8_t> data;
  bool plaintext = false;
};

// Sizes of the send path.
struct DatagramSizes {
  static constexpr size_t kMaxPackage = 1464;
  static constexpr size_t kMaxFragments = 255;
  // The estimated header H of a package built from these options.
  static size_t header(const DatagramOptions& options);
  // The estimated wire size of L data bytes under header H.
  static size_t wire(size_t len, size_t header, bool plaintext);
  // The data bytes per fragment.
  static size_t fragment_payload(size_t header, bool plaintext);
};

class DatagramTunnel : public std::enable_shared_from_this<DatagramTunnel> {
 public:
  // Datagrams of all remotes together waiting for the reader.
  static constexpr size_t kQueueCapacity = 100;
  // Counted per held fragment besides its data, and for a carried author
  // (a device of at most one box).
  static constexpr uint64_t kFragmentOverhead = 256;
  static constexpr uint64_t kAuthorCost = 30720;

  // Starts the tunnel's expiry sweep on the stack's scheduler.
  static std::shared_ptr<DatagramTunnel> create(const WeakYroStack& stack, uint16_t vport,
                                                const stack::DatagramConfig& config);

  // DatagramTunnel{vport:<n>}
  std::string to_string() const;
  uint16_t vport() const { return vport_; }

  // Sends one datagram, cut into fragments when it does not fit one package
  // (OutOfLimit when it needs more than 255). A datagram that did not go out
  // whole is Pending: no tunnel yet (one is being built), or a fragment
  // could not be sent.
  [[nodiscard]] HalvoResult<void> send_to(std::span<const uint8_t> data, DatagramOptions& options,
                                          const DeviceId& remote, uint16_t remote_vport);

  // Everything queued; `done` runs at once when something is, else once
  // something arrives. One receiver at a time: ErrorState while another
  // waits. A batch takes the remotes in turn: the oldest datagram of each,
  // then the second oldest of each, and so on, each turn in arrival order.
  [[nodiscard]] HalvoResult<void> recv_v(std::function<void(std::vector<ReceivedDatagram>)> done);
  // Everything queued now, without waiting, in the same order.
  std::vector<ReceivedDatagram> take_received();

  // A received package for this vport.
  [[nodiscard]] HalvoResult<void> on_package(const protocol::Datagram& datagram, const DeviceId& source,
                                             const std::string& via, bool plaintext);
  // Drops the incomplete datagrams whose time is up.
  void clear_expired();
  uint64_t frag_data_size() const;
  size_t pending_fragment_keys() const;

  DatagramTunnel(WeakYroStack stack, uint16_t vport, const stack::DatagramConfig& config, uint32_t sequence_start);

 private:
  struct FragmentEntry {
    // Each fragment's data by index; fragment 0's other fields, without data.
    std::map<uint8_t, std::vector<uint8_t>> fragments;
    std::optional<protocol::Datagram> first;
    uint8_t count = 0;
    uint64_t expire_at = 0;
    uint64_t held = 0;  // counted against the limit
  };

  HalvoResult<void> send_one(const protocol::Datagram& package, const DeviceId& remote, bool plaintext);
  protocol::Datagram build(std::span<const uint8_t> data, DatagramOptions& options, uint16_t remote_vport);
  void push_recv(const protocol::Datagram& datagram, const DeviceId& source, bool plaintext);
  void schedule_sweep();
  uint64_t now() const;

  WeakYroStack stack_;
  uint16_t vport_;
  uint64_t clear_interval_secs_;
  uint64_t frag_data_limit_;
  uint64_t frag_expire_;
  types::TempSeqGenerator sequence_;

  // The receive queue with its waiting reader, and the partly received
  // fragmented datagrams: each behind a checked lock (a re-entry stops the
  // process, a hold over 30 s is logged, a poisoned one stops it too).
  struct RecvQueue {
    std::vector<ReceivedDatagram> items;  // in arrival order
    std::function<void(std::vector<ReceivedDatagram>)> waiter;
    // Room for one more: the oldest datagram of the remote holding the most
    // goes (of `incoming`'s own when it is one of them).
    void make_room(const DeviceId& incoming);
    // All of it, the remotes in turn.
    std::vector<ReceivedDatagram> take_in_turn();
  };
  // Lines a remote's packages make: one each per second at most.
  struct LogLimits {
    types::LogLimiter fragments;
    types::LogLimiter builds;
  };
  struct Fragments {
    std::map<std::string, FragmentEntry> entries;
    uint64_t data_size = 0;
  };
  mutable tolm_debug::check::ReentryCheckedMutex<RecvQueue> queue_;
  mutable tolm_debug::check::ReentryCheckedMutex<Fragments> frags_;
  // Shared with the background builds, which may outlive the tunnel.
  const std::shared_ptr<LogLimits> log_limits_ = std::make_shared<LogLimits>();
};

class DatagramManager;

// A bound vport; the vport is unbound when the last copy goes.
class DatagramTunnelGuard {
 public:
  DatagramTunnel& operator*() const { return *inner_->tunnel; }
  DatagramTunnel* operator->() const { return inner_->tunnel.get(); }
  const std::shared_ptr<DatagramTunnel>& tunnel() const { return inner_->tunnel; }

 private:
  friend class DatagramManager;
  struct Inner {
    ~Inner();
    std::shared_ptr<DatagramTunnel> tunnel;
    std::weak_ptr<DatagramManager> manager;
  };
  explicit DatagramTunnelGuard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class DatagramManager : public std::enable_shared_from_this<DatagramManager> {
 public:
  // Uniform 32-bit words for random vports.
  using Random = std::function<uint32_t()>;

  DatagramManager(WeakYroStack stack, stack::DatagramConfig config, Random random = nullptr);

  // vport 0: a random free one of [random_vport_min, random_vport_max).
  [[nodiscard]] HalvoResult<DatagramTunnelGuard> bind(uint16_t vport);
  // Vports below 1024 stay bound.
  void unbind(uint16_t vport);
  // A Datagram that arrived through `container`.
  [[nodiscard]] HalvoResult<void> on_package(const protocol::Datagram& datagram,
                                             const std::shared_ptr<tunnel::TunnelContainer>& container,
                                             bool plaintext);
  std::shared_ptr<DatagramTunnel> tunnel_of(uint16_t vport) const;

 private:
  WeakYroStack stack_;
  stack::DatagramConfig config_;
  Random random_;
  mutable std::shared_mutex mu_;
  std::map<uint16_t, std::shared_ptr<DatagramTunnel>> tunnels_;
  // Packages for vports nobody bound.
  types::LogLimiter unknown_vport_log_;
};

}  // namespace tolm_yro::datagram
