#pragma once
// A reliable byte stream over SessionData packages through the UDP tunnel
// between two devices: the send side, the receive side and the sender's
// congestion state, driven by one timer on the transport's scheduler.
//
// The stream reaches its container and tunnel only through
// PackageStreamHost, so whatever holds an established stream (the stream
// container) plugs it in with a small adapter, and tests run two streams
// over an in-process link with a manual clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/stream/package/read_queue.h"
#include "tolm_yro/stream/package/write_queue.h"
#include "tolm_yro/types/increase_id.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::stream::package {

// What the stream needs of its container and of the container's UDP tunnel.
class PackageStreamHost {
 public:
  virtual ~PackageStreamHost() = default;
  // The container's text form; the stream's own names it.
  virtual std::string text() const = 0;
  virtual tolm_base::Endpoint local_endpoint() const = 0;
  virtual tolm_base::Endpoint remote_endpoint() const = 0;
  // Sends one package through the tunnel; a failed send is dropped (the
  // resend rules recover it).
  virtual void send_package(const protocol::SessionData& package) = 0;
  // The packages of one turn, in order: a tunnel that hands several
  // datagrams to the kernel at once takes them together. They are the
  // host's to move from (the stream keeps its own copies for resends).
  virtual void send_packages(std::span<protocol::SessionData> packages) {
    for (const auto& p : packages) send_package(p);
  }
  // False once the tunnel is no longer active: the stream then breaks.
  virtual bool tunnel_active() const = 0;
  // The stream broke (no acks, or its tunnel died).
  virtual void on_break(const tolm_base::HalvoError& error) = 0;
  // Both directions closed; the timer has ended.
  virtual void on_closed() = 0;
};

enum class StreamShutdown : uint8_t { Read, Write, Both };

class PackageStream : public std::enable_shared_from_this<PackageStream> {
 public:
  // A stream that ticks this long once nothing is queued, on air or to
  // acknowledge, until a write, close or package wakes it.
  static constexpr std::chrono::seconds kIdleTick{1};

  static std::shared_ptr<PackageStream> create(std::shared_ptr<PackageStreamHost> host,
                                               std::shared_ptr<types::Scheduler> scheduler,
                                               const stack::StreamConfig& config, types::IncreaseId local_session_id,
                                               types::IncreaseId remote_session_id);
  ~PackageStream();
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;

  // PackageStream{stream:<container>, remote_id:<id>}
  std::string to_string() const { return text_; }
  tolm_base::Endpoint local_endpoint() const { return host_->local_endpoint(); }
  tolm_base::Endpoint remote_endpoint() const { return host_->remote_endpoint(); }
  types::IncreaseId local_session_id() const { return local_id_; }
  types::IncreaseId remote_session_id() const { return remote_id_; }

  // Starts the timer (once); nothing runs before. The timer holds the
  // stream weakly: its holder keeps it alive.
  void start();

  QueuePoll<uint64_t> readable(const Waker& waker);
  // The bytes in order not yet read: a read of at most that many is ready.
  uint64_t buffered() const;
  QueuePoll<uint64_t> poll_read(const Waker& waker, std::span<uint8_t> buf);
  QueuePoll<uint64_t> poll_write(const Waker& waker, std::span<const uint8_t> bytes);
  QueuePoll<Unit> poll_flush(const Waker& waker);
  QueuePoll<Unit> poll_close(const Waker& waker);
  // Read: nothing; write or both: the fin is queued (once), not waited for.
  void shutdown(StreamShutdown how);

  // Every SessionData of the stream that arrives; never fails.
  tolm_base::HalvoResult<void> on_session_data(const protocol::SessionData& package);

  // Whether the timer still runs (for tests and the container's teardown).
  bool ticking() const;

  void send_packages_for_test(PackageList list) { send_packages(list); }

 private:
  PackageStream(std::shared_ptr<PackageStreamHost> host, std::shared_ptr<types::Scheduler> scheduler,
                const stack::StreamConfig& config, types::IncreaseId local_session_id,
                types::IncreaseId remote_session_id);

  void send_packages(PackageList& list);
  void tick(uint64_t generation);
  void schedule(std::chrono::nanoseconds delay);
  // The wait until the next busy tick: a tick after the last one was due,
  // so the time a turn takes and a late wake-up do not stretch the cadence
  // (a turn that came a whole tick late starts it anew).
  std::chrono::nanoseconds busy_delay();
  // A write, close or package: a stream that ticks slowly ticks now.
  void kick();
  void stop_ticking();
  void break_with(const tolm_base::HalvoError& error, Wakers& wake);

  std::shared_ptr<PackageStreamHost> host_;
  std::shared_ptr<types::Scheduler> scheduler_;
  stack::StreamConfig config_;
  std::string text_;
  types::IncreaseId local_id_;
  types::IncreaseId remote_id_;

  mutable std::mutex write_mu_;
  WriteQueue write_;
  mutable std::mutex read_mu_;
  ReadQueue read_;

  mutable std::mutex timer_mu_;
  bool started_ = false;
  bool stopped_ = false;
  bool slow_ = false;
  uint64_t generation_ = 0;
  uint64_t due_ = 0;  // when the scheduled tick is due
};

}  // namespace tolm_yro::stream::package
