/*
 * Exercises the owner's side end to end on a temporary folder that holds a freshly built contract.
 * Each test builds its own folder, so file changes in one cannot reach another. Chunks are read
 * through the transport's reader, objects go from the folder into an in-memory noc and out through
 * the HTTP routes, and proofs and challenges pass through the handler and a fake requestor.
 * Expected bytes are read back from the files themselves, not taken from the code under test.
 */
#include "local_zel_revev/owner/owner_side.h"

#include "owner/owner_test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "tolm_lib/base/requestor_helper.h"
#include "tolm_lib_testing/fake_object_stack.h"
#include "tolm_mini/trans/chunk_manager_writer.h"
#include "tolm_rivo_client/contracts/family.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "zel_rivo_testing/stack_folders.h"

namespace local_zel_revev::owner {
namespace {

namespace fs = std::filesystem;
namespace noc = tolm_mini::yro_store::noc;
namespace owner_folder = tolm_mini::stack::owner_folder;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_test::run_coro;

// 65536 bytes, the smallest chunk size build_contract accepts, which keeps the data files small
// while still giving several chunks.
constexpr uint32_t kOwnerChunk = 64 * 1024;

using test::file_bytes;
using test::write_file;

// Rows by id, as the noc keeps them.
class MemNoc final : public noc::NocStore {
 public:
  noc::Task<noc::NocInsertObjectResponse> insert_object(const noc::NocInsertObjectRequest& req) override {
    std::lock_guard lock(mu_);
    noc::NocObjectData row;
    row.object_id = req.object_id;
    row.object_raw = req.object_raw;
    row.object = req.object;
    // Presence is checked before the write because insert_or_assign replaces the row either way;
    // AlreadyExists here still means the new row was stored.
    const bool had = rows_.count(req.object_id) > 0;
    rows_.insert_or_assign(req.object_id, std::move(row));
    co_return noc::NocInsertObjectResponse{had ? noc::NocInsertResult::AlreadyExists : noc::NocInsertResult::Accept,
                                           std::nullopt, std::nullopt};
  }
  noc::Task<std::optional<noc::NocObjectData>> get_object(const noc::NocGetObjectRequest& req) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(req.object_id);
    // A missing row is a successful result with an empty optional, the case that
    // register_object_gets turns into a 404.
    if (it == rows_.end()) co_return std::optional<noc::NocObjectData>();
    co_return std::optional<noc::NocObjectData>(it->second);
  }
  noc::Task<noc::NocDeleteObjectResponse> delete_object(const noc::NocDeleteObjectRequest&) override {
    co_return HalvoError(HalvoErrorCode::NotSupport, "MemNoc::delete_object");
  }
  std::unique_ptr<NocStore> clone_handle() const override { return nullptr; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return rows_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<ObjectId, noc::NocObjectData> rows_;
};

// Builds the stack folder, two data files and the contract. The data is 131172 + 50 = 131222
// bytes, which cuts into chunks of 65536, 65536 and 150 bytes.
struct Folder {
  tolm_test::TestTempDir tmp;
  // Initialised from tmp, so tmp must stay declared before it.
  fs::path folder = tmp.path() / "owner";
  OwnerContract contract;
  Folder() {
    EXPECT_TRUE(zel_rivo_testing::make_stack_folder(folder, {}).ok());
    write_file(owner_folder::data_dir(folder) / "a.bin", 2 * kOwnerChunk + 100, 3);
    write_file(owner_folder::data_dir(folder) / "b.bin", 50, 9);
    auto built = build_contract(OwnerBuildParams{folder, "7", "minerlocal1", kOwnerChunk, 600});
    // A constructor cannot use the ASSERT macros, which return from the function. On failure the
    // contract stays default and the test's own checks fail later.
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    if (built.ok()) contract = *built;
  }
};

TEST(OwnerSideTest, TheChunkStoreServesTheDataStreamFromTheFiles) {
  Folder f;
  ASSERT_EQ(f.contract.chunks.size(), 3u);
  auto store = OwnerChunkStore::open(f.folder, kOwnerChunk);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ((*store)->chunk_count(), 3u);
  auto stream = file_bytes(owner_folder::data_dir(f.folder) / "a.bin");
  auto b = file_bytes(owner_folder::data_dir(f.folder) / "b.bin");
  // The files form one stream in name order, without padding between them, so the last chunk holds
  // the final 100 bytes of a.bin followed by all of b.bin.
  stream.insert(stream.end(), b.begin(), b.end());
  // As the stack's transport reads it.
  tolm_mini::trans::YroChunkReader reader(*store);
  for (size_t i = 0; i < 3; ++i) {
    const auto id = f.contract.chunks[i];
    EXPECT_TRUE(run_coro(reader.exists(id)));
    auto got = run_coro(reader.get(id));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    // For i = 2 the chunk starts at 131072 and its length is min(65536, 150) = 150; the last chunk
    // is served at its real length, not padded.
    const size_t from = i * kOwnerChunk;
    const size_t len = std::min<size_t>(kOwnerChunk, stream.size() - from);
    ASSERT_EQ(got->size(), len) << i;
    EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), stream.begin() + from)) << i;
  }
  // A chunk of no one's data is not there.
  const auto other = *tolm_base::ChunkId::calculate(std::vector<uint8_t>(10, 1));
  EXPECT_FALSE(run_coro((*store)->has_chunk(other)));
  EXPECT_EQ(run_coro((*store)->get_chunk(other)).error().code(), HalvoErrorCode::NotFound);
  // A file that changed under the store is no source of its chunks.
  write_file(owner_folder::data_dir(f.folder) / "b.bin", 50, 10);
  // The new file has the same 50 bytes of length and only another seed, so the change can be
  // noticed by content alone. Chunk 2 is the one that contains b.bin.
  EXPECT_EQ(run_coro((*store)->get_chunk(f.contract.chunks[2])).error().code(), HalvoErrorCode::InvalidData);
}

TEST(OwnerSideTest, TheFolderObjectsAreAnsweredFromTheNoc) {
  Folder f;
  // Something that is no object of its name is left out.
  write_file(owner_folder::objects_dir(f.folder) / f.contract.contract.to_string().replace(0, 1, "2"), 10, 1);
  auto noc_store = std::make_shared<MemNoc>();
  auto put = run_coro(put_folder_objects(*noc_store, f.folder));
  ASSERT_TRUE(put.ok()) << put.error().to_string();
  // Device, owner, contract, state and challenge.
  EXPECT_EQ(*put, 5u);
  // The noc's size equals the returned count, which shows the five objects have five different ids
  // and none replaced another.
  EXPECT_EQ(noc_store->size(), 5u);

  tolm_mini::http_yro_server::HttpListener listener;
  ASSERT_TRUE(register_object_gets(listener.server(), noc_store, tolm_base::DeviceId()).ok());
  // Passes a request directly to the listener's respond. Without an id the header is left out,
  // which reaches the endpoint's decode error path.
  auto get = [&](std::optional<ObjectId> id) {
    tolm_asio::HttpServerRequest req;
    req.method = "GET";
    req.target = "/non/";
    if (id) req.headers.push_back({std::string(tolm_lib::kHeaderObjectId), id->to_string()});
    auto r = run_coro(listener.handle()->respond(std::nullopt, std::move(req)));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return tolm_asio::HttpServerResponse{};
    return std::move(*r);
  };
  auto state = get(f.contract.state);
  EXPECT_EQ(state.status, 200u);
  // The body must equal the stored file byte for byte, so a client can verify it against the id it
  // asked for.
  EXPECT_EQ(std::vector<uint8_t>(state.body.begin(), state.body.end()),
            file_bytes(owner_folder::object_path(f.folder, f.contract.state)));
  // Chunk ids are known to the contract but are never inserted as objects, so the noc has no row
  // for them.
  EXPECT_EQ(get(f.contract.chunks[0].object_id()).status, 404u);
  EXPECT_EQ(get(std::nullopt).status, 404u);  // no tolm-object-id
}

TEST(OwnerSideTest, TheProofTakerKeepsTheProofAndAnswersWithIt) {
  Folder f;
  tolm_lib::RouterHandlers router;
  const ObjectId dec = f.contract.contract;  // any id serves as the service's
  ProofTaker::register_on(router, dec, f.folder);
  // Only the registration is checked through the router; the handler itself is called directly
  // below on a separate instance.
  ASSERT_EQ(router.size(), 1u);
  // Any decodable object stands in for the proof; the taker reads no field.
  const auto raw = file_bytes(owner_folder::object_path(f.folder, f.contract.state));
  tolm_lib::RouterHandlerPostObjectRequest req;
  req.request.object = tolm_lib::NONObjectInfo(f.contract.state, raw);
  ProofTaker taker(f.folder);
  auto r = run_coro(taker.call(req));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->action, tolm_lib::RouterHandlerAction::Response);
  // Three layers are checked in turn: a response is present, it is not an error, and it carries an
  // object. The next line dereferences all of them.
  ASSERT_TRUE(r->response && r->response->ok() && (*r->response)->object);
  EXPECT_EQ((*r->response)->object->object_raw, raw);
  // The proof is filed under its object id in the posted directory, apart from the folder's own
  // objects.
  EXPECT_EQ(file_bytes(owner_folder::posted_dir(f.folder) / f.contract.state.to_string()), raw);
}

// Covers both ways the retry loop ends: by an answer from the miner, and by the time limit.
TEST(OwnerSideTest, TheChallengeIsPostedAgainWhileTheMinerStarts) {
  Folder f;
  const tolm_base::DeviceId miner;
  const ObjectId dec = f.contract.owner;
  // Each refusal is handed out once, in order. The expected posts are the refusals actually met,
  // plus one when the challenge is finally taken.
  struct Case {
    std::vector<HalvoErrorCode> refusals;  // then taken
    HalvoErrorCode expect;
    size_t posts;
  };
  // Three retryable refusals and then success make 4 posts. In the last row NotHandled is retried
  // and PermissionDenied ends the loop, so 2 posts are made.
  const Case cases[] = {
      {{}, HalvoErrorCode::Ok, 1},
      {{HalvoErrorCode::ConnectFailed, HalvoErrorCode::NotHandled, HalvoErrorCode::Timeout}, HalvoErrorCode::Ok, 4},
      // A refusal of the challenge itself is the answer at once.
      {{HalvoErrorCode::NotHandled, HalvoErrorCode::PermissionDenied}, HalvoErrorCode::PermissionDenied, 2},
  };
  for (const auto& c : cases) {
    tolm_lib_testing::FakeNonRequestor requestor;
    for (auto code : c.refusals) requestor.queue_post_answer(HalvoError(code, "not yet"));
    // Five seconds against pauses of 1 ms leave ample room, so these cases are decided by the
    // answers and not by the clock.
    auto r = run_coro(post_challenge_to(requestor, f.folder, f.contract, miner, dec, PostLimits{std::chrono::seconds(5),
                                                                                                std::chrono::milliseconds(1)}));
    EXPECT_EQ(r.ok() ? HalvoErrorCode::Ok : r.error().code(), c.expect);
    auto posts = requestor.post_requests();
    ASSERT_EQ(posts.size(), c.posts);
    EXPECT_EQ(posts[0].common.target, miner.object_id());
    EXPECT_EQ(posts[0].common.dec_id, dec);
    EXPECT_EQ(posts[0].common.level, tolm_lib::NONAPILevel::Router);
    EXPECT_EQ(posts[0].object.object_id, f.contract.challenge);
    EXPECT_EQ(posts[0].object.object_raw, file_bytes(owner_folder::object_path(f.folder, f.contract.challenge)));
  }
  // A miner that never starts: the tries end within their bound.
  tolm_lib_testing::FakeNonRequestor never;
  // Far more refusals are queued than can be used, so the fake cannot run out of them and start
  // accepting.
  for (int i = 0; i < 1000; ++i) never.queue_post_answer(HalvoError(HalvoErrorCode::ConnectFailed, "down"));
  auto r = run_coro(post_challenge_to(never, f.folder, f.contract, miner, dec,
                                      PostLimits{std::chrono::milliseconds(50), std::chrono::milliseconds(10)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::ConnectFailed);
  // Each pause lasts at least 10 ms, so tries can start no earlier than 0, 10, 20, 30 and 40 ms,
  // which makes five; the bound leaves one to spare. A slow machine only lowers the number.
  EXPECT_LE(never.post_requests().size(), 6u);
}

}  // namespace
}  // namespace local_zel_revev::owner
