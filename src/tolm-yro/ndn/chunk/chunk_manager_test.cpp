/*
 * Tests the life of a ChunkView, the manager that maps and recycles views, and the default
 * handler's answers to Interests. A TestRig holds one or more hosts joined by a test network; run
 * drives one coroutine to its end and returns its result, while run_until lets the rig work until
 * a condition holds. Results are read from the views, from sessions on the channels and from the
 * grams the network recorded. Tests of recycling depend on who still holds a view, so the moment a
 * shared pointer is dropped is part of each of them.
 */
#include "tolm_yro/ndn/chunk/chunk_manager.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tolm_yro_testing/ndn_test_host.h"
#include "ndn/chunk/sink_test_util.h"
#include "ndn/chunk/test_util.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/channel/upload_session.h"
#include "tolm_yro/ndn/download/chunk_task.h"

namespace tolm_yro::ndn::chunk {
namespace {

using channel::Interest;
using channel::PieceSessionType;
using channel::RespInterest;
using channel::TempSeq;
using chunk::test::chunk_of;
using chunk::test::pattern_bytes;
using download::DownloadContext;
using download::DownloadTaskState;
using ndn::test::run;
using ndn::test::TestRig;
using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
using tolm_base::DeviceId;
using ndn::test::kStart;

// The RespInterests `from` sent to `to`, in order.
std::vector<RespInterest> answers(const ndn::test::TestNet& net, const DeviceId& to) {
  std::vector<RespInterest> out;
  for (const auto& g : net.sent_grams) {
    // The first byte of a datagram is its command, so empty datagrams are passed over before it is
    // read.
    if (g.to != to || g.datagram.data.empty() || g.datagram.data[0] != channel::kRespInterestCommand) continue;
    auto r = RespInterest::raw_decode(channel::ConstBytes(g.datagram.data).subspan(1), g.datagram.sequence);
    EXPECT_TRUE(r.ok());
    if (r.ok()) out.push_back(r->first);
  }
  return out;
}

// The order of the members matters, since they are initialised from top to bottom: the host comes
// from the rig, m refers into the host, and stored needs the directory, the rig, the host and the
// bytes.
struct ViewFixture {
  tolm_test::TestTempDir dir;
  TestRig rig;
  std::shared_ptr<ndn::test::TestHost> a = rig.add(1);
  ChunkManager& m = a->chunk_manager();
  std::vector<uint8_t> bytes = pattern_bytes(3000, 1);
  ChunkId stored = run(rig, a->put_chunk(dir.path() / "stored", bytes));
  // Only the id is computed; these bytes are never put into the store.
  ChunkId missing = chunk_of(pattern_bytes(3000, 2));
};

TEST(ChunkViewTest, StatesFromTheStoreCheck) {
  ViewFixture f;
  auto ready = run(f.rig, f.m.create_view(f.stored));
  EXPECT_EQ(ready->state(), ChunkState::Ready);
  // The same object comes back, which is what lets all users of a chunk share its state.
  EXPECT_EQ(run(f.rig, f.m.create_view(f.stored)).get(), ready.get());
  // A chunk the store lacks still gets a view through create_view, in state NotFound, from which a
  // download can start.
  EXPECT_EQ(run(f.rig, f.m.create_view(f.missing))->state(), ChunkState::NotFound);
  // The empty chunk exists without the store having anything.
  auto empty_id = *ChunkId::calculate(std::span<const uint8_t>());
  auto empty = run(f.rig, f.m.create_view(empty_id));
  EXPECT_EQ(empty->state(), ChunkState::Ready);
  // Reads through the view's own reader, so the rule for the empty chunk has to hold there as well
  // as in the store check.
  auto content = run(f.rig, empty->reader()->get(empty_id));
  ASSERT_TRUE(content.ok());
  EXPECT_TRUE(content->empty());
  // Stored, missing and empty make three; asking for the stored one twice added none.
  EXPECT_EQ(f.m.view_count(), 3u);
}

// Covers what one view does in each state: Ready hands out a finished downloader, NotFound starts
// a download, and uploads are refused in Pending and NotFound with different codes.
TEST(ChunkViewTest, StartDownloadAndUploadByState) {
  ViewFixture f;
  auto ready = run(f.rig, f.m.create_view(f.stored));
  auto missing = run(f.rig, f.m.create_view(f.missing));
  // Ready: a downloader born finished over the store, not kept.
  auto done = ready->start_download(std::make_shared<DownloadContext>());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)->state().tag, DownloadTaskState::Tag::Finished);
  // The finished downloader belongs to the caller alone, so the view does not count as
  // downloading.
  EXPECT_EQ(ready->downloader(), nullptr);
  EXPECT_TRUE(run(f.rig, (*done)->reader()->get(f.stored)).ok());
  EXPECT_TRUE(ready->has_cache());
  // NotFound: one new downloader, Pending; the next caller shares it.
  auto first = missing->start_download(std::make_shared<DownloadContext>());
  auto second = missing->start_download(std::make_shared<DownloadContext>());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(missing->state(), ChunkState::Pending);
  EXPECT_EQ(missing->downloader(), *first);
  // The second call made no downloader of its own but added its context to the first one's.
  EXPECT_EQ((*first)->context_count(), 2u);
  // Uploads of a view that is not Ready.
  auto channel = *f.a->create_channel(protocol::test::make_identity(2).id);
  auto pending = run(f.rig, missing->start_upload(TempSeq(5), PieceSessionType::stream(), channel));
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), HalvoErrorCode::Pending);
  EXPECT_EQ(pending.error().msg(), "chunk pending.");
  // A refused upload leaves no uploader behind on the view.
  EXPECT_EQ(missing->uploader(), nullptr);
  // Never stored and with no download begun, so this view answers NotFound where the one above
  // answered Pending.
  auto other = run(f.rig, f.m.create_view(chunk_of(pattern_bytes(10, 3))));
  auto not_found = run(f.rig, other->start_upload(TempSeq(6), PieceSessionType::stream(), channel));
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(not_found.error().msg(), "chunk not found");
}

TEST(ChunkViewTest, FailedLoadResetsOnlyAViewWithoutCache) {
  ViewFixture f;
  auto other_bytes = pattern_bytes(2000, 4);
  ChunkId other = run(f.rig, f.a->put_chunk(f.dir.path() / "other", other_bytes));
  auto cached = run(f.rig, f.m.create_view(f.stored));
  auto plain = run(f.rig, f.m.create_view(other));
  // Only this view is loaded while its file exists, so it alone has a cache when the files are
  // removed below.
  ASSERT_TRUE(run(f.rig, cached->load()).ok());
  auto first = cached->reader();
  std::filesystem::remove(f.dir.path() / "stored");
  std::filesystem::remove(f.dir.path() / "other");
  // The cache still serves, the view stays Ready.
  EXPECT_FALSE(run(f.rig, cached->load()).ok());
  EXPECT_EQ(cached->state(), ChunkState::Ready);
  // The file is gone by now, so these bytes can only come from the cache filled by the first load.
  auto again = run(f.rig, cached->reader()->get(f.stored));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::vector<uint8_t>(again->bytes().begin(), again->bytes().end()), f.bytes);
  // Without a cache the view falls back to NotFound, and a download starts.
  EXPECT_FALSE(run(f.rig, plain->load()).ok());
  // The state changes because NotFound is the one from which a new download begins; a view still
  // Ready would hand out a finished downloader over a store that no longer has the chunk.
  EXPECT_EQ(plain->state(), ChunkState::NotFound);
  ASSERT_TRUE(plain->start_download(std::make_shared<DownloadContext>()).ok());
  EXPECT_EQ(plain->state(), ChunkState::Pending);
}

TEST(ChunkViewTest, CanceledDownloadLeavesTheViewNotFound) {
  // B asks A, which has not the chunk: A answers NotFound, B's session and
  // downloader end canceled, and both of B's tasks end Error.
  TestRig rig;
  auto a = rig.add(1);
  auto b = rig.add(2);
  // Only the id is made. Neither host stores the bytes, so A has nothing to serve.
  const ChunkId chunk = chunk_of(pattern_bytes(5000, 9));
  auto log1 = std::make_shared<ndn::test::SinkLog>();
  auto log2 = std::make_shared<ndn::test::SinkLog>();
  std::vector<std::unique_ptr<RangeChunkSink>> w1, w2;
  w1.push_back(std::make_unique<RangeSinkAdapter>(std::make_unique<ndn::test::RecordingSink>(log1)));
  w2.push_back(std::make_unique<RangeSinkAdapter>(std::make_unique<ndn::test::RecordingSink>(log2)));
  // Both tasks name A as their only source, so its answer decides how they end.
  auto t1 = download::ChunkTask::create(b, chunk, std::nullopt, DownloadContext::from_devices(std::nullopt, {a->local_device_id()}), w1);
  auto t2 = download::ChunkTask::create(b, chunk, std::nullopt, DownloadContext::from_devices(std::nullopt, {a->local_device_id()}), w2);
  (void)t1->on_drain(0);
  (void)t2->on_drain(0);
  auto view = b->chunk_manager().find_view(chunk);
  // The view appears only once the drained tasks have run, so the condition looks it up again each
  // time and keeps the latest result in view.
  ASSERT_TRUE(rig.run_until([&] { return (view = b->chunk_manager().find_view(chunk)) && view->downloader(); }));
  // Held past the end of the download on purpose: the object stays alive, so its address cannot be
  // reused and the comparison with the next downloader means something.
  auto downloader = view->downloader();
  // Both tasks must have joined before A's answer arrives; otherwise the second could find the
  // first download already ended and begin another.
  ASSERT_TRUE(rig.run_until([&] { return downloader->context_count() == 2; }));
  EXPECT_EQ(view->state(), ChunkState::Pending);
  ASSERT_TRUE(rig.run_until([&] { return t1->state().ended() && t2->state().ended(); }));
  EXPECT_EQ(t1->state(), DownloadTaskState::error(HalvoErrorCode::NotFound));
  EXPECT_EQ(t2->state(), DownloadTaskState::error(HalvoErrorCode::NotFound));
  EXPECT_EQ(view->state(), ChunkState::NotFound);
  EXPECT_EQ(view->downloader(), nullptr);
  // Exactly one call per sink: the error arrives once and no data comes before it.
  EXPECT_EQ(log1->calls, std::vector<std::string>{"err NotFound"});
  EXPECT_EQ(log2->calls, std::vector<std::string>{"err NotFound"});
  // A unknown chunk left no view on A.
  EXPECT_EQ(a->chunk_manager().view_count(), 0u);
  // The next download starts afresh.
  auto next = view->start_download(std::make_shared<DownloadContext>());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->get(), downloader.get());
  EXPECT_EQ(view->state(), ChunkState::Pending);
}

TEST(ChunkManagerTest, RecycleDropsOnlyUnheldViews) {
  ViewFixture f;
  // This pointer is the extra reference that protects the view. The view of the missing chunk is
  // not kept, so only the map holds that one.
  auto held = run(f.rig, f.m.create_view(f.stored));
  (void)run(f.rig, f.m.create_view(f.missing));
  f.m.recycle(kStart);
  EXPECT_EQ(f.m.view_count(), 1u);
  EXPECT_EQ(f.m.find_view(f.stored), held);
  held.reset();
  // Taken again between the phases: put back.
  std::shared_ptr<ChunkView> retaken;
  // The hook runs after the view was picked with two references and before the second check.
  // Taking it here makes three, so the erase is skipped.
  f.m.between_recycle_phases_for_test = [&] { retaken = f.m.find_view(f.stored); };
  f.m.recycle(kStart);
  EXPECT_EQ(f.m.view_count(), 1u);
  EXPECT_EQ(f.m.find_view(f.stored), retaken);
  // Cleared before the last round, where the hook would otherwise take the view again and keep it
  // in the map.
  f.m.between_recycle_phases_for_test = nullptr;
  retaken.reset();
  f.m.recycle(kStart);
  EXPECT_EQ(f.m.view_count(), 0u);
}

TEST(ChunkManagerTest, RecycleGoesThroughTheMapASliceAtATime) {
  TestRig rig;
  // A slice of 2 makes each recycle call look at no more than two views.
  auto a = rig.add(1, {}, ChunkManagerSettings{.recycle_slice = 2});
  ChunkManager& m = a->chunk_manager();
  auto views = [&](uint8_t first, uint8_t n) {
    std::vector<std::shared_ptr<ChunkView>> out;
    for (uint8_t i = first; i < first + n; ++i) out.push_back(run(rig, m.create_view(chunk_of(pattern_bytes(10, i)))));
    return out;
  };
  (void)views(0, 5);
  // Five views with two taken per call leave 3, then 1; the last call has a single view to look at
  // and leaves 0.
  for (size_t left : {3u, 1u, 0u}) {
    m.recycle(kStart);
    EXPECT_EQ(m.view_count(), left);
  }
  // One held among three: two slices, going on past the map's end, have
  // looked at all of them.
  auto three = views(10, 3);
  // The order of the ids in the map is not known here, and need not be. If the held view is in the
  // first slice, one other goes and the second slice covers the two that remain; if not, both
  // others go at once. One view is left either way.
  const auto held = three[1];
  // Drops the vector's references, so that held is the only one left outside the map.
  three.clear();
  m.recycle(kStart);
  m.recycle(kStart);
  EXPECT_EQ(m.view_count(), 1u);
  EXPECT_NE(m.find_view(held->chunk()), nullptr);
}

TEST(ChunkManagerTest, SessionIdsSkipZero) {
  TestRig rig;
  auto a = rig.add(1);
  // Sets the counter to its last value so that the next step wraps. The id after 0xFFFFFFFF is 1,
  // because 0 is skipped.
  a->chunk_manager().set_session_id_for_test(0xFFFFFFFFu);
  EXPECT_EQ(a->chunk_manager().gen_session_id().value(), 0xFFFFFFFFu);
  EXPECT_EQ(a->chunk_manager().gen_session_id().value(), 1u);
  // A manager that starts from the clock, without the override, must not begin with 0 either.
  EXPECT_NE(rig.add(2)->chunk_manager().gen_session_id().value(), 0u);
}

TEST(ChunkManagerTest, TrackFile) {
  TestRig rig;
  auto a = rig.add(1);
  const ChunkId x = chunk_of(pattern_bytes(10, 1));
  const ChunkId y = chunk_of(pattern_bytes(20, 2));
  // Two chunks of 10 and 20 bytes make up the file's length of 30.
  auto file = tolm_base::new_file(tolm_base::ObjectId(), 30, tolm_base::HashValue{},
                                  tolm_base::ChunkList{tolm_base::objects::file::ChunkInList{{x, y}}})
                  .build();
  ASSERT_TRUE(run(rig, a->chunk_manager().track_file(file)).ok());
  tolm_util::cache::ndc_store::NdcGetChunkRequest q{tolm_util::cache::ndc_store::kNdcWithDirs, y};
  // Asks for the second chunk, which shows that the loop went on past the first, and that the row
  // refers back to the file.
  auto got = run(rig, a->ndc().get_chunk(q));
  ASSERT_TRUE(got.ok() && got->has_value());
  ASSERT_TRUE((*got)->ref_objects.has_value());
  ASSERT_EQ((*got)->ref_objects->size(), 1u);
  EXPECT_EQ((*got)->ref_objects->front().object_id, *file.calculate_id());

  auto no_body = file;
  // Changes a copy, leaving the first file intact. The id can still be computed without a body and
  // is part of the expected message.
  no_body.body.reset();
  auto r1 = run(rig, a->chunk_manager().track_file(no_body));
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().code(), HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(r1.error().msg(), "file object should has body: " + no_body.calculate_id()->to_string());
  // This kind of list does not give the chunk ids directly. It is refused as NotSupport, which
  // sets it apart from a file with no body at all, which is InvalidFormat.
  auto elsewhere = tolm_base::new_file(tolm_base::ObjectId(), 30, tolm_base::HashValue{},
                                       tolm_base::ChunkList{tolm_base::objects::file::ChunkInFile{}})
                       .build();
  auto r2 = run(rig, a->chunk_manager().track_file(elsewhere));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_EQ(r2.error().msg(), "file object should has chunk list: " + elsewhere.calculate_id()->to_string());
}

// The default handler's answers to Interests that reach A from B.
TEST(DefaultNdnEventHandlerTest, Answers) {
  tolm_test::TestTempDir dir;
  TestRig rig;
  auto a = rig.add(1);
  auto b = rig.add(2);
  const DeviceId third = protocol::test::make_identity(3).id;
  const ChunkId stored = run(rig, a->put_chunk(dir.path() / "c", pattern_bytes(4000, 5)));
  const ChunkId unknown = chunk_of(pattern_bytes(4000, 6));
  const ChunkId pending = chunk_of(pattern_bytes(4000, 7));
  // The context names no source, so nothing completes this download and the view is still Pending
  // when its case runs.
  ASSERT_TRUE(run(rig, a->chunk_manager().start_download(pending, std::make_shared<DownloadContext>())).ok());
  auto to_b = *a->create_channel(b->local_device_id());
  struct Case {
    const char* name;
    ChunkId chunk;
    std::optional<DeviceId> from;
    std::optional<HalvoErrorCode> answer;  // none: served
    // Counted over all cases so far, not per case, so the order of the table matters: the two
    // served Interests at the end bring it to 1 and then 2.
    uint32_t uploads;                      // A's upload sessions to B after it
  };
  const std::vector<Case> cases = {
      {"unknown chunk", unknown, std::nullopt, HalvoErrorCode::NotFound, 0},
      {"pending chunk", pending, std::nullopt, HalvoErrorCode::Pending, 0},
      {"from a third device", stored, third, HalvoErrorCode::NotConnected, 0},
      {"from its sender", stored, b->local_device_id(), std::nullopt, 1},
      {"without from", stored, std::nullopt, std::nullopt, 2},
  };
  uint32_t session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The network keeps every gram sent, so only what is added beyond this count belongs to the
    // current case.
    const size_t before = answers(rig.net, b->local_device_id()).size();
    Interest i{TempSeq(++session), c.chunk, PieceSessionType::stream(), c.from, std::string("ref")};
    (void)run(rig, [&]() -> boost::asio::awaitable<bool> {
      // The lambda and what it captures by reference live until the end of the full expression,
      // and run finishes the coroutine within it.
      co_await DefaultNdnEventHandler::handle_interest(a, i, to_b);
      co_return true;
    }());
    const auto got = answers(rig.net, b->local_device_id());
    if (c.answer) {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().session_id, TempSeq(session));
      EXPECT_EQ(got.back().err, *c.answer);
      if (*c.answer == HalvoErrorCode::NotConnected) {
        // The answer names A, the device that got the Interest, as the redirect, and returns the
        // claimed sender and the referer unchanged.
        EXPECT_EQ(got.back().redirect, a->local_device_id());
        EXPECT_EQ(got.back().to, third);
        EXPECT_EQ(got.back().redirect_referer, std::optional<std::string>("ref"));
      }
    } else {
      // A served Interest gets no RespInterest; the upload session on the channel is the only sign
      // of it.
      EXPECT_EQ(got.size(), before);
    }
    EXPECT_EQ(to_b->upload_session_count(), c.uploads);
  }
  // The unknown chunk left no view; the stored one has one, serving two.
  EXPECT_EQ(a->chunk_manager().find_view(unknown), nullptr);
  ASSERT_NE(a->chunk_manager().find_view(stored), nullptr);
  // Both sessions hang on one uploader, since they ask the same view.
  EXPECT_EQ(a->chunk_manager().find_view(stored)->uploader()->session_count(), 2u);
  EXPECT_EQ(a->task_root().upload()->task_count(), 2u);
  // The same Interest again: one session, "session exists".
  auto again = run(rig, a->chunk_manager().find_view(stored)->start_upload(TempSeq(session), PieceSessionType::stream(), to_b));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
  // Another remote may use the same session id.
  auto to_c = *a->create_channel(third);
  // The same id is accepted here, so sessions are told apart by remote as well as by id.
  EXPECT_TRUE(run(rig, a->chunk_manager().find_view(stored)->start_upload(TempSeq(session), PieceSessionType::stream(), to_c)).ok());
  EXPECT_FALSE(a->handler()->on_unknown_piece_data(channel::PieceData{}, to_b).ok());
}

TEST(DefaultNdnEventHandlerTest, ViewsPerRemoteAreBounded) {
  tolm_test::TestTempDir dir;
  TestRig rig;
  // Allows each remote two views made for its Interests.
  auto a = rig.add(1, {}, ChunkManagerSettings{2});
  auto b = rig.add(2);
  auto c = rig.add(3);
  std::vector<ChunkId> chunks;
  for (uint8_t i = 0; i < 3; ++i) {
    chunks.push_back(run(rig, a->put_chunk(dir.path() / std::to_string(i), pattern_bytes(100, i))));
  }
  auto interest = [&](const std::shared_ptr<ndn::test::TestHost>& from, size_t chunk, uint32_t id) {
    // Asking again for the same remote gives the channel that exists, which is why the session
    // counts below can be read through a fresh call.
    auto channel = *a->create_channel(from->local_device_id());
    (void)run(rig, [&]() -> boost::asio::awaitable<bool> {
      co_await DefaultNdnEventHandler::handle_interest(
          a, Interest{TempSeq(id), chunks[chunk], PieceSessionType::stream(), std::nullopt, std::nullopt}, channel);
      co_return true;
    }());
  };
  interest(b, 0, 1);
  interest(b, 1, 2);
  interest(b, 2, 3);  // past B's bound: dropped, unanswered
  // The third chunk is in the store, yet it got no view: the bound is checked before the store is
  // asked.
  EXPECT_EQ(a->chunk_manager().view_count(), 2u);
  EXPECT_EQ(a->create_channel(b->local_device_id()).value()->upload_session_count(), 2u);
  // Neither the two served Interests nor the dropped one produced an answer.
  EXPECT_TRUE(answers(rig.net, b->local_device_id()).empty());
  interest(c, 2, 4);  // another remote has its own bound
  // The chunk refused to B is now in the map on C's account, with B's own two still there.
  EXPECT_EQ(a->chunk_manager().view_count(), 3u);
  interest(b, 0, 5);  // a chunk whose view exists is no new view
  // B is still at its bound, but chunk 0 has a view already, so this Interest adds a third session
  // and no view.
  EXPECT_EQ(a->create_channel(b->local_device_id()).value()->upload_session_count(), 3u);
}

}  // namespace
}  // namespace tolm_yro::ndn::chunk
