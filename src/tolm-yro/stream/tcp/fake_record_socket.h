#pragma once
// A connection the test drives for a TCP stream: reads wait for what the
// test feeds (or its end, or a reset), writes are kept, and completions run
// on the manual scheduler, never inside the call that started them.

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "tolm_yro/stream/tcp/tcp_stream.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::stream::tcp::test {

class FakeSocket final : public RecordSocket {
 public:
  explicit FakeSocket(types::ManualScheduler& s) : sched_(s) {}
  Endpoint local() const override { return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, tolm_base::SocketAddr::v4({127, 0, 0, 1}, 1000)); }
  Endpoint remote() const override { return Endpoint::from_protocol_addr(tolm_base::Protocol::Tcp, tolm_base::SocketAddr::v4({127, 0, 0, 1}, 2000)); }
  void read_some(MutBytes buf, std::function<void(HalvoResult<size_t>)> done) override {
    read_buf_ = buf;
    read_done_ = std::move(done);
    ++reads;
    ready_run_ = 0;
    pump();
  }
  void write_all(ConstBytes bytes, std::function<void(HalvoResult<void>)> done) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    ++writes;
    if (hold_writes) {
      held_ = std::move(done);
      held_bytes_ = bytes;
      return;
    }
    sched_.post([done = std::move(done), err = write_error]() {
      if (err) done(*err);
      else done(tolm_base::halvo_ok());
    });
  }
  // Up to take_now bytes at once, as a socket buffer with that much room.
  size_t write_now(ConstBytes bytes) override {
    const size_t n = std::min(take_now, bytes.size());
    written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    take_now -= n;
    if (n > 0) ++writes_now;
    return n;
  }
  // With ready_reads, what was fed and not read yet.
  std::optional<size_t> read_now(MutBytes buf) override {
    ++read_nows;
    if (!ready_reads || read_error_ || incoming_.empty() || buf.empty()) return std::nullopt;
    longest_ready_run = std::max(longest_ready_run, ++ready_run_);
    const size_t n = std::min(buf.size(), incoming_.size());
    for (size_t i = 0; i < n; ++i) {
      buf[i] = incoming_.front();
      incoming_.pop_front();
    }
    return n;
  }
  bool reads_anywhere() const override { return anywhere; }
  void post(std::function<void()> task) override {
    ++posts;
    sched_.post(std::move(task));
  }
  // As the kernel does, a waiting read then ends as at the end of the
  // connection.
  void shutdown_read() override {
    ++read_shutdowns;
    end();
  }
  // A held write then fails, as a write into a shut socket does.
  void shutdown_write() override {
    ++write_shutdowns;
    fail_write(HalvoError(tolm_base::HalvoErrorCode::ConnectionAborted, "write half shut"));
  }

  void feed(const std::vector<uint8_t>& b) {
    incoming_.insert(incoming_.end(), b.begin(), b.end());
    pump();
  }
  void end() {
    eof_ = true;
    pump();
  }
  // The connection is reset: the waiting read and every later one fail.
  void fail_reads(HalvoError e) {
    read_error_ = std::move(e);
    pump();
  }
  void release_write() {
    auto d = std::move(held_);
    held_ = nullptr;
    if (!d) return;
    look_at_held_bytes();
    d(tolm_base::halvo_ok());
  }
  // The held batch never reaches the peer.
  void fail_write(HalvoError e) {
    auto d = std::move(held_);
    held_ = nullptr;
    if (!d) return;
    look_at_held_bytes();
    sched_.post([d = std::move(d), e = std::move(e)]() { d(e); });
  }
  bool read_waiting() const { return static_cast<bool>(read_done_); }

  std::vector<uint8_t> written;
  bool hold_writes = false;
  size_t take_now = 0;
  bool ready_reads = false;
  // read_now from any thread: the stream may leave bytes here while nobody
  // waits for them.
  bool anywhere = false;
  int posts = 0;
  int writes_now = 0;
  int read_nows = 0;
  // The most read_now calls that found bytes with no read_some between.
  int longest_ready_run = 0;
  std::optional<HalvoError> write_error;
  int reads = 0;
  int writes = 0;
  int read_shutdowns = 0;
  int write_shutdowns = 0;

 private:
  void pump() {
    if (read_done_ && read_error_) {
      auto done = std::move(read_done_);
      read_done_ = nullptr;
      sched_.post([done = std::move(done), e = *read_error_]() { done(e); });
      return;
    }
    if (!read_done_ || (incoming_.empty() && !eof_)) return;
    const size_t n = std::min(read_buf_.size(), incoming_.size());
    for (size_t i = 0; i < n; ++i) {
      read_buf_[i] = incoming_.front();
      incoming_.pop_front();
    }
    auto done = std::move(read_done_);
    read_done_ = nullptr;
    sched_.post([done = std::move(done), n]() { done(n); });
  }

  // A write under way reads its bytes until it ends, as a socket that
  // takes them bit by bit does.
  void look_at_held_bytes() {
    for (uint8_t b : held_bytes_) held_sum_ += b;
    held_bytes_ = {};
  }

  types::ManualScheduler& sched_;
  ConstBytes held_bytes_;
  uint64_t held_sum_ = 0;
  int ready_run_ = 0;
  std::deque<uint8_t> incoming_;
  bool eof_ = false;
  std::optional<HalvoError> read_error_;
  MutBytes read_buf_;
  std::function<void(HalvoResult<size_t>)> read_done_;
  std::function<void(HalvoResult<void>)> held_;
};

}  // namespace tolm_yro::stream::tcp::test
