#pragma once
// UdpInterface: one bound UDP socket of the stack, one local endpoint of the
// local device. A receive thread per started interface reads datagrams and
// sorts them into raw data of a known key (to the tunnel manager) and boxes
// (decoded and handed to the stack's dispatch); any thread sends boxes and
// raw data through it.
//
// Raw-data datagram: the 8-byte mix hash of the tunnel key's mix_key salted
// with the sender's unix minute, with bit 7 of byte 0 set, then the payload.
//
// The handle is cheap to copy; copies share one socket and state. The
// receive thread waits in poll() on the socket and an eventfd, so stop()
// wakes and joins it. Where the system offers it, the kernel segments list
// sends and coalesces received datagrams of one flow, which the receive
// thread splits again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/history/keystore.h"
#include "tolm_yro/interface/address_budget.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::interface {

using protocol::BoxKeyLookup;
using protocol::MutBytes;
using protocol::PackageBox;
using protocol::PackageBoxEncodeContext;
using tolm_base::DeviceId;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;

inline constexpr std::string_view kUdpTarget = "tolm_yro::interface::udp";
// Receive and encode buffers; no larger box is sent or accepted.
inline constexpr size_t kUdpBufferLen = 30720;
inline constexpr size_t kRawDataHeaderLen = 8;

struct UdpInterfaceConfig {
  uint64_t recv_buffer = 52428800;  // SO_RCVBUF, passed as a 32-bit int
  uint8_t sim_loss = 0;             // a send is dropped when a random byte is below it
  bool sn_only = false;             // super-node packages only
  // Key blocks opened a second per source address (0: no limit).
  uint64_t key_blocks_per_second = 100;

  static UdpInterfaceConfig from(const stack::UdpSettings& s) {
    return {s.recv_buffer, s.sim_loss, s.sn_only, s.key_blocks_per_second};
  }
};

enum class UpdateOuterResult : uint8_t { None, Update, Reset };

class UdpInterface;

// What the receive loop hands its datagrams to: the stack. The interface
// holds it weakly; the loop ends when it is gone.
class UdpStackHooks {
 public:
  virtual ~UdpStackHooks() = default;
  virtual const history::Keystore& keystore() const = 0;
  virtual DeviceId local_device_id() const = 0;
  // The stack's scheduler.
  virtual std::shared_ptr<types::Scheduler> scheduler() const = 0;
  // Raw data under a known key (the tunnel manager's).
  [[nodiscard]] virtual HalvoResult<void> on_udp_raw_data(const UdpInterface& iface, const Endpoint& from,
                                                          const BoxKeyLookup::Found& key,
                                                          std::span<const uint8_t> data) = 0;
  // A decoded box (the stack's dispatch): an error when the box's first
  // package was refused, and then a leading Exchange's key is not stored.
  [[nodiscard]] virtual HalvoResult<void> on_udp_package_box(PackageBox&& box, const UdpInterface& iface,
                                                             const Endpoint& from) = 0;
};

// One received datagram, sorted.
namespace udp_datagram {
struct Dropped {
  // Why, for the log; a silent drop (empty datagram) has none.
  std::optional<tolm_base::HalvoError> error;
  bool raw_header = false;  // failed while reading a raw-data header
};
struct RawData {
  BoxKeyLookup::Found key;
  std::span<const uint8_t> data;  // behind the 8-byte header, a view of the datagram
};
using Sorted = std::variant<Dropped, RawData, PackageBox>;

// Sorts and decodes (in place) one datagram: bit 7 of byte 0 set and a
// digest the key store knows make raw data; anything else is decoded as a
// box in datagram form. A box without packages is Dropped.
Sorted sort(MutBytes datagram, BoxKeyLookup& keys);
}  // namespace udp_datagram

class UdpInterface {
 public:
  // Random bytes for simulated loss.
  using RandomByte = std::function<uint8_t()>;
  // Where send_box_mult reports each send.
  using SendResult = std::function<void(const UdpInterface&, const Endpoint&, const HalvoResult<size_t>&)>;
  // The kernel's side of a list send, as sendmmsg: takes datagrams from the
  // front of the list; the number taken (at least 1), or -1 with errno.
  using SendList = std::function<int(std::span<const std::span<const uint8_t>> datagrams)>;
  // A run of a list send that the kernel cuts into its datagrams: each
  // `segment` bytes long but the last, which may be shorter. A segment of 0
  // is one datagram sent as it is.
  struct SendRun {
    std::span<const std::span<const uint8_t>> datagrams;
    size_t segment = 0;
  };
  // The kernel's side of a list send in runs, as sendmmsg with a segment
  // size on each entry: the number of runs taken (at least 1), or -1 with
  // errno.
  using SendRuns = std::function<int(std::span<const SendRun> runs)>;
  // Datagrams of a list send handed to the kernel in one call at most.
  static constexpr size_t kSendBatch = 64;
  // A run holds at most this many datagrams and bytes (the largest UDP
  // payload over IPv4).
  static constexpr size_t kRunDatagrams = 64;
  static constexpr size_t kRunBytes = 65507;

  // Binds the socket for `local` (port 0: the system's choice, which then
  // stands in `local`). IPv6: V6ONLY, broadcast, bound on [::]; a failed
  // bind is AlreadyExists "bind port failed". IPv4: bound on 0.0.0.0 for a
  // Default endpoint, else on its own address; failures are the system's.
  [[nodiscard]] static HalvoResult<UdpInterface> bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                      std::optional<uint16_t> mapping_port,
                                                      const UdpInterfaceConfig& config);

  // Starts the receive thread. Once only; later calls do nothing.
  void start(std::weak_ptr<UdpStackHooks> stack) const;
  // Wakes and joins the receive thread (no-op when not running).
  void stop() const;

  Endpoint local() const;
  std::optional<Endpoint> outer() const;
  std::optional<uint16_t> mapping_port() const;
  const UdpInterfaceConfig& config() const;
  // The receive buffer the system granted (SO_RCVBUF read back).
  int granted_recv_buffer() const;
  UpdateOuterResult update_outer(const Endpoint& outer) const;
  // New recorded local endpoint, outer forgotten; the socket stays bound
  // where it was. The same interface.
  UdpInterface reset(const Endpoint& local) const;

  // With a budget, each datagram goes only when it allows (a refused one
  // is AddressBudget::spent(), and a list stops there).
  [[nodiscard]] HalvoResult<size_t> send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                                const Endpoint& to, AddressBudget* budget = nullptr) const;
  // send_box_to of a box for `remote` under `key` holding `packages`, made
  // by nobody: the same datagram without copying the key and packages into
  // a box first.
  [[nodiscard]] HalvoResult<size_t> send_package_list_to(const PackageBoxEncodeContext& ctx, const DeviceId& remote,
                                                         const history::MixAesKey& key,
                                                         std::span<const protocol::DynamicPackage> packages,
                                                         const Endpoint& to, AddressBudget* budget = nullptr) const;
  // The boxes of one turn to one endpoint, in order: each encoded as
  // send_box_to does, those under one key encrypted side by side, then
  // handed to the kernel a batch a call, a run of datagrams of one size as
  // one entry the kernel cuts up (the bytes on the wire are the same either
  // way). Every datagram is tried once, a
  // failed one does not hold back those behind it. The number the kernel
  // took (a simulated loss counts as taken); none taken of a non-empty
  // list is the first failure, never success.
  [[nodiscard]] HalvoResult<size_t> send_boxes_to(const PackageBoxEncodeContext& ctx,
                                                  std::span<const PackageBox> boxes, const Endpoint& to) const;
  // send_boxes_to of one box per package, each for `remote` under `key`,
  // without making the boxes.
  [[nodiscard]] HalvoResult<size_t> send_packages_to(const PackageBoxEncodeContext& ctx, const DeviceId& remote,
                                                     const history::MixAesKey& key,
                                                     std::span<const protocol::DynamicPackage> packages,
                                                     const Endpoint& to, AddressBudget* budget = nullptr) const;
  // Encodes once; sends through every target interface of `to`'s IP
  // version. The number of targets sent to (successful or not).
  [[nodiscard]] static HalvoResult<size_t> send_box_mult(
      const PackageBoxEncodeContext& ctx, const PackageBox& box,
      std::span<const std::pair<UdpInterface, Endpoint>> targets, const SendResult& on_result);
  // `buf` holds kRawDataHeaderLen reserved bytes, then the payload.
  [[nodiscard]] HalvoResult<size_t> send_raw_data(const history::MixAesKey& key, std::span<uint8_t> buf,
                                                  const Endpoint& to, AddressBudget* budget = nullptr) const;
  // send_raw_data of each buffer in order, handed to the kernel as a list
  // sends boxes (runs of one size as one entry; the datagrams are the same).
  // The number the kernel took; none taken of a non-empty list is the first
  // failure.
  [[nodiscard]] HalvoResult<size_t> send_raw_data_list(const history::MixAesKey& key,
                                                       std::span<const std::span<uint8_t>> bufs,
                                                       const Endpoint& to, AddressBudget* budget = nullptr) const;
  [[nodiscard]] HalvoResult<size_t> send_buf_to(std::span<const uint8_t> buf, const Endpoint& to) const;

  // "UdpInterface {local:<endpoint>}"
  std::string to_string() const;
  bool ptr_eq(const UdpInterface& other) const { return shared_ == other.shared_; }

  // Replaces the simulated-loss source (default: a thread-local generator).
  void set_random_for_test(RandomByte random) const;
  // Replaces the kernel's list send (null: sendmmsg on the socket). With it
  // and no run send replaced, every datagram goes as an entry of its own.
  void set_send_list_for_test(SendList send) const;
  // Replaces the kernel's list send in runs (null: sendmmsg on the socket).
  // Runs the kernel cannot cut go through the list send.
  void set_send_runs_for_test(SendRuns send) const;
  // Whether list sends still go in runs: the socket took the offload at
  // bind and no send found it wanting since.
  bool sends_in_runs() const;
  // Received buffers that held more than one datagram.
  uint64_t coalesced_for_test() const;
  // Replaces the wall clock that salts raw-data digests.
  void set_clock_for_test(std::shared_ptr<const types::WallClock> clock) const;
  // Datagrams received since bind, dropped or not.
  uint64_t received_for_test() const;
  // Whether the receive loop is started and has not returned yet.
  bool receiving_for_test() const;
  // Datagrams dropped because their source was past its rate of key-block
  // opens.
  uint64_t key_blocks_refused() const;

  struct Shared;

 private:
  explicit UdpInterface(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // `buf` is the datagram's room, `n` its length as the kernel reported it;
  // its keys are looked up through `keys`.
  void on_datagram(UdpStackHooks& hooks, BoxKeyLookup& keys, MutBytes buf, size_t n,
                   const tolm_base::SocketAddr& from) const;
  // The unix minute of the interface's wall clock, which salts every box
  // and raw-data digest it sends.
  uint64_t minute_now() const;
  // A list send of `count` boxes, the i-th as item(i) describes it.
  template <class Item>
  HalvoResult<size_t> send_list(const PackageBoxEncodeContext& ctx, size_t count, Item item,
                                const Endpoint& to, AddressBudget* budget) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolm_yro::interface
