// The used-space figures, on the store in memory: the start-up
// recomputation, its once-only flag, and the floor-at-zero changes under
// stat_locker.
#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"
#include "zel_rivo_revev_testing/mem_meta_store.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using test::id_of;
using test::run_coro;
using zel_revev::mysql_store::ContractInfo;
using zel_revev::mysql_store::ContractStatus;

// Each test gets a fresh store in memory, shared with the object under test, so the tests can
// plant settings and read back what was written without going through the statistics code.
class UsedStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<zel_rivo_revev_testing::MemMetaStore>(id_of(0xDD));
    RivoRevevParts parts;
    parts.meta_store = store_;
    revev_ = RivoRevev::create_for_test(std::move(parts));
  }

  std::string setting(const std::string& key) {
    auto v = run_coro([this, key]() { return store_->get_setting(key, "<none>"); });
    return v.ok() ? *v : "<error>";
  }
  void set(const std::string& key, const std::string& value) {
    auto r = run_coro([this, key, value]() { return store_->set_setting(key, value); });
    ASSERT_TRUE(r.ok());
  }
  // An available contract, with a contract_meta row of that stored size
  // unless `row` is false.
  void add_contract(uint8_t n, std::optional<uint64_t> stored, bool row = true) {
    // With `row` false the id is listed as available but has no contract info, which makes the
    // lookup in refresh_used_stat fail. With a row and no size, the lookup succeeds and the size
    // counts as 0.
    auto r = run_coro([this, n, stored, row]() -> zel_revev::mysql_store::Task<void> {
      auto conn_ptr = store_->open_connection();
      auto& conn = *conn_ptr;
      const ObjectId id = id_of(0x50, n);
      if (row) {
        std::vector<uint8_t> bytes{1, 2, 3};
        HALVO_CO_CHECK(co_await conn.save_contract_bytes(id, "o" + std::to_string(n), std::move(bytes)));
        ContractInfo info;
        info.stored_size = stored;
        info.down_status = ContractStatus::Storing;
        HALVO_CO_CHECK(co_await conn.set_contract_info(id, std::move(info)));
      }
      std::vector<ObjectId> ids{id};
      co_return co_await conn.add_available_contract(std::move(ids));
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  void init() {
    run_coro([this]() -> boost::asio::awaitable<int> {
      co_await revev_->init_used_stat();
      co_return 0;
    });
  }

  std::shared_ptr<zel_rivo_revev_testing::MemMetaStore> store_;
  std::shared_ptr<RivoRevev> revev_;
};

// The 77 is a marker: a second recomputation on the empty store would put it back to 0, so its
// survival shows that the flag stopped the second run.
TEST_F(UsedStatTest, FirstStartOnAnEmptyStoreWritesZerosOnce) {
  init();
  EXPECT_EQ(setting("used_space"), "0");
  EXPECT_EQ(setting("order_count"), "0");
  EXPECT_EQ(setting("has_stat"), "1");
  set("used_space", "77");
  init();
  EXPECT_EQ(setting("used_space"), "77");
}

// The sum is 100 + 0 + 250 = 350, while the count is 3, because the contract without a size is
// still an order.
TEST_F(UsedStatTest, SumsStoredSizesOfAvailableContracts) {
  add_contract(1, 100);
  add_contract(2, std::nullopt);
  add_contract(3, 250);
  set("has_stat", "0");
  init();
  EXPECT_EQ(setting("used_space"), "350");
  EXPECT_EQ(setting("order_count"), "3");
  EXPECT_EQ(setting("has_stat"), "1");
}

// Contract 1 can be read and contract 2 can't. The good 100 must not be stored as a partial sum,
// and the flag must stay unset so that a later start retries.
TEST_F(UsedStatTest, AFailedRecomputationWritesNothing) {
  add_contract(1, 100);
  add_contract(2, 0, /*row=*/false);
  tolm_base::log::ScopedCapture capture;
  init();
  EXPECT_EQ(setting("used_space"), "<none>");
  EXPECT_EQ(setting("has_stat"), "<none>");
  // init_used_stat returns no result, so the captured log line is the only direct sign of the
  // failure.
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget, "refresh_used_stat err "));
}

// Adding 10 to "abc" gives 0 + 10, and the missing order_count becomes 0 + 1. Taking 10 from 5 and
// 1 from 0 then both stop at zero.
TEST_F(UsedStatTest, ChangesReadBadTextAsZeroAndStopAtZero) {
  set("used_space", "abc");
  auto a = run_coro([this]() { return revev_->add_used_stat(10, 1); });
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(setting("used_space"), "10");
  EXPECT_EQ(setting("order_count"), "1");
  set("used_space", "5");
  set("order_count", "0");
  auto s = run_coro([this]() { return revev_->sub_used_stat(10, 1); });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(setting("used_space"), "0");
  EXPECT_EQ(setting("order_count"), "0");
  // The second case is the largest 64-bit value and must survive; the third is one more and must
  // read as 0, not wrap or clamp.
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {{"0", 0}, {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 0},
               {"-1", 0},  {"+1", 0},  {" 1", 0}, {"", 0}, {"12x", 0}};
  for (const auto& c : cases) EXPECT_EQ(RivoRevev::parse_stat(c.text), c.value) << c.text;
}

// Sleeps are recorded; the hook runs at each wake-up.
class FakeClock final : public RevevClock {
 public:
  // No time passes here. The duration is recorded before the hook runs, so the hook's argument is
  // the number of the current sleep, counted from 1. A hook must be set before the first sleep,
  // since calling an empty std::function throws.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    co_await hook(sleeps.size());
  }
  uint64_t now() const override { return 0; }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<boost::asio::awaitable<void>(size_t)> hook;
};

// Start-up stores 0 for the empty store. The first wake-up sees that 0 and adds a contract of 100
// bytes, and the refresh after it stores 100. The second wake-up sees 100 and stops the object.
TEST_F(UsedStatTest, TheRefreshTaskRecomputesAWeekAfterStartNotAtStart) {
  auto clock = std::make_shared<FakeClock>();
  RivoRevevParts parts;
  parts.meta_store = store_;
  parts.clock = clock;
  // The hook captures this by reference and calls stop() through it at the second wake-up, so it
  // must be assigned by then.
  std::shared_ptr<RivoRevev> made;
  std::vector<std::string> seen;
  clock->hook = [&](size_t n) -> boost::asio::awaitable<void> {
    // At the first wake-up only the start-up figures exist.
    auto v = co_await store_->get_setting("used_space", "<none>");
    seen.push_back(v.ok() ? *v : "<error>");
    if (n == 1) add_contract(1, 100);
    if (n == 2) made->stop();
  };
  auto r = run_coro([&]() -> zel_revev::mysql_store::Task<int> {
    HALVO_CO_TRY(auto m, co_await RivoRevev::create(parts));
    made = m;
    co_return 0;
  });
  ASSERT_TRUE(r.ok());
  // Exactly two sleeps: the loop checks the stop flag after the second and returns before it could
  // refresh or sleep again.
  EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::milliseconds>{RivoRevev::kRefreshStatPeriod,
                                                                   RivoRevev::kRefreshStatPeriod}));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "100"}));
  EXPECT_EQ(setting("order_count"), "1");
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
