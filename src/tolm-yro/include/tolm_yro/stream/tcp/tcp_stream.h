#pragma once
// TcpStream: an established stream carried by a TCP connection of its own,
// cut into the encrypted records of record.h. The read side is a receive
// loop that keeps records in a buffer of recv_buffer plaintext bytes (it
// stops reading the socket while less than one maximal record fits, so TCP
// flow control pushes back; large records are decrypted by the read that
// takes them) and at most one pending read, completed early when half the
// buffer is full or after the read timeout. Over a socket that may be read
// from any thread, the loop waits on the socket only while a read or a
// readable() waits; otherwise bytes stay in the socket until the next
// read, which runs the loop on its own thread first. The write side gathers
// writes shorter than min_record into one record (sent after the nagle
// wait), encrypts longer ones straight into the record buffer, and keeps at
// most one batch on its way to the socket. A bulk write of a record or two
// is kept as it came until the next write, whose records then go through
// the cipher beside its own (the socket's thread sends it when no write
// comes first): a record's chain of blocks leaves the cipher mostly idle,
// several side by side fill it.
//
// Plain C++: the connection is a RecordSocket (the Asio one is made by
// make_connection_socket in tcp_socket.h), timers come from the transport's
// Scheduler. Locks (read, send) are held for one decision or copy, never
// while the socket is called or a waker runs.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/aes_key.h"
#include "tolm_yro/stack/yro_stack_config.h"
#include "tolm_yro/stream/provider.h"
#include "tolm_yro/stream/tcp/record.h"
#include "tolm_yro/types/scheduler.h"
#include "tolm_yro/types/uninit_bytes.h"

namespace tolm_yro::stream::tcp {

inline constexpr std::string_view kTcpStreamTarget = "tolm_yro::stream::tcp";

// A connected socket as the stream uses it. Completions run once, on any
// thread, never inside the call that started them; the buffers stay valid
// until then (the stream owns them).
class RecordSocket {
 public:
  virtual ~RecordSocket() = default;
  virtual Endpoint local() const = 0;
  virtual Endpoint remote() const = 0;
  // Some bytes into `buf`; 0 at the end of the connection.
  virtual void read_some(MutBytes buf, std::function<void(HalvoResult<size_t>)> done) = 0;
  virtual void write_all(ConstBytes bytes, std::function<void(HalvoResult<void>)> done) = 0;
  // The same without a trip to the socket's own thread, for bytes that can
  // go at once, on the calling thread and never waiting. write_now: how
  // much of `bytes` the socket took (0: none, or a failure write_all will
  // meet); never while a write is under way. read_now: what read_some
  // would give when bytes are there now, nothing otherwise (read_some then
  // tells the end or an error); never while a read is under way. A socket
  // that cannot says 0 and nothing.
  virtual size_t write_now(ConstBytes) { return 0; }
  virtual std::optional<size_t> read_now(MutBytes) { return std::nullopt; }
  // Takes the first `n` bytes of `buffer` to write on the socket's own
  // thread, behind what it took before, and gives back in `buffer` another
  // of the same size (its bytes unspecified): the caller goes on without
  // copying or waiting. False, with `buffer` untouched, when it will not;
  // never while a write is under way. A failure of that write comes to the
  // next write, as with bytes the kernel's buffer took.
  virtual bool hand_over(types::UninitBytes& /*buffer*/, size_t /*n*/) { return false; }
  // For a batch of `n` bytes that hand_over refused only because as many
  // batches as it holds are out: runs `room` on the socket's own thread
  // once one of them is written (or the writes failed), when hand_over may
  // be asked again, so the caller encodes its next batch while the others
  // go out instead of after them. False, and `room` never runs, when there
  // is room already, the writes failed, or hand_over would not take such a
  // batch anyway. One at a time.
  virtual bool when_room(size_t /*n*/, std::function<void()> /*room*/) { return false; }
  // Whether read_now may run on any thread, so the stream may leave bytes
  // in the socket while nobody waits for them and have the next read take
  // them on its own thread; read_some is then asked for only while a
  // reader waits. A socket that says no is always read through read_some
  // once read_now found nothing.
  virtual bool reads_anywhere() const { return false; }
  // Runs `task` on the socket's own thread, never inside this call.
  virtual void post(std::function<void()> task) = 0;
  // Errors are ignored.
  virtual void shutdown_read() = 0;
  virtual void shutdown_write() = 0;
  // Both halves at once, failing a write under way: the peer stopped
  // reading.
  virtual void abort() {
    shutdown_read();
    shutdown_write();
  }
};

// Who hears of the end of the stream (the container).
class StreamEnds {
 public:
  virtual ~StreamEnds() = default;
  virtual void on_break(const HalvoError& error) = 0;
  virtual void on_closed() = 0;
};

// The stream group's values a TCP stream reads.
struct TcpStreamSettings {
  size_t max_record = 32768;
  size_t min_record = 1024;
  size_t recv_buffer = 262144;
  size_t send_buffer = 262144;
  types::Scheduler::Duration read_timeout = std::chrono::milliseconds(200);
  types::Scheduler::Duration nagle{0};
  double drain = 0.5;
  // A batch the socket has not taken after this long breaks the stream.
  types::Scheduler::Duration break_timeout = std::chrono::seconds(60);

  static TcpStreamSettings from(const stack::StreamConfig& config);
  // The records one batch holds: send_buffer / max_record + 1.
  size_t records() const { return send_buffer / max_record + 1; }
};

enum class TcpReadState : uint8_t { Open, RemoteClosed, Closed };

class TcpStream final : public StreamProvider, public std::enable_shared_from_this<TcpStream> {
 public:
  // Starts the receive loop at once. `ends` (held weakly) may be null;
  // max_record must not be 0.
  [[nodiscard]] static HalvoResult<std::shared_ptr<TcpStream>> create(std::shared_ptr<StreamEnds> ends,
                                                                      std::shared_ptr<RecordSocket> socket,
                                                                      AesKey key, TcpStreamSettings settings,
                                                                      std::shared_ptr<types::Scheduler> scheduler);
  ~TcpStream() override;

  // ---- StreamProvider ----
  // "TcpStream:{local:<ep>, remote:<ep>}"
  std::string to_string() const override { return text_; }
  Endpoint local_endpoint() const override { return local_; }
  Endpoint remote_endpoint() const override { return remote_; }
  void start(const StreamContainerRef&) override {}
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override { return nullptr; }
  std::shared_ptr<StreamProvider> clone_as_provider() override { return shared_from_this(); }
  // Both: the write side, then the read side, then the container's
  // on_closed (the given one, else the stream's ends).
  Poll<Done> shutdown(Shutdown how, const StreamContainerRef& container) override;
  Poll<size_t> readable(Waker waker) override;
  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) override;
  Poll<size_t> poll_write(Waker waker, std::span<const uint8_t> bytes) override;
  Poll<Done> poll_flush(Waker waker) override;
  Poll<Done> poll_close(Waker waker) override { return close_write(std::move(waker)); }
  // The ring's bytes: a read of at most that many is ready.
  size_t buffered() const override;

  void close_read();
  Poll<Done> close_write(Waker waker);

  // ---- for tests ----
  TcpReadState read_state() const;

 private:
  TcpStream(std::shared_ptr<StreamEnds> ends, std::shared_ptr<RecordSocket> socket, AesKey key,
            TcpStreamSettings settings, std::shared_ptr<types::Scheduler> scheduler);

  // Received bytes not read yet, in order. A large record stays as it came
  // and is decrypted by the read that takes it, on the reader's thread,
  // while the receive loop goes on with the socket; small records are
  // decrypted on arrival and gathered into one piece.
  struct Piece {
    std::vector<uint8_t> bytes;  // the ciphertext until `open`, then the plaintext
    size_t plain = 0;            // the plaintext length
    size_t taken = 0;            // bytes read so far
    bool open = false;
    // Small records may still be added (the receive loop's until a read
    // takes the piece).
    bool gathering = false;
  };
  struct PendingRead {
    Waker waker;
    size_t len = 0;
    uint64_t start = 0;
  };
  // Staged: a write's bytes wait in `staged_` for the next write's records.
  enum class SendState : uint8_t { Idle, Recording, Staged, Sending, Closed };

  uint64_t now() const { return scheduler_->now(); }
  // The receive loop.
  void recv_next();
  // With `read_mu_` held: takes the parked receive loop to run it, when it
  // is parked and the stream still reads.
  bool take_parked();
  // The receive loop's read from the socket's thread, by its owner.
  void recv_some();
  void on_recv(HalvoResult<size_t> r);
  // The next whole record into the buffer (decrypted when small): nothing
  // while more bytes are needed, else whether the loop goes on.
  HalvoResult<std::optional<bool>> take_record();
  HalvoResult<std::optional<bool>> commit_record(size_t n);
  // Into the buffer, waking the readers; false once the loop is to end
  // (closed, or the remote's close).
  bool deliver(ConstBytes plain);
  bool deliver_sealed(ConstBytes cipher, size_t plain);
  // With `read_mu_` held: lets go of every piece, or has the read that
  // holds some do it when done.
  void drop_pieces();
  size_t ring_free() const { return buffered_ < settings_.recv_buffer ? settings_.recv_buffer - buffered_ : 0; }
  void recv_failed(const HalvoError& error);
  // With `read_mu_` held: the waker of the pending read when it is due.
  Waker check_read_wake();
  void read_timeout(uint64_t start);
  // The write side.
  void nagle(uint32_t id);
  void send_records(size_t n);
  // `writing`: the write may still read the record buffer, which then
  // stays until the stream goes.
  void on_sent(uint64_t batch, size_t n, HalvoResult<void> r, bool writing = false);
  // The socket has room for the batch that waited for it.
  void send_with_room(uint64_t batch, size_t n);
  // With `send_mu_` held: whether a write of `len` from idle is staged.
  bool stages(size_t len) const;
  // The staged bytes' records, then `next`'s, into the record buffer; by
  // whoever moved the state from Staged to Sending, outside the lock.
  HalvoResult<size_t> encode_staged(ConstBytes next);
  // The staged bytes alone on their way, when still staged (as `id`).
  void send_staged(std::optional<uint64_t> id = std::nullopt);
  void arm_watchdog(types::Scheduler::Duration after);
  void check_stuck();
  HalvoResult<size_t> encode(size_t recorded, ConstBytes data);

  // Weak: the container holds the stream.
  std::weak_ptr<StreamEnds> ends_;
  std::shared_ptr<RecordSocket> socket_;
  AesKey key_;
  TcpStreamSettings settings_;
  std::shared_ptr<types::Scheduler> scheduler_;
  Endpoint local_;
  Endpoint remote_;
  std::string text_;

  // Read side. The reader belongs to the receive loop (one read at a time).
  RecordReader reader_;
  mutable std::mutex read_mu_;
  TcpReadState read_state_ = TcpReadState::Open;
  std::optional<IoError> read_error_;
  std::deque<Piece> pieces_;
  // Plaintext bytes in `pieces_` not read yet.
  size_t buffered_ = 0;
  // Buffers of pieces read, for the next ones.
  std::vector<std::vector<uint8_t>> spare_;
  // A read works on the first pieces outside the lock; a close or failure
  // meanwhile leaves them to it.
  bool reading_ = false;
  bool drop_after_read_ = false;
  Waker readable_waiter_;
  std::optional<PendingRead> pending_read_;
  bool timed_out_ = false;
  // The receive loop waits for ring space.
  bool recv_waiting_ = false;
  // The receive loop stopped with nothing asked of the socket (a socket
  // read from anywhere, nobody waiting): whoever clears this under the
  // lock runs it next.
  bool recv_parked_ = false;

  // Write side.
  std::mutex send_mu_;
  SendState send_state_ = SendState::Idle;
  uint32_t recording_id_ = 0;
  size_t recorded_ = 0;
  bool closing_ = false;
  Waker pending_write_;
  std::vector<Waker> flush_waiters_;
  std::vector<Waker> close_waiters_;
  types::UninitBytes record_buffer_;
  types::UninitBytes staged_;
  size_t staged_len_ = 0;
  uint64_t staged_id_ = 0;
  std::atomic<uint32_t> recording_ids_;
  // The batch on its way to the socket (0: none).
  uint64_t batches_ = 0;
  uint64_t in_flight_ = 0;
  uint64_t in_flight_start_ = 0;
  // A timer is due to look at the batch on its way.
  bool watchdog_armed_ = false;
};

}  // namespace tolm_yro::stream::tcp
