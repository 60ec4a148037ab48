// The proof upload against the real MariaDB, chunk data in memory and the
// object stack fakes: the proof's bytes and where it goes, and which
// outcomes keep or drop the pending entry.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "miner_world_test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/proof/proof_object.h"
#include "zel_rivo_revev/revev_challenge/proof_request.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

using namespace zel_rivo_revev::test;
using tolm_rivo_client::RivoChallengeSample;

// The path has a double slash because the format puts one before a service path that already
// begins with one.
TEST(ProofRequestTest, PathAndChunkListTexts) {
  auto d = id_of(0x44);
  auto a = id_of(0x45);
  EXPECT_EQ(proof_request_path(d, a), "/" + d.to_string() + "/" + a.to_string() + "//rivo/service/proof/");
  std::vector<ChunkId> c49, c50;
  // Indexes 0 to 48 go to c49 and index 49 to c50; the insert below then brings c50 to 50 entries.
  // The pair sits on both sides of the limit of 50 at which the list is cut.
  for (uint8_t i = 0; i < 50; ++i) (i < 49 ? c49 : c50).push_back(chunk_of(i, 10));
  c50.insert(c50.begin(), c49.begin(), c49.end());
  const std::string t50 = proof_chunk_list_text(c50);
  const std::string t49 = proof_chunk_list_text(c49);
  // Five chunks shown make 4 commas. With 49 chunks nothing is cut, which makes 48.
  EXPECT_EQ(std::count(t50.begin(), t50.end(), ','), 4);
  EXPECT_EQ(std::count(t49.begin(), t49.end(), ','), 48);
  EXPECT_EQ(proof_chunk_list_text({}), "[]");
  EXPECT_EQ(proof_chunk_list_text({chunk_of(1, 5), chunk_of(2, 5)}),
            "[" + chunk_of(1, 5).to_string() + ", " + chunk_of(2, 5).to_string() + "]");
}

// Larger than either test chunk, 3000 and 2000 bytes. The merkle records and the contract must be
// made with the same size, because the proof task takes the size for its checks from the contract.
constexpr uint32_t kProofChunkSize = 65536;

// Holds one stored contract with two indexed chunks, its current state and an owner whose device
// resolves, so that a test needs to add just a challenge to get a proof posted.
class ProofUploadTest : public MinerWorld {
 protected:
  void SetUp() override {
    MinerWorld::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the lines
    // below would go on to use a world that was not set up.
    if (IsSkipped()) return;
    a_ = pattern(3000, 1);
    b_ = pattern(2000, 2);
    // With their merkle records, which the sampled bytes are checked against.
    chunks_ = {index_chunk(a_, kProofChunkSize), index_chunk(b_, kProofChunkSize)};
    auto contract = make_contract("42", kProofChunkSize, owner_);
    contract_ = store_contract(contract, chunks_);
    // Builds the changed state again to learn its id. It must equal the id of the stored current
    // state, or the proof task takes the challenge for outdated and drops the entry.
    state_id_ = *make_changed_state(contract_, chunks_, chunk_list_hash(chunks_)).id();
    ood_ = id_of(0x44, 1);
    util_->set_ood(owner_, {ood_});
  }
  // A challenge on the current state, stored and pending.
  RivoChallengeObject pend(uint64_t expire_at, std::vector<RivoChallengeSample> samples, bool current = true) {
    return pend_for(contract_, state_id_, expire_at, std::move(samples), current);
  }
  // Stores a challenge and lists its contract as pending. The returned copy carries the edited
  // fields, so the id a test computes from it is the one the proof names.
  RivoChallengeObject pend_for(ObjectId id, ObjectId state, uint64_t expire_at,
                               std::vector<RivoChallengeSample> samples, bool current = true) {
    auto ch = make_challenge(id, state, std::move(samples));
    // 1 makes the task compare the challenge's state with the contract's current one and read the
    // stored chunk list; 2 makes it load the named state and take the chunks from there.
    ch.desc.desc_content.state_ref = current ? 1 : 2;
    ch.desc.expired_time = expire_at;
    auto r = with_conn([id, ch](StoreConnection& c) -> zel_revev::db_helper::Task<void> {
      // The challenge is written before the entry, since a task that finds an entry without a
      // challenge removes the entry.
      HALVO_CO_CHECK(co_await c.set_challenge(id, ch));
      std::vector<ObjectId> ids{id};
      co_return co_await c.add_proof_contract(ids);
    });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return ch;
  }
  // Calls the task body directly, past the set that limits and delays proofs, so a second call
  // posts again at once. A failed post also comes back as ok here, because resp_contract_proof
  // drops the bool that tells the two apart.
  tolm_base::HalvoResult<void> prove() {
    auto r = revev_;
    auto id = contract_;
    return run_coro([r, id]() { return r->resp_contract_proof(id); });
  }
  // Changes the status in the record read back, so that the other fields keep their stored values.
  void set_status(ContractStatus s) {
    auto info = info_of(contract_);
    info.down_status = s;
    auto id = contract_;
    ASSERT_TRUE(with_conn([id, info](StoreConnection& c) { return c.set_contract_info(id, info); }).ok());
  }

  // Adds the comparison's result, 0 or 1, for each recorded post.
  size_t posts_to(const ObjectId& target) const {
    size_t n = 0;
    for (const auto& p : non_->post_requests()) n += p.common.target == target;
    return n;
  }

  ObjectId owner_ = id_of(0x33);
  std::vector<uint8_t> a_, b_;
  std::vector<ChunkId> chunks_;
  ObjectId contract_, state_id_, ood_;
};

// The challenge expires at kNow, exactly the clock's time, and is still answered, because the task
// drops it only when the expiry is less than now.
TEST_F(ProofUploadTest, PostsTheProofOfTheSampledBytesAndDropsTheEntry) {
  // The last sample runs 10 bytes past the second chunk's end: zeros.
  auto ch = pend(kNow, {{0, 10, 100}, {1, 1990, 10}, {0, 10, 100}, {1, 1990, 20}});
  tolm_base::log::ScopedCapture capture;
  auto r = prove();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto posts = non_->post_requests();
  ASSERT_EQ(posts.size(), 1u);
  const auto service = tolm_rivo_client::RivoService(id_of(0x5E));
  // The request-state path: the service and its path, no device.
  EXPECT_EQ(posts[0].common.req_path, "/" + service.dec_id().to_string() + "/rivo/service/proof/");
  EXPECT_EQ(posts[0].common.target, ood_);
  auto decoded = tolm_base::codec::raw::decode<tolm_rivo_client::RivoProofObject>(posts[0].object.object_raw);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  const auto& proof = decoded->first;
  // The object id sent beside the bytes must match the id computed from the decoded proof.
  EXPECT_EQ(posts[0].object.object_id, *proof.id());
  EXPECT_EQ(proof.desc.desc_content.challenge, *ch.id());
  // SHA-256 of the challenge id and the sampled bytes in sample order.
  const ObjectId ch_id = *ch.id();
  // The input is the challenge id followed by 100 + 10 + 100 + 10 bytes of data and 10 zeros. A
  // range sampled twice is hashed twice.
  std::vector<uint8_t> hashed = ch_id.to_vec();
  hashed.insert(hashed.end(), a_.begin() + 10, a_.begin() + 110);
  hashed.insert(hashed.end(), b_.begin() + 1990, b_.end());
  hashed.insert(hashed.end(), a_.begin() + 10, a_.begin() + 110);
  hashed.insert(hashed.end(), b_.begin() + 1990, b_.end());
  // The last sample asks for bytes 1990 to 2009 of a chunk that ends at 2000, so its second half
  // is filled with zeros.
  hashed.insert(hashed.end(), 10, 0);
  EXPECT_EQ(proof.desc.desc_content.proof, tolm_base::hash_data(hashed));
  EXPECT_TRUE(proof_entries().empty());
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Info, kRevevChallengeTarget,
                                "contract " + contract_.to_string() + " proof success"));
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Info, kRevevChallengeTarget, "challenge: RivoChallengeObject{"));
}

// Each case leaves the task at a different check before a proof is computed. An expired, outdated
// or unknown challenge can no longer be answered, so its entry goes; a contract still syncing may
// be ready later, so its entry stays.
TEST_F(ProofUploadTest, WhatKeepsAndWhatDropsTheEntry) {
  struct Case {
    const char* name;
    uint64_t expire_at;
    bool current;
    ObjectId state;
    ContractStatus status;
    size_t posts;
    bool kept;
  } cases[] = {
      {"expired a microsecond ago", kNow - 1, true, state_id_, ContractStatus::Storing, 0, false},
      {"still syncing", kNow, true, state_id_, ContractStatus::Syncing, 0, true},
      {"current state moved on", kNow, true, id_of(0x99), ContractStatus::Storing, 0, false},
      {"named state not stored", kNow, false, id_of(0x98), ContractStatus::Storing, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, because the syncing status would otherwise carry over and end the later
    // cases before their own check.
    set_status(c.status);
    auto ch = make_challenge(contract_, c.state, {{0, 0, 16}});
    ch.desc.desc_content.state_ref = c.current ? 1 : 2;
    ch.desc.expired_time = c.expire_at;
    auto id = contract_;
    ASSERT_TRUE(with_conn([id, ch](StoreConnection& conn) -> zel_revev::db_helper::Task<void> {
                  HALVO_CO_CHECK(co_await conn.set_challenge(id, ch));
                  std::vector<ObjectId> ids{id};
                  co_return co_await conn.add_proof_contract(ids);
                }).ok());
    // The recorded posts add up over the loop, so the case compares the difference.
    size_t before = non_->post_requests().size();
    auto r = prove();
    // All four outcomes are ok results, including those that drop the entry; the return value
    // alone doesn't tell them apart.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(non_->post_requests().size() - before, c.posts);
    EXPECT_EQ(proof_entries().size(), c.kept ? 1u : 0u);
    // Clear the entry for the next case.
    ASSERT_TRUE(with_conn([id](StoreConnection& conn) {
                  // Runs as well where the task has already taken the entry, so removing an absent
                  // one has to succeed.
                  std::vector<ObjectId> ids{id};
                  return conn.remove_proof_contract(ids);
                }).ok());
  }
}

// The first case fails in transport, the second gets a response without an object. Both count as a
// failed post: logged as an error, the entry kept, the call ok.
TEST_F(ProofUploadTest, AFailedPostKeepsTheEntryWithoutAnError) {
  struct Case {
    const char* name;
    tolm_base::HalvoResult<tolm_lib::NONPostObjectOutputResponse> answer;
    const char* error_text;
  } cases[] = {
      {"the post fails", tolm_base::HalvoError(tolm_base::HalvoErrorCode::ConnectFailed, "peer gone"), "peer gone"},
      {"the service answers no object", tolm_lib::NONPostObjectOutputResponse{}, "resp data is none"},
  };
  size_t posted = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, since the successful second post of the round before removed the
    // entry.
    pend(kNow, {{0, 0, 16}});
    // The queued answer serves one post, so the second prove gets the fake's usual answer. The
    // answer is moved out of the case, which is why the loop variable is not const.
    non_->queue_post_answer(std::move(c.answer));
    tolm_base::log::ScopedCapture capture;
    ASSERT_TRUE(prove().ok());
    EXPECT_EQ(proof_entries().size(), 1u);
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget,
                                  "contract " + contract_.to_string() + " verify proof err: "));
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget, c.error_text));
    // The next pass posts again and succeeds.
    ASSERT_TRUE(prove().ok());
    // One failed and one successful post per case, so the total is 2 after the first and 4 after
    // the second.
    posted += 2;
    EXPECT_EQ(non_->post_requests().size(), posted);
    EXPECT_TRUE(proof_entries().empty());
  }
}

// A task that listed the entry before another one posted and took it.
TEST_F(ProofUploadTest, AProofWhoseEntryWentIsNotPostedAgain) {
  pend(kNow, {{0, 0, 16}});
  ASSERT_TRUE(prove().ok());
  // The challenge record is still stored, as the task removes just the entry. The second call ends
  // at the pending check, before it looks at the challenge.
  ASSERT_TRUE(prove().ok());
  EXPECT_EQ(non_->post_requests().size(), 1u);
}

// The owner's device is away: its proof's post waits and fails. Another
// contract's proof goes out meanwhile, and the absent owner's is posted
// again only when its back-off has run, the wait doubling from 5 s up to
// 600 s, instead of at every pass.
TEST_F(ProofUploadTest, AnAbsentOwnersProofBacksOffAndHoldsUpNoOtherProof) {
  // Both challenges expire after an hour while the test covers half of one, so expiry can't be
  // what ends the posts.
  constexpr uint64_t kHourUs = 3600ull * 1000000ull;
  const ObjectId owner2 = id_of(0x34);
  const ObjectId ood2 = id_of(0x45, 1);
  util_->set_ood(owner2, {ood2});
  const ObjectId other = store_contract(make_contract("43", kProofChunkSize, owner2, 2), chunks_);
  pend(kNow + kHourUs, {{0, 0, 16}});
  pend_for(other, *make_changed_state(other, chunks_, chunk_list_hash(chunks_)).id(), kNow + kHourUs, {{0, 0, 16}});
  // The absent owner's contract is the one a pass lists first, so a pass
  // that posted one contract after the other would hold the other's proof
  // behind the post that waits.
  const auto listed = proof_entries();
  // Which contract comes first depends on the listing, so the roles of absent and present owner
  // are given out after reading it.
  ASSERT_EQ(listed.size(), 2u);
  const bool mine_first = listed[0] == contract_;
  const ObjectId absent = listed[0];
  const ObjectId absent_ood = mine_first ? ood_ : ood2;
  const ObjectId present_ood = mine_first ? ood2 : ood_;
  // With hold set, a post to this device stays pending until release_posts and then fails with the
  // given error.
  non_->fail_posts_to(absent_ood, tolm_base::HalvoError(tolm_base::HalvoErrorCode::ConnectFailed, "device gone"),
                      /*hold=*/true);

  auto r = revev_;
  auto one_pass = [r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(r);
    co_return 0;
  };
  // With a budget of 0 the loop makes one pass and ends at its first wait, so each run of one_pass
  // is exactly one pass.
  clock_->set_budget(0);
  bool beside = false;
  run_coro([&]() -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, one_pass, boost::asio::detached);
    boost::asio::steady_timer poll(ex);
    // Up to 1000 waits of 10 ms, about ten seconds, before the test gives up on seeing both posts
    // at once.
    for (int i = 0; i < 1000 && !beside; ++i) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(boost::asio::use_awaitable);
      // True only while the present owner's proof is out and the other post still hangs, which
      // shows that neither task waits for the other.
      beside = posts_to(present_ood) == 1 && non_->pending_posts() == 1;
    }
    // Reached after a timeout too, so that the held post ends with its failure and doesn't stay
    // pending.
    non_->release_posts();
    co_return 0;
  });
  EXPECT_TRUE(beside) << "the other proof waited for the absent owner's post";
  EXPECT_EQ(proof_entries(), (std::vector<ObjectId>{absent}));

  // Half an hour of passes 5 s apart: the seconds at which the absent
  // owner's proof was posted again.
  std::vector<uint64_t> posted_at;
  // 360 passes, with the clock moved 5 seconds before each, so a post falls in the first pass at
  // or after the end of its back-off.
  for (uint64_t t = 5; t <= 1800; t += 5) {
    clock_->advance(std::chrono::seconds(5));
    const size_t before = posts_to(absent_ood);
    run_coro(one_pass);
    if (posts_to(absent_ood) > before) posted_at.push_back(t);
  }
  // The gaps after the failure at second 0 are 5, 10, 20, 40, 80, 160, 320 and then 600, where
  // doubling would give 640. The next post would fall at 1835, past the end of the loop.
  EXPECT_EQ(posted_at, (std::vector<uint64_t>{5, 15, 35, 75, 155, 315, 635, 1235}));
  EXPECT_EQ(posts_to(present_ood), 1u);
  EXPECT_EQ(proof_entries(), (std::vector<ObjectId>{absent}));
}

// The list has chunks 0 and 1, so index 2 can't be read. Unlike a failed post, this comes back as
// an error; the entry stays for a later pass, and nothing is posted.
TEST_F(ProofUploadTest, AFailedComputationIsAnErrorAndKeepsTheEntry) {
  struct Case {
    const char* name;
    RivoChallengeSample sample;
  } cases[] = {
      {"chunk index past the list", {2, 0, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pend(kNow, {c.sample});
    tolm_base::log::ScopedCapture capture;
    auto r = prove();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kRevevChallengeTarget, "proof compute err"));
    EXPECT_EQ(proof_entries().size(), 1u);
    EXPECT_TRUE(non_->post_requests().empty());
    auto id = contract_;
    ASSERT_TRUE(with_conn([id](StoreConnection& conn) {
                  std::vector<ObjectId> ids{id};
                  return conn.remove_proof_contract(ids);
                }).ok());
  }
}

TEST_F(ProofUploadTest, TheLoopProvesEachPendingContractOncePerPass) {
  // The proof task runs beside the loop, whose test clock moves on at once.
  pend(kNow + 3600ull * 1000000ull, {{0, 0, 16}});
  // A budget of 1 gives two passes and two recorded waits. The clock may have moved on before the
  // proof task reads it, so the challenge above expires an hour ahead and not at kNow.
  clock_ = std::make_shared<ManualRevevClock>(kNow, 1);
  build(1800);
  auto r = revev_;
  run_coro([r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(r);
    co_return 0;
  });
  // The second pass adds no post: either the first task still holds its place in the proving set,
  // or it has already removed the entry.
  EXPECT_EQ(non_->post_requests().size(), 1u);
  EXPECT_EQ(clock_->waits(), (std::vector<uint64_t>{5, 5}));
}

// start_proof_pass does nothing until the loop has set its started flag, so the loop has to run
// once before the asks below can have an effect.
TEST_F(ProofUploadTest, PassesAskedForTogetherRunOneAfterTheOtherAndProveOnce) {
  // The loop made its first pass before the challenge came and waits.
  auto r = revev_;
  clock_->set_budget(0);
  run_coro([r]() -> boost::asio::awaitable<int> {
    co_await RivoRevev::proof_chunk_data_loop(r);
    co_return 0;
  });
  clock_->set_budget(1);
  pend(kNow, {{0, 0, 16}});
  run_coro([r]() -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The first ask starts a pass. Asks that come while it runs set one shared flag, so several of
    // them lead to a single further pass.
    for (int i = 0; i < 3; ++i) r->start_proof_pass(ex);
    co_return 0;
  });
  EXPECT_EQ(non_->post_requests().size(), 1u);
  EXPECT_TRUE(proof_entries().empty());
  // The one wait is the loop's own from the start of the test; passes that are asked for don't
  // sleep.
  EXPECT_EQ(clock_->waits().size(), 1u);
}

}  // namespace
}  // namespace zel_rivo_revev::revev_challenge
