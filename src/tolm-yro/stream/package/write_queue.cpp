#include "tolm_yro/stream/package/write_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::stream::package {

using protocol::SessionData;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

constexpr std::string_view kTarget = "tolm_yro::stream::package::write_queue";

SessionData block_package(const Block& b, uint64_t now) {
  SessionData p;
  p.stream_pos = b.start;
  p.send_time = now;
  p.payload = protocol::TailedOwnedData(b.data);
  p.flags = b.fin ? (kDataFlag | SessionData::kFin) : kDataFlag;
  return p;
}

}  // namespace

std::string Block::to_string() const {
  std::string state = on_air ? fmt::format("OnAir({})", *on_air) : std::string("Wait");
  return fmt::format("Block [{}..{}) state {} fin {}", start, end(), state, fin);
}

// ---- SendQueue ---------------------------------------------------------------------

SendQueue::SendQueue(std::string text, uint64_t capacity) : text_(std::move(text)), capacity_(capacity) {}

uint64_t SendQueue::free_space() const {
  uint64_t used = queued();
  return used >= capacity_ ? 0 : capacity_ - used;
}

bool SendQueue::has_on_air() const {
  return std::any_of(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.on_air.has_value(); });
}

void SendQueue::push_block(std::vector<uint8_t> data, bool fin) {
  Block b;
  b.start = end();
  b.data = std::move(data);
  b.fin = fin;
  TOLM_TRACE(kTarget, "{} append send queue {}", text_, b.to_string());
  blocks_.push_back(std::move(b));
}

uint64_t SendQueue::append(std::span<const uint8_t> bytes, uint64_t now) {
  uint64_t room = free_space();
  if (room == 0) return 0;
  uint64_t n = std::min<uint64_t>(bytes.size(), room);
  auto rest = bytes.first(n);
  if (!nagle_) {
    if (n < kSegment) {
      nagle_ = Nagle{{rest.begin(), rest.end()}, now};
      nagle_->data.reserve(kSegment);
      TOLM_TRACE(kTarget, "{} enter nagle {}", text_, n);
      return n;
    }
  } else {
    size_t take = std::min<size_t>(rest.size(), kSegment - nagle_->data.size());
    auto head = rest.first(take);
    nagle_->data.insert(nagle_->data.end(), head.begin(), head.end());
    rest = rest.subspan(take);
    if (nagle_->data.size() < kSegment) {
      TOLM_TRACE(kTarget, "{} append send nagle to {}", text_, nagle_->data.size());
      return n;
    }
    TOLM_TRACE(kTarget, "{} exit send nagle ", text_);
    auto full = std::move(nagle_->data);
    nagle_.reset();
    push_block(std::move(full), false);
  }
  while (rest.size() >= kSegment) {
    push_block({rest.begin(), rest.begin() + kSegment}, false);
    rest = rest.subspan(kSegment);
  }
  if (!rest.empty()) {
    nagle_ = Nagle{{rest.begin(), rest.end()}, now};
    nagle_->data.reserve(kSegment);
  }
  return n;
}

bool SendQueue::exit_nagle_on_timeout(uint64_t now, Duration nagle) {
  if (!nagle_ || now <= nagle_->since || now - nagle_->since <= cc::micros_of(nagle)) return false;
  return exit_nagle();
}

bool SendQueue::exit_nagle() {
  if (!nagle_) return false;
  TOLM_TRACE(kTarget, "{} exit send nagle {}", text_, nagle_->data.size());
  auto data = std::move(nagle_->data);
  nagle_.reset();
  push_block(std::move(data), false);
  return true;
}

void SendQueue::close() {
  if (fin_queued()) return;
  if (!nagle_) {
    push_block({}, true);
    return;
  }
  TOLM_TRACE(kTarget, "{} exit send nagle for close {}", text_, nagle_->data.size());
  auto data = std::move(nagle_->data);
  nagle_.reset();
  push_block(std::move(data), true);
}

size_t SendQueue::check_wnd(uint64_t now, uint64_t rto_us, uint64_t window, PackageList& list, bool verbose) {
  TOLM_TRACE(kTarget, "{} check wnd now:{} timeout:{}, wnd:{}", text_, now, rto_us, window);
  uint64_t flight = 0;
  bool over = false;
  size_t resent = 0;
  bool head = true;
  for (auto& b : blocks_) {
    uint64_t len = b.data.size();
    const bool first = std::exchange(head, false);
    if (!over) {
      if (!b.on_air) {
        if (cc::sat_add(flight, len) > window) {
          TOLM_TRACE(kTarget, "{} exits explore block for wait block beyond wnd {}", text_, b.to_string());
          break;
        }
        b.on_air = now;
        list.push_back(block_package(b, now));
        flight += len;
        if (verbose) TOLM_TRACE(kTarget, "{} will send {}", text_, b.to_string());
      } else if (cc::sat_add(flight, len) > window) {
        b.on_air.reset();
        over = true;
        if (verbose) TOLM_TRACE(kTarget, "{} change block on air to wait for beyond wnd ", text_);
      } else {
        flight += len;
        // Only the first block is resent at the rto: the cumulative ack
        // stops at it, and says nothing of the blocks behind it, which the
        // peer most likely holds. Each of those that is missing shows once
        // the ack reaches it (WriteQueue::on_new_first).
        if (first && cc::elapsed(*b.on_air, now) > rto_us) {
          b.on_air = now;
          list.push_back(block_package(b, now));
          ++resent;
          if (verbose) TOLM_TRACE(kTarget, "{} block resend for timeout ", text_);
        } else if (verbose) {
          TOLM_TRACE(kTarget, "{} block wont resend for hasnt timeout ", text_);
        }
      }
    } else if (!b.on_air) {
      TOLM_TRACE(kTarget, "{} exits explore block for wait block beyond wnd {}", text_, b.to_string());
      break;
    } else {
      b.on_air.reset();
      if (verbose) TOLM_TRACE(kTarget, "{} change block on air to wait for beyond wnd ", text_);
    }
  }
  flight_ = flight;
  return resent;
}

bool SendQueue::later_on_air() const {
  return blocks_.size() > 1 && blocks_[0].on_air &&
         std::any_of(blocks_.begin() + 1, blocks_.end(), [](const Block& b) { return b.on_air.has_value(); });
}

bool SendQueue::resend_first(uint64_t now, PackageList& list) {
  if (blocks_.empty() || !blocks_.front().on_air) return false;
  Block& b = blocks_.front();
  b.on_air = now;
  list.push_back(block_package(b, now));
  TOLM_TRACE(kTarget, "{} block resend early {}", text_, b.to_string());
  return true;
}

std::pair<uint64_t, bool> SendQueue::confirm(uint64_t ack_pos, bool fin_ack) {
  last_confirmed_sent_.reset();
  uint64_t confirmed = 0;
  bool fin_acked = false;
  while (!blocks_.empty()) {
    const Block& b = blocks_.front();
    // A plain ack never confirms the fin; only the peer's fin-ack does.
    if (b.end() > ack_pos || (b.fin && !fin_ack)) break;
    TOLM_TRACE(kTarget, "{} send queue confirm block [{}..{})", text_, b.start, b.end());
    confirmed += b.data.size();
    if (b.on_air) {
      flight_ -= std::min<uint64_t>(flight_, b.data.size());
      last_confirmed_sent_ = std::max(last_confirmed_sent_.value_or(0), *b.on_air);
    }
    fin_acked = fin_acked || b.fin;
    blocks_.pop_front();
  }
  start_ += confirmed;
  return {confirmed, fin_acked};
}

// ---- WriteQueue --------------------------------------------------------------------

WriteQueue::WriteQueue(std::string text, const stack::StreamConfig& config, uint64_t now,
                       const types::IncreaseIdGenerator& package_ids)
    : text_(std::move(text)), config_(config), package_ids_(package_ids) {
  open_.emplace(Open{std::nullopt, {}, std::nullopt, SendQueue(text_, config.send_buffer), {}, now,
                     cc::Congestion(kSegment, config.cc, now)});
}

HalvoError WriteQueue::break_error() { return HalvoError(HalvoErrorCode::ErrorState, "write break"); }

bool WriteQueue::idle() const {
  if (!open_) return true;
  return open_->send_queue.queued() == 0 && open_->send_queue.blocks().empty() && !open_->write_waiter &&
         !open_->close_waiter && open_->flush_waiters.empty();
}

void WriteQueue::close_now(Wakers& wake) {
  if (open_->write_waiter) wake.push_back(std::move(*open_->write_waiter));
  if (open_->close_waiter) wake.push_back(std::move(*open_->close_waiter));
  for (auto& w : open_->flush_waiters) wake.push_back(std::move(w));
  open_.reset();
}

void WriteQueue::on_error(Wakers& wake) {
  if (open_) close_now(wake);
}

void WriteQueue::choose_estimate(PackageList& list, size_t from) {
  auto& o = *open_;
  SessionData* chosen = nullptr;
  for (size_t i = from; i < list.size() && chosen == nullptr; ++i) {
    SessionData& p = list[i];
    // Only data segments carry estimates; an answer to the peer's estimate
    // marked as one of ours would never be answered.
    if (!p.is_flags_contain(kDataFlag) || p.is_flags_contain(SessionData::kPackageId)) continue;
    if (o.estimates.empty()) {
      chosen = &p;
      break;
    }
    const Estimate& last = o.estimates.back();
    uint64_t end_pos = p.stream_pos + p.payload.data.size();
    if (end_pos >= last.end_pos && p.send_time >= last.send_time &&
        p.send_time - last.send_time > cc::micros_of(o.congestion.srtt())) {
      chosen = &p;
    }
  }
  if (chosen == nullptr) return;
  chosen->flags |= SessionData::kPackageId;
  uint32_t id = package_ids_.generate().value();
  chosen->id_part = protocol::SessionDataPackageIdPart{types::IncreaseId(id), 0};
  TOLM_TRACE(kTarget, "{} will send estimate package {}", text_, chosen->stream_pos);
  if (o.estimates.size() >= kMaxEstimates) o.estimates.pop_front();
  o.estimates.push_back({chosen->send_time, chosen->stream_pos + chosen->payload.data.size(), id});
}

size_t WriteQueue::check_wnd(uint64_t now, uint64_t rto_us, PackageList& list, bool verbose) {
  size_t resent = open_->send_queue.check_wnd(now, rto_us, open_->congestion.cwnd(), list, verbose);
  choose_estimate(list, 0);
  return resent;
}

QueuePoll<uint64_t> WriteQueue::poll_write(const Waker& waker, std::span<const uint8_t> bytes, uint64_t now,
                                           PackageList& list) {
  if (!open_) return QueuePoll<uint64_t>::broken_pipe("write closed");
  auto& o = *open_;
  // After the fin nothing more belongs to the stream.
  if (o.send_queue.fin_queued()) return QueuePoll<uint64_t>::broken_pipe("write closed");
  if (bytes.empty()) return QueuePoll<uint64_t>::ready(0);
  if (o.write_waiter) {
    TOLM_ERROR(kTarget, "{} pending write for former pending write", text_);
    return QueuePoll<uint64_t>::pending();
  }
  uint64_t n = o.send_queue.append(bytes, now);
  if (n == 0) {
    o.write_waiter = waker;
    TOLM_DEBUG(kTarget, "{} write {} bytes pending", text_, bytes.size());
    return QueuePoll<uint64_t>::pending();
  }
  // Guarding from now on: a write after a long quiet spell would otherwise
  // find the last ack time long past and break at once.
  o.last_ack_time = std::max(o.last_ack_time, now);
  check_wnd(now, cc::micros_of(o.congestion.rto()), list, false);
  TOLM_DEBUG(kTarget, "{} write {} bytes {} writen", text_, bytes.size(), n);
  return QueuePoll<uint64_t>::ready(n);
}

QueuePoll<Unit> WriteQueue::poll_flush(const Waker& waker, uint64_t now, PackageList& list) {
  if (!open_) return QueuePoll<Unit>::broken_pipe("write closed");
  auto& o = *open_;
  if (o.send_queue.queued() > 0) {
    // Whoever flushes waits for the peer's ack of the last bytes, which the
    // peer cannot give before they leave: left to the tick, they would go
    // up to a tick (1 ms) later, in every answer to every request.
    if (o.send_queue.exit_nagle()) check_wnd(now, cc::micros_of(o.congestion.rto()), list, false);
    o.flush_waiters.push_back(waker);
    return QueuePoll<Unit>::pending();
  }
  return QueuePoll<Unit>::ready({});
}

QueuePoll<Unit> WriteQueue::close_write(std::optional<Waker> waker, uint64_t now, PackageList& list,
                                        Wakers& wake) {
  if (!open_) return QueuePoll<Unit>::ready({});
  auto& o = *open_;
  o.send_queue.close();
  // A close that does not wait (a shutdown) leaves a waiting close waiting;
  // a replaced waiter is woken to poll again, never dropped.
  if (waker) {
    if (o.close_waiter) wake.push_back(std::move(*o.close_waiter));
    o.close_waiter = std::move(waker);
  }
  // A waiting write can only fail from here on.
  if (o.write_waiter) {
    wake.push_back(std::move(*o.write_waiter));
    o.write_waiter.reset();
  }
  check_wnd(now, cc::micros_of(o.congestion.rto()), list, false);
  return QueuePoll<Unit>::pending();
}

bool WriteQueue::on_ack(const SessionData& package, uint64_t now, PackageList& list, Wakers& wake) {
  if (!open_) return false;
  auto& o = *open_;
  if (package.is_flags_contain(SessionData::kAckPackageId)) {
    if (!package.id_part) return true;
    uint32_t id = package.id_part->package_id.value();
    TOLM_TRACE(kTarget, "{} recv estimate ack package {}", text_, id);
    auto it = std::find_if(o.estimates.begin(), o.estimates.end(),
                           [id](const Estimate& e) { return e.package_id == id; });
    if (it == o.estimates.end()) return true;
    uint64_t rtt_us = cc::elapsed(it->send_time, now);
    Duration rtt = cc::from_micros(rtt_us);
    Duration delay = cc::from_micros(rtt_us / 2);
    o.congestion.on_estimate(rtt, delay);
    o.rtt_peaks[o.rtt_samples++ % o.rtt_peaks.size()] = rtt_us;
    TOLM_DEBUG(kTarget, "{} estimate rtt:{} delay:{} rto:{}", text_, rtt_us, rtt_us / 2,
               cc::micros_of(o.congestion.rto()));
    o.estimates.erase(o.estimates.begin(), it + 1);
    return true;
  }
  if (package.is_flags_contain(SessionData::kPackageId) && package.id_part) {
    SessionData answer;
    answer.flags = SessionData::kAckPackageId;
    answer.id_part = protocol::SessionDataPackageIdPart{package.id_part->package_id, 0};
    answer.send_time = now;
    TOLM_TRACE(kTarget, "{} ack estimate {}", text_, package.id_part->package_id.value());
    list.push_back(std::move(answer));
  }
  auto [confirmed, fin_acked] =
      o.send_queue.confirm(package.ack_stream_pos, package.is_flags_contain(SessionData::kFinAck));
  o.last_ack_time = std::max(o.last_ack_time, now);
  if (confirmed == 0) {
    count_still_ack(package, now, list);
  } else {
    on_new_first(now, list);
    TOLM_TRACE(kTarget, "{} newly ack {} to {}", text_, confirmed, o.send_queue.start());
    o.congestion.controller().on_ack(o.send_queue.flight(), confirmed, confirmed, now);
    TOLM_DEBUG(kTarget, "{} update cwnd: {}", text_, o.congestion.cwnd());
    check_wnd(now, cc::micros_of(o.congestion.rto()), list, false);
    auto drain = static_cast<uint64_t>(static_cast<double>(config_.send_buffer) * config_.factor);
    if (o.send_queue.queued() < drain && o.write_waiter) {
      TOLM_DEBUG(kTarget, "{} send queue wake write waiter", text_);
      wake.push_back(std::move(*o.write_waiter));
      o.write_waiter.reset();
    }
    if (o.send_queue.queued() == 0) {
      TOLM_TRACE(kTarget, "{} send queue empty", text_);
      if (!o.flush_waiters.empty()) TOLM_DEBUG(kTarget, "{} send queue wake flush waiter", text_);
      for (auto& w : o.flush_waiters) wake.push_back(std::move(w));
      o.flush_waiters.clear();
    }
  }
  if (fin_acked) {
    TOLM_DEBUG(kTarget, "{} send queue got fin ack, enter Closed", text_);
    close_now(wake);
  }
  return false;
}

bool WriteQueue::first_overdue(uint64_t now) const {
  const auto& o = *open_;
  const auto& blocks = o.send_queue.blocks();
  if (o.rtt_samples == 0 || blocks.empty() || !blocks.front().on_air) return false;
  // On air longer than twice the slowest recent round trip and the peer's
  // tick (it acks data at its next one): packages that overtake each other
  // on the way, and a peer that holds its ack back while its reader lags
  // (its acks stop at one place then too), cost no resend.
  const uint64_t peak = *std::max_element(o.rtt_peaks.begin(), o.rtt_peaks.end());
  const uint64_t due = cc::sat_add(cc::sat_add(peak, peak), cc::micros_of(config_.timer_6));
  return cc::elapsed(*blocks.front().on_air, now) > due;
}

void WriteQueue::count_still_ack(const SessionData& package, uint64_t now, PackageList& list) {
  auto& o = *open_;
  // An ack of its own (no data of the peer's stream rides on it) that stops
  // at the first block, once that block's ack is overdue, while later
  // blocks are on air: the peer acks each turn in which data came, so data
  // sent after that block reached it without it. The third marks it lost.
  if (!package.is_flags_contain(SessionData::kAck) || !package.payload.data.empty() ||
      package.is_flags_contain(SessionData::kFin) || package.ack_stream_pos != o.send_queue.start() ||
      !o.send_queue.later_on_air() || !first_overdue(now))
    return;
  if (++o.still_acks >= kStillAcks) o.first_lost = true;
  resend_lost_first(now, list);
}

void WriteQueue::on_new_first(uint64_t now, PackageList& list) {
  auto& o = *open_;
  o.still_acks = 0;
  o.first_resent_early = false;
  // The ack moved on over a block sent after the one it stops at now: on a
  // link that keeps order, that one was lost too (it is what a resend shows
  // of the next gap). Resent without waiting for more acks, which a full
  // window never brings.
  const auto sent = o.send_queue.last_confirmed_sent();
  const auto& blocks = o.send_queue.blocks();
  o.first_lost = sent && !blocks.empty() && blocks.front().on_air && *blocks.front().on_air < *sent;
  resend_lost_first(now, list);
}

void WriteQueue::resend_lost_first(uint64_t now, PackageList& list) {
  auto& o = *open_;
  if (!o.first_lost || o.first_resent_early || !first_overdue(now)) return;
  if (!o.send_queue.resend_first(now, list)) return;
  // Once: should the resend be lost as well, the rto finds it.
  o.first_resent_early = true;
}

WriteQueue::Tick WriteQueue::on_time_escape(uint64_t now, PackageList& list, Wakers& wake) {
  if (!open_) return Tick::Closed;
  auto& o = *open_;
  bool nagle_out = o.send_queue.exit_nagle_on_timeout(now, config_.ack_delay);
  // Blocks on air, the empty fin among them, are guarded: an unacked fin
  // breaks like unacked data.
  if (o.send_queue.has_on_air()) {
    uint64_t idle = cc::elapsed(o.last_ack_time, now);
    uint64_t rto_us = cc::micros_of(o.congestion.rto());
    if (idle > cc::micros_of(config_.timer_7)) {
      TOLM_ERROR(kTarget, "{} break write for no ack", text_);
      close_now(wake);
      return Tick::Broke;
    }
    // Blocks on air longer than the rto are resent, even while packages
    // keep coming (else two streams both sending can hang on one lost
    // segment each). When nothing came for the rto either, the controller
    // picks the rto of the next resends: once per timeout resend, so a
    // doubling rto backs off resends instead of outrunning them.
    bool quiet = idle >= rto_us && now > o.last_ack_time;
    resend_lost_first(now, list);
    size_t resent = check_wnd(now, rto_us, list, quiet);
    if (quiet && resent > 0) {
      TOLM_DEBUG(kTarget, "{} ledbat no ack in rto", text_);
      o.congestion.set_rto(o.congestion.controller().on_no_resp(o.congestion.rto(), 0));
    }
    return Tick::Open;
  }
  if (nagle_out) check_wnd(now, cc::micros_of(o.congestion.rto()), list, false);
  return Tick::Open;
}

}  // namespace tolm_yro::stream::package
