// The owner's device on the object network beside a miner's bare object
// stack, each opened from its own folder on its own database, on loopback:
// the miner's clients of the daemon (the object client and the downloader
// through transfer tasks) take the contract from the owner's device.
#include "local_zel_revev/owner/owner_node.h"

#include "owner/owner_test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_rivo_client/contracts/family.h"
#include "tolm_rivo_client/proof/proof_object.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/test_db.h"
#include "zel_revev/db_helper/db_config.h"
#include "zel_revev/local_tolm_client/local_tolm_client.h"
#include "zel_revev/local_tolm_stack_file_downloader/local_tolm_stack_file_downloader.h"
#include "zel_rivo_revev/contract_store/contract_store.h"
#include "zel_rivo_testing/stack_folders.h"
#include "zel_rivo_testing/threaded_io.h"

namespace local_zel_revev::owner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace owner_folder = tolm_mini::stack::owner_folder;
using namespace std::chrono_literals;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

constexpr uint32_t kChunk = 64 * 1024;

using test::file_bytes;
using test::write_file;

// The miner's chunk store: what arrives, kept only when it is the chunk of
// its id.
class MemChunkCache final : public zel_revev::revev_chunk_cache::TransChunkCache {
 public:
  // No co_await happens while the lock is held, here or in the methods below, so the mutex is
  // never carried across a suspension.
  Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(tolm_base::ChunkId id) override {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(id);
    if (it == chunks_.end()) co_return HalvoError(HalvoErrorCode::NotFound, "MemChunkCache: " + id.to_string());
    co_return std::unique_ptr<tolm_chunk_lib::Chunk>(std::make_unique<tolm_chunk_lib::MemChunk>(it->second));
  }
  Task<void> index_chunk(tolm_base::ChunkId id, const tolm_chunk_lib::Chunk& chunk,
                         std::optional<std::vector<uint8_t>>) override {
    // Checked before the lock is taken and before anything is stored, so bytes that do not hash to
    // their id leave the map untouched.
    if (chunk.calculate_id() != id)
      co_return HalvoError(HalvoErrorCode::InvalidData, "MemChunkCache: bytes of another id for " + id.to_string());
    std::lock_guard lock(mu_);
    auto bytes = chunk.as_slice();
    // Copies chunk.len() bytes rather than the whole slice, so the stored size is the chunk's own
    // length. A chunk that arrives twice replaces its entry instead of failing.
    chunks_.insert_or_assign(id, std::vector<uint8_t>(bytes.begin(), bytes.begin() + chunk.len()));
    ++indexed_;
    co_return tolm_base::halvo_ok();
  }
  asio::awaitable<bool> has_chunk(tolm_base::ChunkId id) override {
    std::lock_guard lock(mu_);
    co_return chunks_.count(id) > 0;
  }
  // Hands back a copy made under the lock, so the caller can compare it at leisure; an id that
  // never arrived gives nullopt.
  std::optional<std::vector<uint8_t>> bytes(const tolm_base::ChunkId& id) const {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(id);
    if (it == chunks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<tolm_base::ChunkId, std::vector<uint8_t>> chunks_;
  size_t indexed_ = 0;
};

// The miner's challenge handler: keeps what is posted, takes it.
class ChallengeTaker final : public tolm_lib::RouterHandler {
 public:
  // Answers each post itself with an empty response. The inner block drops the lock before that
  // response is built.
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& request) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(request.request);
    }
    co_return tolm_lib::RouterHandlerPostObjectResult{
        tolm_lib::RouterHandlerAction::Response,
        HalvoResult<tolm_lib::NONPostObjectInputResponse>(tolm_lib::NONPostObjectInputResponse{})};
  }
  // Returns a snapshot, since the stack may still be calling the handler while the test looks.
  std::vector<tolm_lib::NONPostObjectInputRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tolm_lib::NONPostObjectInputRequest> seen_;
};

zel_revev::db_helper::DbConfig db_config(const tolm_test::TestDatabase& db) {
  const auto& p = db.params();
  return zel_revev::db_helper::DbConfig{p.host + ":" + std::to_string(p.port), p.user, p.password, db.name()};
}

// No meta-chain service, no super node to wait for, no task check loop.
void for_tests(tolm_mini::stack::SharedTolmStackParam& p) {
  p.config.meta_target = tolm_meta_lib::MetaTarget{tolm_meta_lib::MetaTarget::Formal, {}, {}};
  p.online_wait_bound = 2s;
  p.task_options.run_check_loop = false;
}
// Wraps the overload above in adjust_stack, which open calls on the stack parameters it has made
// itself. The argument's type picks the overload inside the lambda, so it does not call itself.
void for_tests(OwnerNodeParams& p) { p.adjust_stack = [](tolm_mini::stack::SharedTolmStackParam& s) { for_tests(s); }; }

// Gives each test two databases and two device folders, the first for the owner and the second for
// the miner, with a contract already built in the owner's folder. Members are destroyed in reverse
// order, so io_ goes before the databases and the temporary directory that work run on it may use.
class OwnerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLM_REQUIRE_TEST_DB(params);
    owner_db_ = std::make_unique<tolm_test::TestDatabase>(params);
    miner_db_ = std::make_unique<tolm_test::TestDatabase>(params);
    ASSERT_EQ(owner_db_->error(), "");
    ASSERT_EQ(miner_db_->error(), "");
    auto folders = zel_rivo_testing::make_stack_folders(dir_.path(), 2);
    ASSERT_TRUE(folders.ok()) << folders.error().to_string();
    folders_ = std::move(*folders);
    owner_root_ = folders_[0].root;
    // With kChunk at 65536, a.bin has 131172 bytes and b.bin 50, together 131222. That makes two
    // full chunks and a last one of 150 bytes, which spans both files: 100 bytes from a.bin and 50
    // from b.bin.
    write_file(owner_folder::data_dir(owner_root_) / "a.bin", 2 * kChunk + 100, 3);
    write_file(owner_folder::data_dir(owner_root_) / "b.bin", 50, 9);
    auto built = build_contract(OwnerBuildParams{owner_root_, "7", "minerlocal1", kChunk, 600});
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // OwnerNode::open reads its summary from this file. The temporary stream is closed at the end
    // of the statement, so the text is on disk before a test opens the folder.
    std::ofstream(owner_root_ / "contract.txt") << summary_text(*built);
    contract_ = *built;
  }

  tolm_test::TestTempDir dir_;
  std::unique_ptr<tolm_test::TestDatabase> owner_db_, miner_db_;
  std::vector<zel_rivo_testing::StackFolder> folders_;
  fs::path owner_root_;
  OwnerContract contract_;
  zel_rivo_testing::ThreadedIo io_{3};
};

TEST_F(OwnerNodeTest, AMinersStackTakesTheContractFromTheOwnersDevice) {
  auto miner_chunks = std::make_shared<MemChunkCache>();
  auto taker = std::make_shared<ChallengeTaker>();
  const tolm_base::DeviceId owner_device = folders_[0].device_id;
  const tolm_base::DeviceId miner_device = folders_[1].device_id;
  // Declared outside the coroutine because the kept proof is looked up after the run has ended.
  ObjectId proof_id;
  tolm_base::log::ScopedCapture cap;
  // Gtest's ASSERT macros use a plain return, which a coroutine may not contain. Steps that later
  // ones depend on therefore leave with an error through the HALVO_CO macros, which shows up in
  // outcome, while plain checks use EXPECT and carry on.
  auto outcome = io_.run([&]() -> asio::awaitable<HalvoResult<void>> {
    HALVO_CO_TRY(auto owner_pool, co_await db_config(*owner_db_).open_pool());
    OwnerNodeParams params;
    params.folder = owner_root_;
    params.pool = owner_pool;
    for_tests(params);
    HALVO_CO_TRY(auto node, co_await OwnerNode::open(std::move(params)));
    EXPECT_EQ(node->chunk_count(), 3U);
    EXPECT_EQ(node->stack()->local_device_id(), owner_device);

    HALVO_CO_TRY(auto miner_pool, co_await db_config(*miner_db_).open_pool());
    // The miner's stack is made with the dec id the owner's node computed, so both sides and the
    // handler added below agree on it. Chunks the miner receives end up in miner_chunks.
    auto miner_param =
        tolm_mini::stack::SharedTolmStackParam::new_param(node->service_dec_id(), miner_pool, miner_chunks);
    for_tests(miner_param);
    HALVO_CO_TRY(auto miner, co_await tolm_mini::stack::SharedTolmStack::load(std::move(miner_param),
                                                                              folders_[1].root));
    // Must be in place before the challenge is posted, or the miner has nothing to take it with.
    miner->router_handlers()->add_handler("taker", node->service_dec_id(), tolm_rivo_client::kRivoChallengeObjType,
                                          tolm_lib::RouterHandlerAction::Default, taker);

    // The challenge reaches the miner, sent by the owner's device.
    HALVO_CO_CHECK(co_await node->post_challenge(miner_device, PostLimits{20s, 200ms}));
    auto seen = taker->seen();
    EXPECT_EQ(seen.size(), 1U);
    // The size check above does not stop the test, so indexing needs its own guard.
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].object.object_id, contract_.challenge);
      EXPECT_EQ(seen[0].common.source.zone.device, owner_device);
    }

    // What the miner asks of the device that posted it.
    zel_revev::local_tolm_client::LocalTolmClient client(miner->non_service(), miner->util());
    auto got = co_await client.get_object<zel_rivo_revev::contract_store::RivoContract>(owner_device.object_id(),
                                                                                       contract_.contract);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    auto state = co_await client.get_object<zel_rivo_revev::contract_store::RivoContractStateObject>(
        owner_device.object_id(), contract_.state);
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    // The contract's owner is served by the owner's device; the service's
    // owner is that device itself.
    auto ood = co_await client.resolve_ood(contract_.owner);
    EXPECT_TRUE(ood.ok() && *ood == owner_device.object_id()) << (ood.ok() ? ood->to_string() : ood.error().to_string());
    auto self = co_await client.resolve_ood(owner_device.object_id());
    EXPECT_TRUE(self.ok() && *self == owner_device.object_id());

    // The data, by the daemon's downloader through a transfer task.
    zel_revev::local_tolm_stack_file_downloader::LocalTolmStackFileDownloader downloader(miner,
                                                                                        node->service_dec_id());
    const uint64_t deadline = tolm_base::halvo_time_now() + 60ull * 1000 * 1000;
    std::vector<ObjectId> sources{owner_device.object_id()};
    // Success here only says the download finished; the bytes themselves are compared with the
    // owner's files after the run.
    HALVO_CO_CHECK(co_await downloader.download(contract_.chunks, sources, kChunk, deadline, contract_.contract));

    // The proof, posted to the service on the owner's device.
    HALVO_CO_TRY(auto challenge, tolm_base::codec::raw::decode<tolm_rivo_client::RivoChallengeObject>(
                                     file_bytes(owner_folder::object_path(owner_root_, contract_.challenge))));
    // The computation is finished with no chunk data fed in between, so what follows covers how a
    // proof is posted, answered and kept, not whether it would verify.
    HALVO_CO_TRY(auto computation, tolm_rivo_client::ProofComputation::start(challenge.first, contract_.chunks));
    auto proof = std::move(computation).finish(tolm_rivo_client::RivoService(owner_device.object_id()));
    HALVO_CO_TRY(proof_id, proof.id());
    HALVO_CO_TRY(auto proof_raw, proof.to_vec());
    // The path leads with the owner's device and then the dec id under which open registered its
    // ProofTaker.
    const std::string path = "/" + owner_device.to_string() + "/" + node->service_dec_id().to_string() +
                             "//rivo/service/proof/";
    auto answer = co_await client.put_object_with_resp2(path, proof_id, proof_raw);
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    if (answer.ok()) {
      // The answer has to carry the very bytes that were posted.
      EXPECT_TRUE(answer->object && answer->object->object_raw == proof_raw);
    }

    miner->close();
    node->close();
    co_return tolm_base::halvo_ok();
  }, 60s);
  // Captured log entries are printed only on failure, and before the ASSERT below ends the test.
  if (!outcome.ok())
    for (const auto& e : cap->entries()) std::cerr << e.target << ": " << e.message << "\n";
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();

  // Every chunk arrived whole, as the owner's data stream has it.
  auto stream = file_bytes(owner_folder::data_dir(owner_root_) / "a.bin");
  auto tail = file_bytes(owner_folder::data_dir(owner_root_) / "b.bin");
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < contract_.chunks.size(); ++i) {
    auto bytes = miner_chunks->bytes(contract_.chunks[i]);
    ASSERT_TRUE(bytes) << i;
    // Chunk i starts at i * 65536 in the joined stream. For i = 2 that is 131072, leaving 131222 -
    // 131072 = 150 bytes, so the minimum gives 150 where earlier chunks give 65536. The size is
    // asserted first, as std::equal would otherwise read past the stream's end.
    const size_t from = i * kChunk;
    ASSERT_EQ(bytes->size(), std::min<size_t>(kChunk, stream.size() - from)) << i;
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), stream.begin() + from)) << i;
  }
  // The proof is kept in the owner's folder.
  EXPECT_EQ(OwnerNode(owner_root_, contract_, ObjectId(), nullptr, nullptr).proofs(), std::vector<ObjectId>{proof_id});
}

// Each case damages the folder in one way, and open must fail with a message naming the file at
// fault. The three failures come from different stages: reading the summary, comparing devices
// after the stack has loaded, and loading the stack itself.
TEST_F(OwnerNodeTest, AFolderItCannotServeIsRefusedWithTheFileNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    // Text that must appear somewhere in the error message.
    std::string names;
  };
  const Case cases[] = {
      {"no contract", [](const fs::path& f) { fs::remove(f / "contract.txt"); }, "contract.txt"},
      // A contract of another device's making.
      {"another device",
       [this](const fs::path& f) {
         auto other = contract_;
         // The summary still parses and the id is a real one, from the second folder, so open gets
         // as far as comparing it with the device of the loaded stack.
         other.device = folders_[1].device_id.object_id();
         std::ofstream(f / "contract.txt") << summary_text(other);
       },
       "contract.txt"},
      {"no key", [](const fs::path& f) { fs::remove(f / "etc" / "desc" / "device.sec"); }, "device.sec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Afresh: the folder as SetUp left it, then spoilt.
    std::ofstream(owner_root_ / "contract.txt") << summary_text(contract_);
    const auto sec = folders_[0].root / "etc" / "desc" / "device.sec";
    std::vector<uint8_t> key_bytes;
    // Saved before the folder is spoilt, since a case may delete the key and it could not be
    // recreated afterwards.
    if (fs::exists(sec)) key_bytes = file_bytes(sec);
    c.spoil(owner_root_);
    auto outcome = io_.run([&]() -> asio::awaitable<HalvoResult<void>> {
      HALVO_CO_TRY(auto pool, co_await db_config(*owner_db_).open_pool());
      OwnerNodeParams params;
      params.folder = owner_root_;
      params.pool = pool;
      for_tests(params);
      // The result is kept rather than unwrapped with HALVO_CO_TRY because failure is what the
      // test wants. A node that does open is closed and reported as an error, which fails the
      // case.
      auto node = co_await OwnerNode::open(std::move(params));
      if (node.ok()) {
        (*node)->close();
        co_return HalvoError(HalvoErrorCode::Failed, "opened");
      }
      EXPECT_NE(node.error().msg().find(c.names), std::string::npos) << node.error().msg();
      co_return tolm_base::halvo_ok();
    }, 30s);
    EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
    // Puts the key back with its saved bytes when the case removed it, readable and writable by
    // its owner only, so a case added later in the list starts from a whole folder. The contract
    // file needs no such step, as each round rewrites it at the top.
    if (!fs::exists(sec)) {
      std::ofstream out(sec, std::ios::binary);
      out.write(reinterpret_cast<const char*>(key_bytes.data()), static_cast<std::streamsize>(key_bytes.size()));
      out.close();
      fs::permissions(sec, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

}  // namespace
}  // namespace local_zel_revev::owner
