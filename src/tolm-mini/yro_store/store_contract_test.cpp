// One contract for the named-data cache and the tracker, run over the MySQL
// stores and over the transport's in-memory MemTracker. A row whose `mem`
// answer is given is a difference the in-memory table has by design: it
// keeps chunks only, no files, directions or flags, and it refuses tracker
// and reference work on a chunk it has no record of.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolm_mini/yro_store/ndc.h"
#include "tolm_mini/yro_store/tracker_cache.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"
#include "yro_store/ndc_test_util.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store {
namespace {

using tolm_base::ChunkState;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_util::cache::Task;
using tolm_util::cache::named_data_cache::ChunkObjectRelation;
namespace nd = tolm_util::cache::ndc_store;
namespace tr = tolm_util::cache::tracker_cache;

// The two interfaces of one backend. They must share their data, because the rows insert a chunk
// through ndc and then add positions to it through tracker.
struct Stores {
  std::unique_ptr<nd::NdcStore> ndc;
  std::unique_ptr<tr::TrackerCache> tracker;
};

// Flattens a result to text so that every row can be compared as a string. An error becomes the
// name of its kind only, which lets the two backends word their messages differently.
template <class T, class F>
std::string outcome(const HalvoResult<T>& r, F show) {
  if (!r.ok()) return std::string(HalvoErrorCode::kind_name(r.error().code().kind()));
  // A void result has no value to dereference, so that branch must be dropped at compile time.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return show(*r);
  }
}
// The void branch never calls show, so this lambda is there only to satisfy the template.
std::string outcome(const HalvoResult<void>& r) {
  return outcome(r, [] { return std::string(); });
}

// Keeps three cases apart: "none" for no such chunk, "refs=none" for a list that was not loaded,
// and "refs=0" for a loaded but empty one.
std::string show_chunk(const std::optional<nd::NdcChunkData>& d) {
  if (!d) return "none";
  std::string s(debug_name(d->state));
  s += d->ref_objects ? fmt::format(" refs={}", d->ref_objects->size()) : " refs=none";
  return s;
}

std::string show_positions(const std::vector<tr::TrackerPositionData>& list) {
  std::vector<std::string> items;
  for (const auto& p : list) {
    auto [code, text] = p.pos.to_pos();
    items.push_back(fmt::format("{}:{}", code, text));
  }
  // Sorted because the order in which a backend lists positions is not part of the contract. An
  // empty list gives empty text.
  std::sort(items.begin(), items.end());
  return fmt::format("{}", fmt::join(items, " | "));
}

// Wraps an alternative such as File or FileRange in both layers, so the rows need to name only the
// alternative.
template <class P>
tr::TrackerPostion pos(P p) {
  return tr::TrackerPostion(tr::TrackerPostion::Value(std::move(p)));
}

const tolm_base::ChunkId kA = test::chunk(1);
// Never inserted as a chunk, so the rows use it as the unknown one.
const tolm_base::ChunkId kB = test::chunk(2);
const nd::ChunkRefObject kR1{test::dir_id(1), ChunkObjectRelation::FileBody};
// The only reference that is not a FileBody. With kR1 and kR2 on the chunk, asking for FileBody
// therefore answers 1 and not 2.
const nd::ChunkRefObject kR2{test::dir_id(2), ChunkObjectRelation::DirMeta};
const nd::ChunkRefObject kR3{test::dir_id(3), ChunkObjectRelation::FileBody};

// One step of the contract: a name for failure messages, the operation, and the expected text. The
// sql text holds for both backends unless mem is given.
struct Row {
  Row(const char* w, std::function<Task<std::string>(Stores&)> o, std::string s,
      std::optional<std::string> m = std::nullopt)
      : what(w), op(std::move(o)), sql(std::move(s)), mem(std::move(m)) {}
  const char* what;
  std::function<Task<std::string>(Stores&)> op;
  std::string sql;
  std::optional<std::string> mem;  // where the in-memory table differs
};

Task<std::string> get_chunk(Stores& s, tolm_base::ChunkId id, uint32_t flags) {
  // The request is a named local so that it lives in the coroutine frame until the await is over;
  // the helpers below do the same.
  nd::NdcGetChunkRequest q{flags, id};
  co_return outcome(co_await s.ndc->get_chunk(q), show_chunk);
}

// On success the text is the state before the change, not the new one. An empty expect makes the
// change unconditional; otherwise a different stored state gives Unmatch and changes nothing.
Task<std::string> update_state(Stores& s, tolm_base::ChunkId id, ChunkState to, std::optional<ChunkState> expect) {
  nd::NdcUpdateChunkStateRequest u{id, to, expect};
  co_return outcome(co_await s.ndc->update_chunk_state(u), [](ChunkState st) { return std::string(debug_name(st)); });
}

// Inserting a known chunk is "ok" as well, but it only merges the references: the chunk inserted
// as Pending stays Pending after a second insert that says Ready.
Task<std::string> insert(Stores& s, tolm_base::ChunkId id, ChunkState st, std::vector<nd::ChunkRefObject> refs) {
  nd::NdcInsertChunkRequest r{id, st, 0, std::nullopt, std::move(refs)};
  co_return outcome(co_await s.ndc->insert_chunk(r));
}

Task<std::string> refs_of(Stores& s, tolm_base::ChunkId id, std::optional<ChunkObjectRelation> rel) {
  nd::NdcGetChunkRefObjectsRequest q{id, rel};
  co_return outcome(co_await s.ndc->get_chunk_ref_objects(q), [](const auto& v) { return std::to_string(v.size()); });
}

Task<std::string> add_pos(Stores& s, tolm_base::ChunkId id, tr::TrackerPostion p) {
  // Chunks are named by their id text on the tracker side, so the same id must be turned into text
  // the same way in all the position helpers.
  tr::TrackerAddPositionRequest a{id.to_string(), std::move(p), tr::TrackerDirection::Store, 0};
  co_return outcome(co_await s.tracker->add_position(a));
}

// Without a position, removes all that the chunk has and answers how many. Once the File position
// is gone, the SQL stores still hold the FileRange and ChunkManager ones and answer 2; the
// in-memory table does not list the ChunkManager one and answers 1.
Task<std::string> remove_pos(Stores& s, tolm_base::ChunkId id, std::optional<tr::TrackerPostion> p) {
  tr::TrackerRemovePositionRequest r{id.to_string(), std::move(p), tr::TrackerDirection::Store};
  co_return outcome(co_await s.tracker->remove_position(r), [](uint64_t n) { return std::to_string(n); });
}

Task<std::string> positions(Stores& s, tolm_base::ChunkId id) {
  tr::TrackerGetPositionRequest q{id.to_string(), tr::TrackerDirection::Store};
  co_return outcome(co_await s.tracker->get_positions(q), show_positions);
}

const std::string kFileA = "/data/a.bin";
const std::string kRangeQ = "/data/q.bin";

// The rows are a script and not independent cases: each expected text relies on what earlier rows
// did to kA. Its state goes from Pending to OnAir to Ready, then references and positions are
// added and removed, and last the chunk itself. A row put in the middle can change the answers of
// those after it.
std::vector<Row> contract_rows() {
  // The in-memory table answers a File position as a range from 0 to the chunk's length, so its
  // expected text needs that length.
  const std::string a_len = std::to_string(kA.len());
  return {
      {"get of an unknown chunk", [](Stores& s) { return get_chunk(s, kA, 4); }, "none"},
      {"state of an unknown chunk", [](Stores& s) { return update_state(s, kA, ChunkState::Ready, {}); }, "NotFound"},
      {"insert", [](Stores& s) { return insert(s, kA, ChunkState::Pending, {kR1}); }, "ok"},
      {"insert of a known chunk", [](Stores& s) { return insert(s, kA, ChunkState::Ready, {kR2}); }, "ok"},
      {"known chunk kept its state, merged refs", [](Stores& s) { return get_chunk(s, kA, 4); }, "Pending refs=2"},
      {"refs only when asked", [](Stores& s) { return get_chunk(s, kA, 0); }, "Pending refs=none"},
      {"expected state differs",
       [](Stores& s) { return update_state(s, kA, ChunkState::OnAir, ChunkState::Ready); }, "Unmatch"},
      {"unchanged after Unmatch", [](Stores& s) { return get_chunk(s, kA, 0); }, "Pending refs=none"},
      {"expected state matches, answers the state before",
       [](Stores& s) { return update_state(s, kA, ChunkState::OnAir, ChunkState::Pending); }, "Pending"},
      {"no expected state", [](Stores& s) { return update_state(s, kA, ChunkState::Ready, {}); }, "OnAir"},
      {"same state again", [](Stores& s) { return update_state(s, kA, ChunkState::Ready, {}); }, "Ready"},
      {"exists by state",
       [](Stores& s) -> Task<std::string> {
         // One answer per requested id, in order and with the duplicate kept: kA is Ready and kB
         // unknown, which gives "101".
         nd::NdcExistsChunkRequest q{{kA, kB, kA}, {ChunkState::Ready}};
         co_return outcome(co_await s.ndc->exists_chunks(q), [](const std::vector<bool>& v) {
           std::string out;
           for (bool b : v) out += b ? '1' : '0';
           return out;
         });
       },
       "101"},
      {"exists with no states",
       [](Stores& s) -> Task<std::string> {
         nd::NdcExistsChunkRequest q{{kA}, {}};
         // The text is the list size followed by the first answer, so "10" means one answer, and
         // it is false. An empty state list matches nothing, although kA is Ready.
         co_return outcome(co_await s.ndc->exists_chunks(q), [](const auto& v) { return std::to_string(v.size()) + (v[0] ? "1" : "0"); });
       },
       "10"},
      {"get several in order",
       [](Stores& s) -> Task<std::string> {
         // Flags belong to each request, not to the whole batch, and an unknown chunk takes up its
         // place in the answer instead of failing the call.
         std::vector<nd::NdcGetChunkRequest> q{{0, kB}, {4, kA}};
         co_return outcome(co_await s.ndc->get_chunks(q), [](const auto& v) {
           return show_chunk(v[0]) + ", " + show_chunk(v[1]);
         });
       },
       "none, Ready refs=2"},
      {"refs of one relation", [](Stores& s) { return refs_of(s, kA, ChunkObjectRelation::FileBody); }, "1"},
      {"update refs",
       [](Stores& s) -> Task<std::string> {
         nd::NdcUpdateChunkRefsRequest u{kA, {kR3}, {kR1}};
         co_return outcome(co_await s.ndc->update_chunk_ref_objects(u));
       },
       "ok"},
      {"refs after update", [](Stores& s) { return refs_of(s, kA, std::nullopt); }, "2"},
      {"refs of an unknown chunk", [](Stores& s) { return refs_of(s, kB, std::nullopt); }, "0", "NotFound"},
      {"update refs of an unknown chunk",
       [](Stores& s) -> Task<std::string> {
         // Both lists are empty, so there is nothing to write; the SQL stores accept that without
         // a chunk, while the in-memory table wants a record.
         nd::NdcUpdateChunkRefsRequest u{kB, {}, {}};
         co_return outcome(co_await s.ndc->update_chunk_ref_objects(u));
       },
       "ok", "NotFound"},
      {"add a File position", [](Stores& s) { return add_pos(s, kA, pos(tr::TrackerPostion::File{kFileA})); }, "ok"},
      {"add it again", [](Stores& s) { return add_pos(s, kA, pos(tr::TrackerPostion::File{kFileA})); },
       "AlreadyExists"},
      {"add a FileRange position",
       [](Stores& s) { return add_pos(s, kA, pos(tr::TrackerPostion::FileRange{{kRangeQ, 30, 60}})); }, "ok"},
      {"add a ChunkManager position", [](Stores& s) { return add_pos(s, kA, pos(tr::TrackerPostion::ChunkManager{})); },
       "ok"},
      {"positions", [](Stores& s) { return positions(s, kA); },
       "2:/data/a.bin | 3:30:60:/data/q.bin | 4:ChunkManager", "3:0:" + a_len + ":/data/a.bin | 3:30:60:/data/q.bin"},
      {"add for an unknown chunk", [](Stores& s) { return add_pos(s, kB, pos(tr::TrackerPostion::File{kFileA})); },
       "ok", "NotFound"},
      {"remove the File position as it was added",
       [](Stores& s) { return remove_pos(s, kA, pos(tr::TrackerPostion::File{kFileA})); }, "1"},
      {"remove all", [](Stores& s) { return remove_pos(s, kA, std::nullopt); }, "2", "1"},
      {"no positions left", [](Stores& s) { return positions(s, kA); }, ""},
      {"positions of a chunk without a record", [](Stores& s) { return positions(s, tolm_base::ChunkId()); }, "",
       "NotFound"},
      {"positions of a bad id",
       [](Stores& s) -> Task<std::string> {
         // The SQL tracker treats the id as plain text and finds no rows, whereas the in-memory
         // one has to parse it.
         tr::TrackerGetPositionRequest q{"not a chunk id!", std::nullopt};
         co_return outcome(co_await s.tracker->get_positions(q), show_positions);
       },
       "", "ParseError"},
      {"remove the chunk", [](Stores& s) -> Task<std::string> {
         nd::NdcRemoveChunkRequest r{kA};
         co_return outcome(co_await s.ndc->remove_chunk(r), [](uint64_t n) { return std::to_string(n); });
       }, "1"},
      {"remove it again", [](Stores& s) -> Task<std::string> {
         // Removing a chunk that is already gone is no error; the count tells the two cases apart.
         nd::NdcRemoveChunkRequest r{kA};
         co_return outcome(co_await s.ndc->remove_chunk(r), [](uint64_t n) { return std::to_string(n); });
       }, "0"},
      {"the unimplemented file operation", [](Stores& s) -> Task<std::string> {
         co_return outcome(co_await s.ndc->unimplemented_operation());
       }, "NotImplement", "ok"},
      {"file lookups", [](Stores& s) -> Task<std::string> {
         // No row inserts a file, so "none" is the answer from both backends.
         nd::NdcGetFileByHashRequest q{"abc", 0};
         co_return outcome(co_await s.ndc->get_file_by_hash(q), [](const auto& f) { return f ? "file" : "none"; });
       }, "none"},
  };
}

// Runs the rows in order on one pair of stores; answers "row: got X, want Y"
// for each row that differs.
std::vector<std::string> run_rows(Stores& stores, bool mem) {
  // Held here and not in the coroutine's frame, which captures by reference; the vector must live
  // until run_coro has returned.
  auto rows = contract_rows();
  return test::run_coro([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> bad;
    for (const auto& row : rows) {
      auto got = co_await row.op(stores);
      const std::string& want = mem && row.mem ? *row.mem : row.sql;
      // An error reported by a store is already plain text at this point. This catches the other
      // kind, where the row's own coroutine failed.
      const std::string text = got.ok() ? *got : "the row failed: " + got.error().to_string();
      // Differences are collected instead of stopping at the first. Since rows build on each
      // other, the first one listed is the place to start looking.
      if (text != want) bad.push_back(fmt::format("{}: got \"{}\", want \"{}\"", row.what, text, want));
    }
    co_return bad;
  });
}

TEST(StoreContractTest, MemTracker) {
  tolm_yro::ndn::utils::MemTracker mem{tolm_yro::ndn::utils::MemTrackerSettings{1000}};
  // Both handles come from the same MemTracker. With two separate ones, the tracker would have no
  // record of the inserted chunk and answer NotFound.
  Stores stores{mem.clone_as_ndc(), mem.clone_as_tracker()};
  EXPECT_EQ(run_rows(stores, true), std::vector<std::string>{});
}

TEST(StoreContractTest, SqlStores) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto opened = test::run_coro([&]() -> Task<Stores> {
    HALVO_CO_TRY(auto sql, co_await test::open_cache_stores(db));
    co_return Stores{std::move(sql.ndc), std::move(sql.tracker)};
  });
  // Has to stop the test here, because the next line dereferences opened.
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(run_rows(*opened, false), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolm_mini::yro_store
