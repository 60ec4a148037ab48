#include "tolm_yro/stream/tcp/tcp_stream.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::stream::tcp {

using tolm_base::HalvoErrorCode;

namespace {

constexpr auto kTarget = kTcpStreamTarget;
// Reads the receive loop makes in a row without waiting.
constexpr size_t kReadsAtOnce = 8;
// Records from this size on are left for the reader to decrypt.
constexpr size_t kSealedFrom = 4096;
// Buffers of read pieces kept for new ones.
constexpr size_t kSpares = 4;
// Writes of this size up to this many maximal records wait for the next
// write (from a size where the batch is handed to the socket's thread, so
// the write costs the caller no syscall of its own either way).
constexpr size_t kStagedFrom = 16 * 1024;
constexpr size_t kStagedRecords = 2;

IoError send_closing() { return IoError{IoErrorKind::BrokenPipe, "send queue closing"}; }

void wake_all(std::vector<Waker>& ws) {
  for (auto& w : ws)
    if (w) w();
  ws.clear();
}

void wake(Waker& w) {
  if (w) {
    Waker taken = std::move(w);
    w = nullptr;
    taken();
  }
}

uint32_t random_recording_start() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d(1, 2147483646u);
  return d(rd);
}

}  // namespace

TcpStreamSettings TcpStreamSettings::from(const stack::StreamConfig& c) {
  TcpStreamSettings s;
  s.max_record = c.tcp_max_record;
  s.min_record = c.tcp_min_record;
  s.recv_buffer = c.recv_buffer;
  s.send_buffer = c.send_buffer;
  s.read_timeout = c.timer_4;
  s.nagle = c.ack_delay;
  s.drain = c.factor;
  s.break_timeout = c.timer_7;
  return s;
}

// ---- creation -----------------------------------------------------------------------

TcpStream::TcpStream(std::shared_ptr<StreamEnds> ends, std::shared_ptr<RecordSocket> socket, AesKey key,
                     TcpStreamSettings settings, std::shared_ptr<types::Scheduler> scheduler)
    : ends_(std::move(ends)),
      socket_(std::move(socket)),
      key_(std::move(key)),
      settings_(settings),
      scheduler_(std::move(scheduler)),
      local_(socket_->local()),
      remote_(socket_->remote()),
      text_(fmt::format("TcpStream:{{local:{}, remote:{}}}", local_, remote_)),
      reader_(key_, settings_.max_record),
      record_buffer_(settings_.records() * record_room(settings_.max_record)),
      recording_ids_(random_recording_start()) {}

TcpStream::~TcpStream() = default;

HalvoResult<std::shared_ptr<TcpStream>> TcpStream::create(std::shared_ptr<StreamEnds> ends,
                                                          std::shared_ptr<RecordSocket> socket, AesKey key,
                                                          TcpStreamSettings settings,
                                                          std::shared_ptr<types::Scheduler> scheduler) {
  if (settings.max_record == 0 || settings.max_record > 65519)
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpStream::new/max_record error: {} not in 1..=65519", settings.max_record));
  if (settings.recv_buffer < settings.max_record)
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpStream::new/recv_buffer error: {} under max_record {}", settings.recv_buffer,
                                  settings.max_record));
  if (!socket || !scheduler) return HalvoError(HalvoErrorCode::InvalidParam, "TcpStream::new/socket error: none");
  std::shared_ptr<TcpStream> s(
      new TcpStream(std::move(ends), std::move(socket), std::move(key), settings, std::move(scheduler)));
  s->recv_next();
  return s;
}

// ---- receive loop ---------------------------------------------------------------------

void TcpStream::recv_next() {
  // Records already read come first; the socket is read only when none is
  // whole and a maximal record fits in the buffer. Bytes already there are
  // read at once, a few reads in a row: at speed most reads find some, and
  // a trip through the connection's thread and back costs more than the
  // read; the bound leaves that thread to its other work now and then.
  for (size_t reads_now = 0;; ++reads_now) {
    for (;;) {
      {
        std::lock_guard lock(read_mu_);
        if (read_state_ == TcpReadState::Closed) {
          TOLM_DEBUG(kTarget, "{} recv record loop break for recv queue closed", text_);
          return;
        }
        if (ring_free() < settings_.max_record) {
          TOLM_TRACE(kTarget, "{} recv buffer full waiting", text_);
          recv_waiting_ = true;
          return;
        }
      }
      auto rec = take_record();
      if (!rec.ok()) return recv_failed(rec.error());
      if (!*rec) break;
      if (!**rec) return;
    }
    if (reads_now == kReadsAtOnce) break;
    const auto got = socket_->read_now(reader_.writable());
    if (!got) break;
    auto rec = commit_record(*got);
    if (!rec.ok()) return recv_failed(rec.error());
    if (*rec && !**rec) return;
  }
  if (socket_->reads_anywhere()) {
    // Nobody waits for bytes: they stay in the socket (whose buffer holds
    // them as it would for a reader) and the next read takes them on its
    // own thread, instead of this loop waiting on the connection's thread
    // and then waking the reader, a trip through two wake-ups that each
    // cost more than the read here, and far more on a busy host.
    std::lock_guard lock(read_mu_);
    if (!pending_read_ && !readable_waiter_ && read_state_ != TcpReadState::Closed) {
      recv_parked_ = true;
      return;
    }
  }
  recv_some();
}

void TcpStream::recv_some() {
  if (reader_.at_boundary()) TOLM_TRACE(kTarget, "{} pre recv record", text_);
  auto self = shared_from_this();
  socket_->read_some(reader_.writable(), [self](HalvoResult<size_t> r) { self->on_recv(std::move(r)); });
}

bool TcpStream::take_parked() {
  if (!recv_parked_ || read_state_ == TcpReadState::Closed) return false;
  recv_parked_ = false;
  return true;
}

void TcpStream::on_recv(HalvoResult<size_t> r) {
  if (!r.ok()) return recv_failed(r.error());
  if (*r == 0) {
    if (reader_.has_length())
      return recv_failed(HalvoError(HalvoErrorCode::UnexpectedEof, "TcpStream::recv_record error: eof in a record"));
    (void)deliver(ConstBytes());
    return;
  }
  // The buffer had room for a maximal record when this read began, and only
  // reads have changed it since.
  auto rec = commit_record(*r);
  if (!rec.ok()) return recv_failed(rec.error());
  if (*rec && !**rec) return;
  recv_next();
}

HalvoResult<std::optional<bool>> TcpStream::commit_record(size_t n) {
  reader_.added(n);
  return take_record();
}

HalvoResult<std::optional<bool>> TcpStream::take_record() {
  HALVO_TRY(auto sealed, reader_.next_sealed());
  if (!sealed) return std::optional<bool>();
  const MutBytes cipher = *sealed;
  if (cipher.size() >= kSealedFrom) {
    HALVO_TRY(size_t decrypted, sealed_plain_len(key_, cipher));
    HALVO_TRY(size_t plain, bounded_plain(decrypted, settings_.max_record));
    return std::optional<bool>(deliver_sealed(cipher, plain));
  }
  HALVO_TRY(size_t decrypted, key_.inplace_decrypt(cipher, cipher.size()));
  HALVO_TRY(size_t plain, bounded_plain(decrypted, settings_.max_record));
  return std::optional<bool>(deliver(ConstBytes(cipher.data(), plain)));
}

bool TcpStream::deliver(ConstBytes plain) {
  if (plain.empty())
    TOLM_DEBUG(kTarget, "{} recv record bytes {}", text_, 0);
  else
    TOLM_TRACE(kTarget, "{} recv record bytes {}", text_, plain.size());
  Waker readable;
  Waker read;
  {
    std::lock_guard lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) {
      TOLM_DEBUG(kTarget, "{} recv record loop break recv queue closed", text_);
      return false;
    }
    if (!plain.empty()) {
      // Into the piece still gathering, else a new one with room for a
      // maximal record.
      if (pieces_.empty() || !pieces_.back().gathering ||
          pieces_.back().bytes.size() + plain.size() > settings_.max_record) {
        Piece p;
        if (!spare_.empty()) {
          p.bytes = std::move(spare_.back());
          spare_.pop_back();
          p.bytes.clear();
        }
        p.open = true;
        p.gathering = true;
        pieces_.push_back(std::move(p));
      }
      Piece& p = pieces_.back();
      p.bytes.insert(p.bytes.end(), plain.begin(), plain.end());
      p.plain += plain.size();
      buffered_ += plain.size();
    }
    readable = std::move(readable_waiter_);
    readable_waiter_ = nullptr;
    if (plain.empty()) read_state_ = TcpReadState::RemoteClosed;
    read = check_read_wake();
  }
  wake(readable);
  wake(read);
  if (plain.empty()) {
    TOLM_DEBUG(kTarget, "{} recv record loop break for remote closed", text_);
    return false;
  }
  return true;
}

bool TcpStream::deliver_sealed(ConstBytes cipher, size_t plain) {
  TOLM_TRACE(kTarget, "{} recv record bytes {}", text_, plain);
  if (plain == 0) {
    // An empty record closes whatever its size.
    return deliver(ConstBytes());
  }
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(read_mu_);
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The copy outside the lock: a reader may be taking pieces meanwhile.
  bytes.assign(cipher.begin(), cipher.end());
  Waker readable;
  Waker read;
  {
    std::lock_guard lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) {
      TOLM_DEBUG(kTarget, "{} recv record loop break recv queue closed", text_);
      return false;
    }
    Piece p;
    p.bytes = std::move(bytes);
    p.plain = plain;
    pieces_.push_back(std::move(p));
    buffered_ += plain;
    readable = std::move(readable_waiter_);
    readable_waiter_ = nullptr;
    read = check_read_wake();
  }
  wake(readable);
  wake(read);
  return true;
}

void TcpStream::drop_pieces() {
  if (reading_) {
    drop_after_read_ = true;
    return;
  }
  pieces_.clear();
  pieces_.shrink_to_fit();
  spare_.clear();
  spare_.shrink_to_fit();
  buffered_ = 0;
}

void TcpStream::recv_failed(const HalvoError& error) {
  TOLM_DEBUG(kTarget, "{} recv record loop break for err {}", text_, error.to_string());
  Waker readable;
  Waker read;
  {
    std::lock_guard lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) return;
    readable = std::move(readable_waiter_);
    readable_waiter_ = nullptr;
    if (pending_read_) read = std::move(pending_read_->waker);
    pending_read_.reset();
    drop_pieces();
    read_state_ = TcpReadState::Closed;
    read_error_ = IoError{IoErrorKind::BrokenPipe, error.to_string()};
  }
  wake(readable);
  wake(read);
}

Waker TcpStream::check_read_wake() {
  if (!pending_read_) return nullptr;
  const size_t b = buffered_;
  const char* why = nullptr;
  if (read_state_ == TcpReadState::RemoteClosed) {
    why = "remote closed";
  } else if (b >= pending_read_->len) {
    why = "enough buffer";
  } else if (now() - std::min(now(), pending_read_->start) >
             static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(settings_.read_timeout).count())) {
    why = "timeout";
    timed_out_ = true;
  } else if (static_cast<double>(b) > static_cast<double>(settings_.recv_buffer) * settings_.drain) {
    why = "drain";
  }
  if (why == nullptr) return nullptr;
  TOLM_DEBUG(kTarget, "{} wake read at {} {} bytes for {}", text_, pending_read_->start, pending_read_->len, why);
  Waker w = std::move(pending_read_->waker);
  pending_read_.reset();
  return w;
}

// ---- reading ----------------------------------------------------------------------------

Poll<size_t> TcpStream::poll_read(Waker waker, std::span<uint8_t> buf) {
  bool pull = false;
  {
    std::lock_guard lock(read_mu_);
    pull = !buf.empty() && !pending_read_ && take_parked();
  }
  // What the socket holds comes in first, read here.
  if (pull) recv_next();
  size_t want = 0;
  std::vector<Piece*> mine;
  {
    std::unique_lock lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) {
      if (read_error_) return Poll<size_t>::error(*read_error_);
      return Poll<size_t>::ready(0);
    }
    if (buf.empty()) return Poll<size_t>::ready(0);
    if (pending_read_) {
      TOLM_ERROR(kTarget, "{} pending read for former pending read", text_);
      return Poll<size_t>::pending();
    }
    const size_t b = buffered_;
    const char* why = nullptr;
    if (b >= buf.size())
      why = "buffer enough";
    else if (static_cast<double>(b) > static_cast<double>(settings_.recv_buffer) * settings_.drain)
      why = "buffer greater than drain";
    else if (read_state_ == TcpReadState::RemoteClosed)
      why = "remote closed";
    else if (timed_out_)
      why = "timeout";
    if (why == nullptr) {
      const uint64_t start = now();
      pending_read_ = PendingRead{std::move(waker), buf.size(), start};
      TOLM_DEBUG(kTarget, "{} pending read at {} for no enough buffer {} ", text_, start, b);
      std::weak_ptr<TcpStream> weak = weak_from_this();
      scheduler_->call_after(settings_.read_timeout, [weak, start] {
        if (auto s = weak.lock()) s->read_timeout(start);
      });
      // Someone waits now: a parked loop waits on the socket for them.
      if (take_parked()) {
        lock.unlock();
        recv_some();
      }
      return Poll<size_t>::pending();
    }
    TOLM_DEBUG(kTarget, "{} read {} bytes ready for {}", text_, buf.size(), why);
    timed_out_ = false;
    // The first pieces that hold what this read takes are its own until it
    // is done: the receive loop only adds behind them, and a close or a
    // failure meanwhile leaves them to this read.
    want = std::min(buf.size(), b);
    for (size_t covered = 0; covered < want;) {
      Piece& p = pieces_[mine.size()];
      p.gathering = false;
      mine.push_back(&p);
      covered += p.plain - p.taken;
    }
    reading_ = !mine.empty();
  }
  size_t n = 0;
  std::optional<HalvoError> failed;
  for (Piece* p : mine) {
    const size_t k = std::min(want - n, p->plain - p->taken);
    if (!p->open && k == p->plain) {
      // All of it goes to the caller: decrypted straight into its buffer.
      auto opened = open_record(key_, p->bytes, buf.subspan(n, k));
      if (!opened.ok()) {
        failed = opened.error();
        break;
      }
      p->taken = k;
      n += k;
      continue;
    }
    if (!p->open) {
      auto plain = key_.inplace_decrypt(MutBytes(p->bytes), p->bytes.size());
      if (!plain.ok() || *plain != p->plain) {
        failed = plain.ok() ? HalvoError(HalvoErrorCode::InvalidData, "TcpStream::recv_record error: record changed")
                            : plain.error();
        break;
      }
      p->open = true;
    }
    std::memcpy(buf.data() + n, p->bytes.data() + p->taken, k);
    p->taken += k;
    n += k;
  }
  bool resume = false;
  {
    std::lock_guard lock(read_mu_);
    reading_ = false;
    buffered_ -= std::min(buffered_, n);
    while (!pieces_.empty() && pieces_.front().taken == pieces_.front().plain) {
      if (spare_.size() < kSpares) spare_.push_back(std::move(pieces_.front().bytes));
      pieces_.pop_front();
    }
    if (drop_after_read_) {
      drop_after_read_ = false;
      drop_pieces();
    }
    if (recv_waiting_ && ring_free() >= settings_.max_record) {
      TOLM_TRACE(kTarget, "{} self read drain, wake recv record loop", text_);
      recv_waiting_ = false;
      // A socket read from anywhere waits for the next read to take what
      // it holds, as after any other stop with nobody waiting.
      if (socket_->reads_anywhere() && !readable_waiter_)
        recv_parked_ = true;
      else
        resume = true;
    }
    TOLM_DEBUG(kTarget, "{} poll read return {} bytes", text_, n);
    if (n == 0 && read_state_ == TcpReadState::RemoteClosed && buffered_ == 0) {
      TOLM_DEBUG(kTarget, "{} close recv queue for remote closed and no pending read", text_);
      drop_pieces();
      read_state_ = TcpReadState::Closed;
    }
  }
  if (failed) {
    recv_failed(*failed);
    return Poll<size_t>::error(IoError{IoErrorKind::BrokenPipe, failed->to_string()});
  }
  if (resume) {
    // On the socket's thread, not here: the reads go on there while this
    // thread decrypts and copies out what is buffered, instead of the
    // reader's thread doing all of it one after the other.
    TOLM_TRACE(kTarget, "{} recv record loop continue", text_);
    socket_->post([self = shared_from_this()] { self->recv_next(); });
  }
  return Poll<size_t>::ready(n);
}

void TcpStream::read_timeout(uint64_t start) {
  Waker w;
  {
    std::lock_guard lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) return;
    const char* outcome = nullptr;
    if (timed_out_)
      outcome = "has another timeout";
    else if (read_state_ == TcpReadState::RemoteClosed)
      outcome = "remote closed";
    else if (!pending_read_)
      outcome = "waiter has removed";
    else if (buffered_ == 0)
      outcome = "no data";
    else if (pending_read_->start != start)
      outcome = "waiter has changed";
    if (outcome != nullptr) {
      TOLM_TRACE(kTarget, "{} checking timeout of read at {} {}", text_, start, outcome);
      return;
    }
    TOLM_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", text_, start, pending_read_->len);
    timed_out_ = true;
    w = std::move(pending_read_->waker);
    pending_read_.reset();
  }
  wake(w);
}

Poll<size_t> TcpStream::readable(Waker waker) {
  std::unique_lock lock(read_mu_);
  if (read_state_ == TcpReadState::Closed) {
    if (read_error_) return Poll<size_t>::error(*read_error_);
    return Poll<size_t>::ready(0);
  }
  if (buffered_ > 0) return Poll<size_t>::ready(buffered_);
  if (read_state_ == TcpReadState::RemoteClosed) return Poll<size_t>::ready(0);
  readable_waiter_ = std::move(waker);
  if (take_parked()) {
    lock.unlock();
    recv_some();
  }
  return Poll<size_t>::pending();
}

void TcpStream::close_read() {
  Waker readable;
  Waker read;
  {
    std::lock_guard lock(read_mu_);
    if (read_state_ == TcpReadState::Closed) return;
    readable = std::move(readable_waiter_);
    readable_waiter_ = nullptr;
    if (pending_read_) read = std::move(pending_read_->waker);
    pending_read_.reset();
    drop_pieces();
    read_state_ = TcpReadState::Closed;
    read_error_ = IoError{IoErrorKind::BrokenPipe, "read closed"};
  }
  wake(readable);
  wake(read);
  socket_->shutdown_read();
}

TcpReadState TcpStream::read_state() const {
  std::lock_guard lock(read_mu_);
  return read_state_;
}

size_t TcpStream::buffered() const {
  std::lock_guard lock(read_mu_);
  return buffered_;
}

// ---- writing ------------------------------------------------------------------------------

HalvoResult<size_t> TcpStream::encode(size_t recorded, ConstBytes data) {
  TOLM_TRACE(kTarget, "{} encode_record {{data_len:{},exists_len:{}}}", text_, data.size(), recorded);
  return encode_records(key_, MutBytes(record_buffer_), recorded, data, settings_.max_record);
}

bool TcpStream::stages(size_t len) const {
  return len >= kStagedFrom && len <= kStagedRecords * settings_.max_record &&
         settings_.records() > kStagedRecords && len >= settings_.min_record;
}

HalvoResult<size_t> TcpStream::encode_staged(ConstBytes next) {
  TOLM_TRACE(kTarget, "{} encode_record {{data_len:{},staged_len:{}}}", text_, next.size(), staged_len_);
  return encode_records(key_, MutBytes(record_buffer_), 0, ConstBytes(staged_.data(), staged_len_),
                        settings_.max_record, next);
}

void TcpStream::send_staged(std::optional<uint64_t> id) {
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ != SendState::Staged || (id && *id != staged_id_)) return;
    TOLM_TRACE(kTarget, "{} send staged {} bytes, send state staged=>sending", text_, staged_len_);
    send_state_ = SendState::Sending;
  }
  auto n = encode_staged({});
  send_records(n.ok() ? *n : 0);
}

Poll<size_t> TcpStream::poll_write(Waker waker, std::span<const uint8_t> bytes) {
  const size_t len = bytes.size();
  size_t accepted = 0;
  std::optional<size_t> send;
  std::optional<uint32_t> nagle_id;
  std::optional<uint64_t> staged_id;
  // The staged bytes go out first: alone, or with this write's records.
  bool staged_alone = false;
  bool staged_with = false;
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ == SendState::Closed || closing_) return Poll<size_t>::error(send_closing());
    if (len == 0) return Poll<size_t>::ready(0);
    const size_t max = settings_.max_record;
    switch (send_state_) {
      case SendState::Idle:
        if (stages(len)) {
          // Kept as it came for the next write's records to go through the
          // cipher beside its own; the socket's thread sends it alone when
          // no write comes before it gets there.
          TOLM_DEBUG(kTarget, "{} write {} bytes staged, send state idle=>staged", text_, len);
          if (staged_.size() < kStagedRecords * max) staged_.resize(kStagedRecords * max);
          std::memcpy(staged_.data(), bytes.data(), len);
          staged_len_ = len;
          staged_id = ++staged_id_;
          send_state_ = SendState::Staged;
          accepted = len;
        } else if (len >= settings_.min_record) {
          TOLM_DEBUG(kTarget, "{} write {} bytes larger than min record, send state idle=>sending", text_, len);
          accepted = std::min(len, max * settings_.records());
          auto n = encode(0, bytes.first(accepted));
          if (!n.ok()) return Poll<size_t>::error(IoError{IoErrorKind::Other, n.error().to_string()});
          send_state_ = SendState::Sending;
          send = *n;
        } else {
          std::memcpy(record_buffer_.data() + kRecordHeaderLen, bytes.data(), len);
          recording_id_ = recording_ids_.fetch_add(1) + 1;
          recorded_ = len;
          send_state_ = SendState::Recording;
          TOLM_DEBUG(kTarget, "{} write {} bytes less than min record, send state idle=>recording(id={},len={})", text_,
                     len, recording_id_, len);
          nagle_id = recording_id_;
          accepted = len;
        }
        break;
      case SendState::Recording: {
        const size_t c = recorded_;
        if (c + len < settings_.min_record) {
          std::memcpy(record_buffer_.data() + kRecordHeaderLen + c, bytes.data(), len);
          recorded_ = c + len;
          TOLM_DEBUG(kTarget, "{} write {} bytes in recording(id={},len={})=>recording(id={},len={})", text_, len,
                     recording_id_, c, recording_id_, c + len);
          accepted = len;
          break;
        }
        TOLM_DEBUG(kTarget, "{} write {} bytes from recording(id={},len={}) to sending", text_, len, recording_id_, c);
        const size_t n = std::min(max - c, len);
        std::memcpy(record_buffer_.data() + kRecordHeaderLen + c, bytes.data(), n);
        const size_t further = std::min(len - n, (settings_.records() - 1) * max);
        auto encoded = encode(c + n, bytes.subspan(n, further));
        if (!encoded.ok()) return Poll<size_t>::error(IoError{IoErrorKind::Other, encoded.error().to_string()});
        recorded_ = 0;
        send_state_ = SendState::Sending;
        send = *encoded;
        accepted = n + further;
        break;
      }
      case SendState::Staged:
        send_state_ = SendState::Sending;
        if (len < settings_.min_record) {
          // Its records on their own, then this write as from idle.
          staged_alone = true;
          break;
        }
        TOLM_DEBUG(kTarget, "{} write {} bytes beside staged {}, send state staged=>sending", text_, len, staged_len_);
        accepted = std::min(len, max * (settings_.records() - (staged_len_ + max - 1) / max));
        staged_with = true;
        break;
      case SendState::Sending:
        TOLM_DEBUG(kTarget, "{} write {} bytes pending for sending", text_, len);
        if (!pending_write_)
          pending_write_ = std::move(waker);
        else
          TOLM_ERROR(kTarget, "{} pending write for former pending write", text_);
        return Poll<size_t>::pending();
      case SendState::Closed: return Poll<size_t>::error(send_closing());
    }
  }
  if (nagle_id) {
    std::weak_ptr<TcpStream> weak = weak_from_this();
    const uint32_t id = *nagle_id;
    scheduler_->call_after(settings_.nagle, [weak, id] {
      if (auto s = weak.lock()) s->nagle(id);
    });
  }
  if (staged_id) {
    // Held strongly, as a batch on its way holds the stream: written bytes
    // go out even when the stream is let go meanwhile.
    socket_->post([self = shared_from_this(), id = *staged_id] { self->send_staged(id); });
  }
  if (staged_alone || staged_with) {
    // This thread moved the state from Staged to Sending: the staged bytes
    // and the record buffer are its own until the batch is sent.
    auto n = encode_staged(staged_with ? bytes.first(accepted) : ConstBytes());
    send_records(n.ok() ? *n : 0);
    if (staged_alone) return poll_write(std::move(waker), bytes);
    if (!n.ok()) return Poll<size_t>::error(IoError{IoErrorKind::Other, n.error().to_string()});
  }
  if (send) send_records(*send);
  return Poll<size_t>::ready(accepted);
}

void TcpStream::nagle(uint32_t id) {
  size_t n = 0;
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ != SendState::Recording || recording_id_ != id) return;
    TOLM_TRACE(kTarget, "{} send recording(id={},len={})=>sending for nagle", text_, id, recorded_);
    auto encoded = encode(recorded_, {});
    recorded_ = 0;
    send_state_ = SendState::Sending;
    n = encoded.ok() ? *encoded : 0;
  }
  send_records(n);
}

void TcpStream::send_records(size_t n) {
  TOLM_TRACE(kTarget, "{} pre send {} bytes", text_, n);
  uint64_t batch = 0;
  {
    std::lock_guard lock(send_mu_);
    batch = ++batches_;
    in_flight_ = batch;
    in_flight_start_ = now();
  }
  // A batch the socket takes whole is done here: the writer goes on at once
  // instead of waiting for the connection's thread to write it and the
  // wake-up back. Into the kernel from this thread first, whatever its
  // size: a buffer the connection's thread has read is slow to encode into
  // again (its cache lines sit with that thread's core), which cost the
  // cipher more than the copy into the kernel costs here, and the hop's
  // wake-ups cost far more on a busy host. A large batch the socket takes
  // nothing of is handed over with its buffer (the stream encodes the next
  // into the one given back). Only what is left goes on its way.
  const size_t taken = socket_->write_now(ConstBytes(record_buffer_.data(), n));
  if (taken >= n) return on_sent(batch, n, tolm_base::halvo_ok());
  if (taken == 0 && socket_->hand_over(record_buffer_, n)) return on_sent(batch, n, tolm_base::halvo_ok());
  bool arm = false;
  {
    std::lock_guard lock(send_mu_);
    arm = !watchdog_armed_;
    watchdog_armed_ = true;
  }
  if (arm) arm_watchdog(settings_.break_timeout);
  auto self = shared_from_this();
  // Refused only for the batches the socket holds: handed over as soon as
  // one of them is out, and the writer woken then, instead of this batch
  // going out behind them all and the writer encoding its next while the
  // socket has nothing left to write.
  if (taken == 0 && socket_->when_room(n, [self, batch, n] { self->send_with_room(batch, n); })) return;
  socket_->write_all(ConstBytes(record_buffer_.data() + taken, n - taken),
                     [self, batch, n](HalvoResult<void> r) { self->on_sent(batch, n, std::move(r)); });
}

void TcpStream::send_with_room(uint64_t batch, size_t n) {
  {
    std::lock_guard lock(send_mu_);
    // Broken by the break timeout meanwhile.
    if (in_flight_ != batch) return;
  }
  if (socket_->hand_over(record_buffer_, n)) return on_sent(batch, n, tolm_base::halvo_ok());
  // The socket failed: the write meets the failure.
  auto self = shared_from_this();
  socket_->write_all(ConstBytes(record_buffer_.data(), n),
                     [self, batch, n](HalvoResult<void> r) { self->on_sent(batch, n, std::move(r)); });
}

void TcpStream::arm_watchdog(types::Scheduler::Duration after) {
  std::weak_ptr<TcpStream> weak = weak_from_this();
  scheduler_->call_after(after, [weak] {
    if (auto s = weak.lock()) s->check_stuck();
  });
}

void TcpStream::check_stuck() {
  // One timer watches whichever batch is on its way, instead of one per
  // batch: a busy stream sends thousands a second, and each timer would sit
  // in the scheduler for the whole break timeout.
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(settings_.break_timeout);
  uint64_t batch = 0;
  types::Scheduler::Duration rest{};
  {
    std::lock_guard lock(send_mu_);
    if (in_flight_ == 0) {
      watchdog_armed_ = false;
      return;
    }
    const uint64_t t = now();
    const uint64_t waited = t - std::min(t, in_flight_start_);
    if (waited < static_cast<uint64_t>(limit.count())) {
      rest = std::chrono::microseconds(static_cast<uint64_t>(limit.count()) - waited);
    } else {
      batch = in_flight_;
      watchdog_armed_ = false;
    }
  }
  if (batch == 0) return arm_watchdog(rest);
  // The peer stopped reading: the write may never end, so the stream
  // breaks instead of holding its writers forever. The write is still
  // under way (the peer may yet take its bytes before the abort lands), so
  // its buffer is kept.
  on_sent(batch, 0, HalvoError(HalvoErrorCode::Timeout, "TcpStream::send_records error: socket took no batch in break timeout"),
          true);
  socket_->abort();
}

void TcpStream::on_sent(uint64_t batch, size_t n, HalvoResult<void> r, bool writing) {
  {
    std::lock_guard lock(send_mu_);
    if (in_flight_ != batch) return;
    in_flight_ = 0;
  }
  Waker writer;
  std::vector<Waker> flushers;
  std::vector<Waker> closers;
  if (r.ok()) {
    TOLM_TRACE(kTarget, "{} sent {} bytes", text_, n);
    bool shut = false;
    {
      std::lock_guard lock(send_mu_);
      writer = std::move(pending_write_);
      pending_write_ = nullptr;
      flushers.swap(flush_waiters_);
      if (!closing_) {
        TOLM_TRACE(kTarget, "{} sending=>idle", text_);
        send_state_ = SendState::Idle;
      } else {
        shut = true;
        send_state_ = SendState::Closed;
        record_buffer_.clear();
        record_buffer_.shrink_to_fit();
        staged_.clear();
        staged_.shrink_to_fit();
        closers.swap(close_waiters_);
      }
    }
    if (shut) socket_->shutdown_write();
    wake(writer);
    wake_all(flushers);
    wake_all(closers);
    return;
  }
  TOLM_ERROR(kTarget, "{} sent failed for {}", text_, r.error().to_string());
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ != SendState::Closed) {
      writer = std::move(pending_write_);
      pending_write_ = nullptr;
      flushers.swap(flush_waiters_);
      closers.swap(close_waiters_);
      if (!writing) {
        record_buffer_.clear();
        record_buffer_.shrink_to_fit();
      }
      send_state_ = SendState::Closed;
    }
  }
  wake(writer);
  wake_all(flushers);
  wake_all(closers);
  (void)close_write(nullptr);
  close_read();
  if (auto e = ends_.lock()) e->on_break(r.error());
}

Poll<Done> TcpStream::close_write(Waker waker) {
  Waker writer;
  std::vector<Waker> flushers;
  std::optional<size_t> send;
  bool staged = false;
  bool shut = false;
  bool pending = false;
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ == SendState::Closed) {
      shut = true;
    } else if (!closing_) {
      writer = std::move(pending_write_);
      pending_write_ = nullptr;
      flushers.swap(flush_waiters_);
      closing_ = true;
      if (send_state_ == SendState::Idle) {
        shut = true;
      } else if (send_state_ == SendState::Recording) {
        if (waker) close_waiters_.push_back(std::move(waker));
        auto encoded = encode(recorded_, {});
        recorded_ = 0;
        send_state_ = SendState::Sending;
        send = encoded.ok() ? *encoded : 0;
        pending = true;
      } else if (send_state_ == SendState::Staged) {
        if (waker) close_waiters_.push_back(std::move(waker));
        send_state_ = SendState::Sending;
        staged = true;
        pending = true;
      } else {
        if (waker) close_waiters_.push_back(std::move(waker));
        pending = true;
      }
    } else if (send_state_ == SendState::Idle) {
      // Closed while idle: the write half is already shut, nothing will
      // come to wake a waiter.
      shut = false;
    } else {
      if (waker) close_waiters_.push_back(std::move(waker));
      pending = true;
    }
  }
  wake(writer);
  wake_all(flushers);
  if (shut) socket_->shutdown_write();
  if (staged) {
    auto encoded = encode_staged({});
    send = encoded.ok() ? *encoded : 0;
  }
  if (send) {
    send_records(*send);
    // Taken at once: the close is done already.
    std::lock_guard lock(send_mu_);
    if (send_state_ == SendState::Closed) pending = false;
  }
  return pending ? Poll<Done>::pending() : Poll<Done>::ready(Done{});
}

Poll<Done> TcpStream::poll_flush(Waker waker) {
  {
    std::lock_guard lock(send_mu_);
    if (send_state_ == SendState::Closed || closing_) return Poll<Done>::error(send_closing());
    if (send_state_ == SendState::Idle) return Poll<Done>::ready(Done{});
    flush_waiters_.push_back(std::move(waker));
    if (send_state_ != SendState::Staged) return Poll<Done>::pending();
  }
  // Nothing to wait for: the staged bytes go now.
  send_staged();
  return Poll<Done>::pending();
}

Poll<Done> TcpStream::shutdown(Shutdown how, const StreamContainerRef& container) {
  switch (how) {
    case Shutdown::Read: close_read(); break;
    case Shutdown::Write: (void)close_write(nullptr); break;
    case Shutdown::Both: {
      (void)close_write(nullptr);
      close_read();
      (void)container;
      if (auto e = ends_.lock()) e->on_closed();
      break;
    }
  }
  return Poll<Done>::ready(Done{});
}

}  // namespace tolm_yro::stream::tcp
