// The four contract loops on an empty store: a pass with nothing to do opens
// one store connection and runs one listing statement on it, asks nothing of
// the chain or the tracker, and writes nothing else to the log above trace
// level. On MariaDB and on the store in memory, which counts operations
// where MariaDB logs statements.
#include <atomic>

#include <gtest/gtest.h>

#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using namespace zel_rivo_revev::test;

// The miner store, counting the connections opened on it.
class CountingMetaStore final : public meta_store::MetaStore {
 public:
  explicit CountingMetaStore(std::shared_ptr<meta_store::MetaStore> inner) : inner_(std::move(inner)) {}
  meta_store::Task<std::string> get_setting(std::string key, std::string default_value) override {
    return inner_->get_setting(std::move(key), std::move(default_value));
  }
  meta_store::Task<void> set_setting(std::string key, std::string value) override {
    return inner_->set_setting(std::move(key), std::move(value));
  }
  meta_store::Task<zel_revev::mysql_store::MetaConnection> create_meta_connection() override {
    ++connections;
    return inner_->create_meta_connection();
  }
  std::atomic<size_t> connections{0};

 private:
  std::shared_ptr<meta_store::MetaStore> inner_;
};

class IdleLoopsTest : public MinerWorld, public ::testing::WithParamInterface<bool> {
 protected:
  IdleLoopsTest() { in_memory_ = GetParam(); }
};

TEST_P(IdleLoopsTest, APassWithNothingToDoCostsOneQueryAndNoWord) {
  const auto store = meta_;
  const char* names[] = {"chunk sync", "proof upload", "order check", "chain challenge check"};
  for (int loop = 0; loop < 4; ++loop) {
    SCOPED_TRACE(names[loop]);
    auto counting = std::make_shared<CountingMetaStore>(store);
    meta_ = counting;
    clock_ = std::make_shared<ManualRevevClock>(kNow, 0);  // one pass
    build(1800);
    tolm_base::log::ScopedCapture capture;
    const size_t operations_before = mem_ ? mem_->operations() : 0;
    auto r = revev_;
    auto z = zel_;
    run_coro([r, z, loop]() -> boost::asio::awaitable<int> {
      switch (loop) {
        case 0: co_await RivoRevev::sync_chunk_data_loop(r); break;
        case 1: co_await RivoRevev::proof_chunk_data_loop(r); break;
        case 2: co_await RivoRevev::check_orders_loop(r); break;
        default: co_await zel::ZelChain::check_challenge_loop(z); break;
      }
      co_return 0;
    });
    EXPECT_EQ(clock_->waits().size(), 1u);
    EXPECT_EQ(counting->connections.load(), 1u);
    EXPECT_TRUE(chain_->http().requests().empty());
    // The store logs each statement it runs at debug level; nothing else
    // is said above trace level.
    size_t statements = 0;
    for (const auto& e : capture->entries()) {
      if (e.level == tolm_base::log::LogLevel::Debug && e.target == "zel_revev::db_helper" &&
          e.message.rfind("sql ", 0) == 0) {
        ++statements;
        continue;
      }
      EXPECT_EQ(e.level, tolm_base::log::LogLevel::Trace) << e.target << " " << e.message;
    }
    EXPECT_EQ(statements, mem_ ? 0u : 1u);
    if (mem_) EXPECT_EQ(mem_->operations() - operations_before, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, IdleLoopsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "MariaDB"; });

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
