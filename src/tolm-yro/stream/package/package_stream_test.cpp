#include "tolm_yro/stream/package/package_stream.h"

#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace tolm_yro::stream::package {
namespace {

using namespace std::chrono_literals;
using protocol::SessionData;
using types::IncreaseId;
using types::ManualScheduler;

constexpr uint64_t kT0 = 13'000'000'000'000'000;

struct LinkSettings {
  double loss = 0;
  double duplicate = 0;
  std::chrono::microseconds min_delay{5000};
  std::chrono::microseconds max_delay{5000};
};

// One side of an in-process link: what its stream sends reaches the peer
// stream after a delay, or is lost or doubled, drawn from a seeded source.
class LinkHost final : public PackageStreamHost {
 public:
  LinkHost(std::string name, std::shared_ptr<ManualScheduler> scheduler, std::shared_ptr<std::mt19937_64> rng,
           LinkSettings settings)
      : name_(std::move(name)), scheduler_(std::move(scheduler)), rng_(std::move(rng)), settings_(settings) {}

  std::string text() const override { return name_; }
  tolm_base::Endpoint local_endpoint() const override { return {}; }
  tolm_base::Endpoint remote_endpoint() const override { return {}; }
  bool tunnel_active() const override {
    ++ticks;
    return active;
  }
  void on_break(const tolm_base::HalvoError& error) override { breaks.push_back(error); }
  void on_closed() override { ++closed; }

  void send_package(const SessionData& p) override {
    sent.push_back(p);
    if (p.is_flags_contain(kDataFlag) && !data_seen_.insert(p.stream_pos).second) ++resends;
    if (chance(settings_.loss)) return;
    if (drop && drop(p, scheduler_->now())) return;
    deliver(p);
    if (chance(settings_.duplicate)) deliver(p);
  }

  std::weak_ptr<PackageStream> peer;
  // Lost besides the seeded loss: the packages it picks (with the time).
  std::function<bool(const SessionData&, uint64_t)> drop;
  bool active = true;
  mutable uint64_t ticks = 0;
  std::vector<tolm_base::HalvoError> breaks;
  int closed = 0;
  std::vector<SessionData> sent;
  uint64_t resends = 0;
  std::vector<std::pair<uint64_t, SessionData>> arrived;  // at the peer, with the time

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(*rng_) < p; }
  void deliver(const SessionData& p) {
    auto d = std::uniform_int_distribution<int64_t>(settings_.min_delay.count(), settings_.max_delay.count())(*rng_);
    std::weak_ptr<PackageStream> to = peer;
    scheduler_->call_after(std::chrono::microseconds(d), [this, to, p] {
      arrived.emplace_back(scheduler_->now(), p);
      if (auto s = to.lock()) (void)s->on_session_data(p);
    });
  }

  std::string name_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<std::mt19937_64> rng_;
  LinkSettings settings_;
  std::set<uint64_t> data_seen_;
};

struct Pair {
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(kT0);
  std::shared_ptr<LinkHost> host_a, host_b;
  std::shared_ptr<PackageStream> a, b;

  Pair(const stack::StreamConfig& config, LinkSettings link, uint64_t seed = 7) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    host_a = std::make_shared<LinkHost>("A", scheduler, rng, link);
    host_b = std::make_shared<LinkHost>("B", scheduler, rng, link);
    a = PackageStream::create(host_a, scheduler, config, IncreaseId(11), IncreaseId(22));
    b = PackageStream::create(host_b, scheduler, config, IncreaseId(22), IncreaseId(11));
    host_a->peer = b;
    host_b->peer = a;
    a->start();
    b->start();
  }
};

// A flag that a waker raises; the poll is repeated only after it rose.
struct Wake {
  std::shared_ptr<bool> flag = std::make_shared<bool>(true);
  Waker waker() const {
    return [f = flag] { *f = true; };
  }
  bool take() {
    bool v = *flag;
    *flag = false;
    return v;
  }
};

struct TransferResult {
  std::vector<uint8_t> received;
  bool eof = false;
  uint64_t steps = 0;
};

// A writes `data` and closes; B reads to the end as soon as bytes are there
// (from its readable waker, as an awaiting reader would), or, with a read
// period, only once per period, and closes too; then time runs on until both
// streams stop ticking (bounded).
TransferResult transfer(Pair& p, const std::vector<uint8_t>& data, uint64_t max_steps,
                        std::chrono::milliseconds read_period = 0ms) {
  TransferResult out;
  Wake writable;
  size_t written = 0;
  bool a_closing = false, b_closing = false;
  std::vector<uint8_t> buf(1 << 16);
  const bool lagging = read_period > 0ms;
  std::function<void()> pump = [&] {
    while (!out.eof) {
      auto ready = p.b->readable([&pump, lagging] {
        if (!lagging) pump();
      });
      if (!ready.is_ready()) return;
      auto n = std::min<uint64_t>(ready.value, buf.size());
      auto r = p.b->poll_read({}, std::span<uint8_t>(buf).first(n));
      if (!r.is_ready()) return;
      if (r.value == 0) out.eof = true;
      out.received.insert(out.received.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value));
    }
  };
  pump();
  for (; out.steps < max_steps && (p.a->ticking() || p.b->ticking()); ++out.steps) {
    while (written < data.size() && writable.take()) {
      auto chunk = std::span<const uint8_t>(data).subspan(written, std::min<size_t>(data.size() - written, 50000));
      auto r = p.a->poll_write(writable.waker(), chunk);
      if (!r.is_ready()) break;
      written += r.value;
      *writable.flag = true;
    }
    if (written == data.size() && !a_closing) {
      a_closing = true;
      (void)p.a->poll_close({});
    }
    if (lagging && out.steps % static_cast<uint64_t>(read_period.count()) == 0) pump();
    if (out.eof && !b_closing) {
      b_closing = true;
      p.b->shutdown(StreamShutdown::Write);
    }
    p.scheduler->advance(1ms);
  }
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

stack::StreamConfig quick_linger() {
  stack::StreamConfig c;
  c.read_timer = 1s;  // the read side closes 2 s after the fin
  return c;
}

TEST(PackageStreamTest, MovesBytesExactlyOverALossyReorderingDoublingLink) {
  Pair p(quick_linger(), LinkSettings{0.05, 0.05, 2000us, 30000us});
  auto data = random_bytes(4 << 20, 3);
  auto r = transfer(p, data, 600'000);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.received.size(), data.size());
  EXPECT_TRUE(r.received == data);
  // The fins end both timers: each side closed, none broke.
  EXPECT_FALSE(p.a->ticking());
  EXPECT_FALSE(p.b->ticking());
  EXPECT_EQ(p.host_a->closed, 1);
  EXPECT_EQ(p.host_b->closed, 1);
  EXPECT_TRUE(p.host_a->breaks.empty());
  EXPECT_GT(p.host_a->resends, 0u);
}

TEST(PackageStreamTest, ALossFreeRunResendsNothing) {
  Pair p(quick_linger(), LinkSettings{0, 0, 2000us, 8000us});
  auto data = random_bytes(1 << 20, 4);
  auto r = transfer(p, data, 100'000);
  EXPECT_TRUE(r.received == data);
  EXPECT_EQ(p.host_a->resends, 0u);
  EXPECT_EQ(p.host_b->resends, 0u);
  EXPECT_EQ(p.host_a->closed, 1);
  EXPECT_EQ(p.host_b->closed, 1);
}

// The sender may be a window beyond the last ack; the receiver keeps room
// for that however far its reader lags, so nothing is dropped and resent.
TEST(PackageStreamTest, AReaderThatLagsCostsNoResends) {
  Pair p(quick_linger(), LinkSettings{0, 0, 2000us, 8000us});
  auto data = random_bytes(2 << 20, 5);
  auto r = transfer(p, data, 100'000, 40ms);
  EXPECT_TRUE(r.received == data);
  EXPECT_EQ(p.host_a->resends, 0u);
  EXPECT_EQ(p.host_a->closed, 1);
  EXPECT_EQ(p.host_b->closed, 1);
}

std::vector<uint64_t> send_times_of(const LinkHost& host, uint64_t pos) {
  std::vector<uint64_t> out;
  for (const auto& p : host.sent)
    if (p.is_flags_contain(kDataFlag) && p.stream_pos == pos) out.push_back(p.send_time);
  return out;
}

// A writes a segment a millisecond over 5 ms each way, B reads all. One
// segment lost: the acks that stop at it while the later ones arrive resend
// it, the third that comes once its ack is overdue (two 10 ms round trips
// and B's tick), long before the rto (210 ms). Every package of B's lost
// for 300 ms instead: each rto resends the first block on air, not the
// window behind it, until B's ack of a resend gets through.
TEST(PackageStreamTest, OnALossyLinkOnlyWhatIsMissingIsResent) {
  constexpr uint64_t kLostPos = 20 * 1292;
  constexpr uint64_t kQuietFrom = kT0 + 60'000, kQuietTo = kT0 + 360'000;
  struct Case {
    const char* name;
    std::function<bool(const SessionData&, uint64_t)> drop_a, drop_b;
    uint64_t resends;
  };
  std::set<uint64_t> dropped;
  const Case cases[] = {
      {"one segment lost",
       [&dropped](const SessionData& p, uint64_t) {
         return p.is_flags_contain(kDataFlag) && p.stream_pos == kLostPos && dropped.insert(p.stream_pos).second;
       },
       nullptr, 1},
      {"acks lost", nullptr,
       [](const SessionData&, uint64_t now) { return now >= kQuietFrom && now < kQuietTo; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(quick_linger(), LinkSettings{});  // 5 ms each way
    p.host_a->drop = c.drop_a;
    p.host_b->drop = c.drop_b;
    const auto data = random_bytes(300 * 1292, 9);
    std::vector<uint8_t> got, buf(1 << 16);
    size_t written = 0;
    // A segment a millisecond while the queue takes it.
    for (int i = 0; i < 3000 && got.size() < data.size(); ++i) {
      if (written < data.size()) {
        auto r = p.a->poll_write({}, std::span<const uint8_t>(data).subspan(written).first(
                                         std::min<size_t>(1292, data.size() - written)));
        if (r.is_ready()) written += r.value;
      }
      p.scheduler->advance(1ms);
      for (auto r = p.b->poll_read({}, buf); r.is_ready() && r.value > 0; r = p.b->poll_read({}, buf))
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value));
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(p.host_a->resends, c.resends);
    if (c.drop_a) {
      const auto sends = send_times_of(*p.host_a, kLostPos);
      ASSERT_EQ(sends.size(), 2u);
      // The acks B sent that stop at the lost segment, as they reach A.
      std::vector<uint64_t> still;
      for (const auto& [at, pkg] : p.host_b->arrived)
        if (pkg.is_flags_contain(SessionData::kAck) && pkg.ack_stream_pos == kLostPos && at > sends[0] + 21'000)
          still.push_back(at);
      ASSERT_GE(still.size(), 3u);
      EXPECT_EQ(sends[1], still[2]);
    } else {
      // Every resend is of the first block on air when the acks stopped,
      // one at each rto, until a resend brings an ack again.
      std::set<uint64_t> resent;
      for (const auto& pkg : p.host_a->sent)
        if (pkg.is_flags_contain(kDataFlag) && send_times_of(*p.host_a, pkg.stream_pos).size() > 1)
          resent.insert(pkg.stream_pos);
      ASSERT_EQ(resent.size(), 1u);
      const auto sends = send_times_of(*p.host_a, *resent.begin());
      ASSERT_EQ(sends.size(), 3u);
      EXPECT_LT(sends[0], kQuietFrom);
      EXPECT_GT(sends[1] - sends[0], 210'000u);
      EXPECT_GT(sends[2] - sends[1], 210'000u);
    }
  }
}

TEST(PackageStreamTest, AnIdleStreamTicksOnceASecondUntilWoken) {
  Pair p(stack::StreamConfig{}, LinkSettings{});
  p.scheduler->advance(3500ms);
  EXPECT_LE(p.host_a->ticks, 5u);
  uint64_t before = p.host_a->ticks;
  std::vector<uint8_t> one{1};
  EXPECT_TRUE(p.a->poll_write({}, one).is_ready());
  p.scheduler->advance(20ms);
  EXPECT_GE(p.host_a->ticks, before + 10);  // ticking fast while the byte is on its way
  p.scheduler->advance(5s);
  uint64_t settled = p.host_a->ticks;
  p.scheduler->advance(3s);
  EXPECT_LE(p.host_a->ticks, settled + 4);
}

// Closed both ways, a stream's read side lingers two read timers after the
// remote's fin: the stream sleeps through that instead of ticking each
// second, and ends when it ends.
TEST(PackageStreamTest, AStreamClosedBothWaysSleepsThroughItsLinger) {
  stack::StreamConfig config;
  config.read_timer = 5s;  // 10 s of linger
  Pair p(config, LinkSettings{});  // 5 ms each way
  p.a->shutdown(StreamShutdown::Write);
  p.b->shutdown(StreamShutdown::Write);
  // The fins and their acks have crossed.
  p.scheduler->advance(100ms);
  const uint64_t ticks_a = p.host_a->ticks;
  const uint64_t ticks_b = p.host_b->ticks;
  p.scheduler->advance(9800ms);
  EXPECT_LE(p.host_a->ticks, ticks_a + 1);
  EXPECT_LE(p.host_b->ticks, ticks_b + 1);
  EXPECT_TRUE(p.a->ticking());
  EXPECT_EQ(p.host_a->closed, 0);
  // The read sides close as the linger ends, 10 s after the fins came, and
  // the streams stop at their next tick, a second on.
  p.scheduler->advance(1200ms);
  EXPECT_FALSE(p.a->ticking());
  EXPECT_FALSE(p.b->ticking());
  EXPECT_EQ(p.host_a->closed, 1);
  EXPECT_EQ(p.host_b->closed, 1);
  EXPECT_TRUE(p.host_a->breaks.empty());
}

// A clock moved by hand and timers kept for the test to run, with the delay
// each was asked for.
class StepScheduler final : public types::Scheduler {
 public:
  uint64_t now() const override { return now_; }
  void call_after(Duration delay, Task task) override { timers.push_back({delay, std::move(task)}); }
  uint64_t now_ = kT0;
  std::vector<std::pair<Duration, Task>> timers;
};

TEST(PackageStreamTest, ABusyStreamTicksOnItsCadenceWhenATurnWakesLate) {
  auto scheduler = std::make_shared<StepScheduler>();
  // Everything sent is lost: the bytes stay on air.
  auto host = std::make_shared<LinkHost>("A", nullptr, std::make_shared<std::mt19937_64>(1), LinkSettings{1, 0});
  auto s = PackageStream::create(host, scheduler, stack::StreamConfig{}, IncreaseId(1), IncreaseId(2));
  s->start();
  std::vector<uint8_t> bytes(5000, 7);
  ASSERT_TRUE(s->poll_write({}, bytes).is_ready());  // on air from now on: busy
  // Wakes 300 us, then 1.5 ticks, late: the next turn comes one tick after
  // the last was due, or at once and anew when a whole tick passed.
  const struct {
    uint64_t woke_at;  // after the start
    std::chrono::microseconds next;
  } turns[] = {{300, 700us}, {1000, 1000us}, {2100, 900us}, {4500, 0us}, {4500, 1000us}, {5600, 900us}};
  for (const auto& t : turns) {
    ASSERT_FALSE(scheduler->timers.empty());
    auto task = std::move(scheduler->timers.back().second);
    scheduler->timers.clear();
    scheduler->now_ = kT0 + t.woke_at;
    task();
    ASSERT_EQ(scheduler->timers.size(), 1u) << t.woke_at;
    EXPECT_EQ(scheduler->timers[0].first, t.next) << t.woke_at;
  }
}

TEST(PackageStreamTest, ADeadTunnelBreaksTheStreamAndFreesItsWaiters) {
  Pair p(stack::StreamConfig{}, LinkSettings{});
  Wake rd;
  std::vector<uint8_t> buf(10);
  rd.take();
  EXPECT_TRUE(p.a->poll_read(rd.waker(), buf).is_pending());
  p.host_a->active = false;
  p.scheduler->advance(2s);
  EXPECT_TRUE(*rd.flag);
  ASSERT_EQ(p.host_a->breaks.size(), 1u);
  EXPECT_EQ(p.host_a->breaks[0].code(), tolm_base::HalvoErrorCode::ErrorState);
  EXPECT_EQ(p.host_a->breaks[0].msg(), "tunnel dead");
  EXPECT_FALSE(p.a->ticking());
  EXPECT_TRUE(p.a->poll_read({}, buf).is_error());
  auto w = p.a->poll_write({}, buf);
  ASSERT_TRUE(w.is_error());
  EXPECT_EQ(w.message, "write closed");
}

TEST(PackageStreamTest, ARepeatedSynAckIsAnsweredByOneEmptyPackage) {
  Pair p(stack::StreamConfig{}, LinkSettings{});
  p.scheduler->advance(10ms);
  p.host_a->sent.clear();
  SessionData syn_ack;
  syn_ack.flags = SessionData::kSyn | SessionData::kAck;
  syn_ack.syn_info = protocol::SessionSynInfo{types::TempSeq(5), IncreaseId(22), 0};
  syn_ack.to_session_id = IncreaseId(11);
  syn_ack.payload = protocol::TailedOwnedData(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(p.a->on_session_data(syn_ack));
  ASSERT_EQ(p.host_a->sent.size(), 1u);
  EXPECT_EQ(p.host_a->sent[0].flags, 0);
  EXPECT_EQ(p.host_a->sent[0].session_id, IncreaseId(0));
  EXPECT_TRUE(p.host_a->sent[0].payload.data.empty());
  EXPECT_FALSE(p.host_a->sent[0].syn_info);
  EXPECT_TRUE(p.a->readable({}).is_pending());  // its payload reached no queue
}

TEST(PackageStreamTest, OneAckPositionServesEveryAckOfAList) {
  Pair p(stack::StreamConfig{}, LinkSettings{});
  SessionData d;
  d.flags = kDataFlag | SessionData::kFin;
  d.payload = protocol::TailedOwnedData(std::vector<uint8_t>(100, 9));
  (void)p.a->on_session_data(d);
  p.host_a->sent.clear();
  PackageList list(3);
  for (auto& x : list) x.flags = SessionData::kAck;
  list.insert(list.begin() + 1, SessionData{});  // no ack: left as it is
  p.a->send_packages_for_test(list);
  ASSERT_EQ(p.host_a->sent.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(p.host_a->sent[i].ack_stream_pos, 100u);
    EXPECT_EQ(p.host_a->sent[i].flags, SessionData::kAck | SessionData::kFinAck);
    EXPECT_EQ(p.host_a->sent[i].session_id, IncreaseId(22));
  }
  EXPECT_EQ(p.host_a->sent[1].flags, 0);
  EXPECT_EQ(p.host_a->sent[1].ack_stream_pos, 0u);
}

TEST(PackageStreamTest, ShutdownOfTheWriteSideQueuesOneFin) {
  Pair p(stack::StreamConfig{}, LinkSettings{});
  p.host_a->sent.clear();
  p.a->shutdown(StreamShutdown::Read);
  EXPECT_TRUE(p.host_a->sent.empty());
  p.a->shutdown(StreamShutdown::Write);
  p.a->shutdown(StreamShutdown::Both);
  ASSERT_EQ(p.host_a->sent.size(), 1u);
  EXPECT_TRUE(p.host_a->sent[0].is_flags_contain(SessionData::kFin));
  EXPECT_EQ(p.a->to_string(), "PackageStream{stream:A, remote_id:22}");
  // The write side closes on the peer's fin-ack; the read side still runs.
  p.scheduler->advance(100ms);
  EXPECT_TRUE(p.a->ticking());
  EXPECT_TRUE(p.a->poll_write({}, std::vector<uint8_t>(1)).is_error());
}

}  // namespace
}  // namespace tolm_yro::stream::package
