/*
 * Exercises an opened LocalTolmStack end to end against a temporary owner folder and a test MySQL
 * database. The fixture prepares the folder, the ids and the parameters; each test then passes a
 * coroutine to with_stack, which opens the pool and the stack, runs the coroutine and stops the
 * stack. Two recording doubles, one for router handlers and one for the chunk cache, keep what the
 * stack hands them. They outlive the stack through shared pointers, so a test can check them once
 * with_stack has returned.
 */
#include "tolm_mini/stack/local_stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "tolm_asio/http_client.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/stack/non_http.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_test/db_options.h"
#include "tolm_test/test_db.h"
#include "tolm_util/util/test_temp_dir.h"

namespace tolm_mini::stack {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_lib::TransTaskState;

// Blocks the calling thread: run() drives the coroutine and returns once the context has no work
// left, so the future is ready by the time get() is called. An exception thrown in the coroutine
// comes out of get().
template <class F>
auto run_coro(F f) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(f), asio::use_future);
  ioc.run();
  return fut.get();
}

// Records what transfer tasks hand over; fails on demand.
class RecordingChunkStore final : public zel_revev::revev_chunk_cache::TransChunkCache {
 public:
  // Reading always misses, so this double serves only as a place to deliver chunks to.
  zel_revev::revev_chunk_cache::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(ChunkId) override {
    co_return HalvoError(HalvoErrorCode::NotFound, "none");
  }
  // Checks `fail` first, so a failing store records nothing. The chunk is only borrowed, so its
  // bytes are copied before they are kept. The lock is taken after that and held across no
  // co_await.
  zel_revev::revev_chunk_cache::Task<void> index_chunk(ChunkId id, const tolm_chunk_lib::Chunk& chunk,
                                                       std::optional<std::vector<uint8_t>> params) override {
    if (fail) co_return *fail;
    auto slice = chunk.as_slice();
    std::vector<uint8_t> bytes(slice.begin(), slice.end());
    std::lock_guard lock(mu);
    got.push_back({id, std::move(bytes), params.value_or(std::vector<uint8_t>{})});
    co_return tolm_base::halvo_ok();
  }
  // Answers false even for a chunk already in `got`. The transfer test relies on repeats being
  // recorded: its first chunk is delivered in two rounds and counted twice.
  asio::awaitable<bool> has_chunk(ChunkId) override { co_return false; }

  struct Got {
    ChunkId id;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> params;
  };
  std::mutex mu;
  std::vector<Got> got;
  // Stays in force until it is reset. Set it while no task is running, because index_chunk reads
  // it without taking `mu`.
  std::optional<HalvoError> fail;
};

// The i * 7 part repeats every 256 bytes; i >> 9 shifts the values by one every 512 bytes, so that
// equal-sized chunks differ. With seed 1, byte 0 is 1 and byte 65536 is 1 + 0 + 128 = 129 after
// the cast to eight bits. Without the shift, data cut at 64 KiB would repeat and chunks could
// share an id.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Creates missing parent directories first, since ofstream does not. The stream is flushed and
// closed when it goes out of scope, so the file is complete on return.
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class LocalStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack keeps its transfer tasks in MySQL.
    TOLM_REQUIRE_TEST_DB(db_params);
    db_ = std::make_unique<tolm_test::TestDatabase>(db_params);
    ASSERT_TRUE(db_->error().empty()) << db_->error();
    owner_dir_ = tmp_.path() / "owner";
    // The owner and its device, and one object of the owner's.
    auto owned = load_or_make_local_device(tmp_.path() / "owner-device");
    ASSERT_TRUE(owned.ok()) << owned.error().to_string();
    owner_device_ = owned->device_id;
    owner_ = owned->owner_id;
    // Stored under the device's own id in the folder the stack will be opened on, so the device
    // object is there before any test body runs.
    ASSERT_TRUE(owner_folder::write_object(owner_folder::objects_dir(owner_dir_), owner_device_,
                                           *tolm_base::codec::raw::to_vec(owned->device))
                    .ok());
    // Fixed bytes give `other_` the same unique id on every run.
    tolm_base::objects::unique_id::UniqueId::Bytes u{};
    u.fill(0x21);
    other_ = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                 tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
                 .build();
    // The key must be set before the id is calculated from the desc; a later change to the desc
    // would leave other_id_ out of step with the object, and the front would refuse it.
    other_.desc.public_key = owned->device.desc.public_key;
    other_id_ = *other_.desc.calculate_id();
  }

  // Runs `body` with an opened stack on a context of its own thread pool
  // (the blocking pool serves the file work).
  template <class F>
  auto with_stack(F body) {
    // Only these fields are overwritten, so a test can set others in params_ beforehand, as the
    // loopback test does with listen_address.
    params_.device_dir = tmp_.path() / "device";
    params_.owner_dir = owner_dir_;
    params_.dec_id = dec_;
    params_.chunk_store = store_;
    auto params = params_;
    const tolm_sql::MysqlConnectOptions o = tolm_test::db_options(*db_);
    // Parameters and body are captured by value, so the coroutine works on its own copies; it is
    // mutable because the pool is filled in here. A failure to open the pool or the stack is
    // returned without `body` being run.
    return run_coro([params, body, o]() mutable -> asio::awaitable<HalvoResult<void>> {
      tolm_sql::PoolSettings settings;
      settings.max_connections = 4;
      HALVO_CO_TRY(params.pool, co_await tolm_sql::PoolHandle::open(o, settings, {"test::db_helper", "test"}));
      auto stack = co_await LocalTolmStack::open(params);
      if (!stack.ok()) co_return std::move(stack).error();
      // The result is held in `r` rather than returned directly, so that stop() runs whether the
      // body succeeded or failed.
      auto r = co_await body(*stack);
      (*stack)->stop();
      co_return r;
    });
  }

  std::unique_ptr<tolm_test::TestDatabase> db_;
  tolm_util::util::TestTempDir tmp_;
  fs::path owner_dir_;
  ObjectId owner_device_;
  ObjectId owner_;
  tolm_base::Device other_;
  ObjectId other_id_;
  // An arbitrary but fixed id, used as the calling dec and, in the folder test, as an id that is
  // neither a device nor an owner known there.
  ObjectId dec_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x5e);
    return ObjectId(b);
  }();
  // Shared with the stack through params_, which lets a test switch on `fail` while the stack is
  // open and read `got` after it has stopped.
  std::shared_ptr<RecordingChunkStore> store_ = std::make_shared<RecordingChunkStore>();
  LocalStackParams params_;
};

// Answers every request it sees with a fixed result, keeping the requests.
class RecordingHandler final : public tolm_lib::RouterHandler {
 public:
  explicit RecordingHandler(HalvoResult<tolm_lib::RouterHandlerPostObjectResult> answer)
      : answer_(std::move(answer)) {}
  // The request is recorded before answering, so refused requests are counted too. The answer is
  // copied out of the member, so one handler can serve several calls.
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& routed) override {
    seen.push_back(routed.request);
    co_return answer_;
  }
  std::vector<tolm_lib::NONPostObjectInputRequest> seen;

 private:
  HalvoResult<tolm_lib::RouterHandlerPostObjectResult> answer_;
};

// Sends each case over real HTTP, then checks three things: the status and body the peer sees, the
// warning kept in the local log, and the requests that reached the handlers.
TEST_F(LocalStackTest, FrontHandsPostsToTheRouterAndAnswersAsTheProtocolSays) {
  const auto raw = *tolm_base::codec::raw::to_vec(other_);
  tolm_lib::RouterHandlerPostObjectResult ok_result;
  ok_result.action = tolm_lib::RouterHandlerAction::Response;
  ok_result.response = tolm_lib::NONPostObjectInputResponse{};
  auto handler = std::make_shared<RecordingHandler>(ok_result);
  // Registered under a dec id of its own, so a refusal by the handler can be told apart from a
  // request that found no handler.
  auto refusing = std::make_shared<RecordingHandler>(HalvoError(HalvoErrorCode::Reject, "not yours"));
  ObjectId refused_dec = [] {
    ObjectId::Bytes b{};
    b.fill(0x77);
    return ObjectId(b);
  }();

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    tolm_asio::HttpHeaders headers;
    std::string body;
    unsigned status;
    std::string msg_prefix;  // of the error, which stays in this side's log
  };
  const std::string body(raw.begin(), raw.end());
  const std::string id = other_id_.to_string();
  const std::string src = owner_device_.to_string();
  const std::string dec = dec_.to_string();
  // Most failing cases change one thing in a valid request. "bad source" also leaves out the dec
  // id, which is optional, so the source is what fails. "id of another object" pairs the owner's
  // id with the bytes of `other_`, which fails verification. "empty body" ends in 501 although
  // dec_ has a handler. The last two send no headers at all, so method or path alone decides.
  const std::vector<Case> cases = {
      {"taken", "POST", "/non/",
       {{"tolm-dec-id", dec}, {"tolm-req-path", "%2Fabc%2Fx"}, {"tolm-source", src}, {"tolm-flags", "7"},
        {"tolm-object-id", id}},
       body, 200, ""},
      {"without the slash", "POST", "/non", {{"tolm-dec-id", dec}, {"tolm-source", src}, {"tolm-object-id", id}}, body,
       200, ""},
      {"no object id", "POST", "/non/", {{"tolm-dec-id", dec}, {"tolm-source", src}}, body, 404,
       "header not found: tolm-object-id"},
      {"no source", "POST", "/non/", {{"tolm-dec-id", dec}, {"tolm-object-id", id}}, body, 404,
       "header not found: tolm-source"},
      {"bad source", "POST", "/non/", {{"tolm-source", "zz"}, {"tolm-object-id", id}}, body, 400,
       "invalid header format: tolm-source = zz"},
      {"get action", "POST", "/non/",
       {{"tolm-non-action", "get-object"}, {"tolm-source", src}, {"tolm-object-id", id}}, body, 400,
       "invalid non post_object action! GetObject"},
      {"id of another object", "POST", "/non/",
       {{"tolm-dec-id", dec}, {"tolm-source", src}, {"tolm-object-id", owner_.to_string()}}, body, 500,
       "unmatch object id: "},
      {"empty body", "POST", "/non/", {{"tolm-dec-id", dec}, {"tolm-source", src}, {"tolm-object-id", id}}, "", 501,
       ""},
      {"no handler for the dec id", "POST", "/non/",
       {{"tolm-dec-id", owner_.to_string()}, {"tolm-source", src}, {"tolm-object-id", id}}, body, 501, ""},
      {"handler refuses", "POST", "/non/",
       {{"tolm-dec-id", refused_dec.to_string()}, {"tolm-source", src}, {"tolm-object-id", id}}, body, 403,
       "not yours"},
      {"get", "GET", "/non/", {}, "", 404, "request not handled: method=GET, path=/non/"},
      {"other path", "POST", "/favicon.ico", {}, "", 404, "request not handled: method=POST, path=/favicon.ico"},
  };
  std::vector<tolm_asio::HttpResponse> answers;
  // Has to exist before the requests are sent, since the warnings checked further down are logged
  // while the stack answers them.
  tolm_base::log::ScopedCapture cap;
  // Capturing by reference works because with_stack returns only after the coroutine has ended.
  auto r = with_stack([&](std::shared_ptr<LocalTolmStack> stack) -> asio::awaitable<HalvoResult<void>> {
    stack->router_handlers()->add_handler("rec", dec_, 1, tolm_lib::RouterHandlerAction::Default, handler);
    stack->router_handlers()->add_handler("no", refused_dec, 1, tolm_lib::RouterHandlerAction::Default, refusing);
    // Requests go one at a time, which keeps answers[i] paired with cases[i] and handler->seen in
    // case order. Only a failed exchange ends the loop; an error status still arrives as a
    // response.
    for (const auto& c : cases) {
      tolm_asio::HttpRequest req{c.method, "http://" + stack->front_address() + c.path, c.headers, c.body};
      tolm_asio::HttpClientOptions opts;
      opts.timeout = std::chrono::seconds(10);
      auto resp = co_await tolm_asio::http_send(std::move(req), opts);
      if (!resp.ok()) co_return std::move(resp).error();
      answers.push_back(std::move(*resp));
    }
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].status, cases[i].status) << answers[i].body;
    if (cases[i].status != 200) {
      // The peer reads the code and its short text; the detail is logged.
      auto e = non_http::error_of_answer(answers[i]);
      // A round trip: the code is restored from the body, and mapping it to a status again must
      // give the status that was sent.
      EXPECT_EQ(tolm_lib::RequestorHelper::error_code_to_status(e.code()), cases[i].status);
      EXPECT_EQ(e.msg(), tolm_lib::RequestorHelper::answer_text(e.code()));
      if (!cases[i].msg_prefix.empty()) {
        // The detailed text must be missing from the body and present in the log. Checking only
        // one side would miss a detail that leaks to the peer or one that is lost.
        EXPECT_EQ(answers[i].body.find(cases[i].msg_prefix), std::string::npos) << answers[i].body;
        EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, tolm_lib::kRequestorHelperTarget,
                                  cases[i].msg_prefix));
      }
    }
  }
  // Only "taken" and "without the slash" get this far; the other cases fail earlier, find no
  // handler, or go to `refusing`.
  ASSERT_EQ(handler->seen.size(), 2u);
  const auto& first = handler->seen[0];
  EXPECT_EQ(first.common.source.zone.device, owner_device_);
  EXPECT_EQ(first.common.source.dec, dec_);
  // The header carried "%2Fabc%2Fx", so the path reaches the handler percent-decoded.
  EXPECT_EQ(first.common.req_path, "/abc/x");
  EXPECT_EQ(first.common.flags, 7u);
  EXPECT_EQ(first.common.level, tolm_lib::NONAPILevel::Router);
  EXPECT_EQ(first.object.object_id, other_id_);
  EXPECT_EQ(first.object.object_raw, raw);
  EXPECT_EQ(refusing->seen.size(), 1u);
}

TEST_F(LocalStackTest, AnswersObjectsAndOodsOfTheOwnerFolder) {
  ASSERT_TRUE(owner_folder::write_object(owner_folder::objects_dir(owner_dir_), other_id_,
                                         *tolm_base::codec::raw::to_vec(other_))
                  .ok());
  auto r = with_stack([&](std::shared_ptr<LocalTolmStack> stack) -> asio::awaitable<HalvoResult<void>> {
    tolm_lib::NONGetObjectOutputRequest get;
    get.object_id = other_id_;
    auto got = co_await stack->non_service()->get_object(get);
    // Coroutine bodies use EXPECT with an explicit guard, because the ASSERT macros contain a
    // plain return, which a coroutine does not allow.
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got->object.object_raw, *tolm_base::codec::raw::to_vec(other_));
    }
    // The owner's id is known, but no object was written to the folder under it, so the lookup has
    // to miss.
    get.object_id = owner_;
    auto missing = co_await stack->non_service()->get_object(get);
    EXPECT_FALSE(missing.ok());
    if (!missing.ok()) {
      EXPECT_EQ(missing.error().msg(), "noc get object but not found: " + owner_.to_string());
    }

    // The owner's device is the OOD of the device itself and of its owner.
    for (const auto& id : {owner_device_, owner_}) {
      tolm_lib::UtilGetOODOutputRequest q;
      q.object_id = id;
      auto ood = co_await stack->util()->get_ood(q);
      EXPECT_TRUE(ood.ok());
      if (ood.ok()) {
        EXPECT_EQ(ood->list, std::vector<ObjectId>{owner_device_});
      }
    }
    tolm_lib::UtilGetOODOutputRequest q;
    q.object_id = dec_;
    auto none = co_await stack->util()->get_ood(q);
    // An unexpected success is mapped to Ok, so the comparison fails cleanly instead of asking a
    // successful result for its error.
    EXPECT_EQ(none.ok() ? HalvoErrorCode::Ok : none.error().code(), HalvoErrorCode::NotFound);

    // A post to the owner's device is kept in the folder; any other device
    // is out of reach.
    tolm_lib::NONPostObjectOutputRequest post;
    post.common.target = owner_device_;
    post.common.req_path = "/x/rivo/service/proof/";
    post.object.object_id = other_id_;
    // These bytes are not the encoding of `other_`, yet the post is expected to succeed and the
    // file to hold exactly them: the content is kept as given.
    post.object.object_raw = {1, 2, 3};
    auto posted = co_await stack->non_service()->post_object(post);
    EXPECT_TRUE(posted.ok());
    post.common.target = dec_;
    auto lost = co_await stack->non_service()->post_object(post);
    EXPECT_EQ(lost.ok() ? HalvoErrorCode::Ok : lost.error().code(), HalvoErrorCode::ConnectFailed);
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The kept file is named after the object id. If it were missing, the stream would yield no
  // bytes and the comparison below would fail.
  std::ifstream kept(owner_folder::posted_dir(owner_dir_) / other_id_.to_string(), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(bytes, (std::vector<char>{1, 2, 3}));
}

// Polls the task until it is no longer running (bounded).
asio::awaitable<HalvoResult<TransTaskState>> settle(std::shared_ptr<LocalTolmStack> stack, std::string id) {
  for (int i = 0; i < 1000; ++i) {
    tolm_lib::TransGetTaskStateOutputRequest q;
    q.task_id = id;
    auto s = co_await stack->trans()->get_task_state(q);
    if (!s.ok() || s->kind != TransTaskState::Kind::Running) co_return s;
    // Waiting on a timer instead of sleeping leaves the context's only thread free for other work
    // between polls.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return HalvoError(HalvoErrorCode::Timeout, "task still running");
}

TEST_F(LocalStackTest, TransferTasksHandTheFolderDataToTheChunkStore) {
  // Two files of one stream: 100 KiB and 50 KiB in 64 KiB chunks, the
  // second chunk spanning both files.
  const auto a = pattern(100 * 1024, 1);
  const auto b = pattern(50 * 1024, 2);
  write_file(owner_folder::data_dir(owner_dir_) / "a.bin", a);
  write_file(owner_folder::data_dir(owner_dir_) / "sub" / "b.bin", b);
  std::vector<uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // The stream is 102400 + 51200 = 153600 bytes, which gives chunks of 65536, 65536 and 22528. The
  // second takes the last 36864 bytes of a.bin and the first 28672 of b.bin, so the expected ids
  // hold only if a.bin comes before sub/b.bin.
  const uint32_t cs = 64 * 1024;
  auto pieces = owner_folder::split_data(owner_dir_, cs);
  ASSERT_TRUE(pieces.ok()) << pieces.error().to_string();
  ASSERT_EQ(pieces->size(), 3u);
  std::vector<ChunkId> ids;
  for (size_t i = 0; i < 3; ++i) {
    const size_t from = i * cs;
    const size_t len = std::min<size_t>(cs, stream.size() - from);
    std::vector<uint8_t> expect(stream.begin() + static_cast<ptrdiff_t>(from),
                                stream.begin() + static_cast<ptrdiff_t>(from + len));
    EXPECT_EQ((*pieces)[i].id, *ChunkId::calculate(expect)) << i;
    ids.push_back((*pieces)[i].id);
  }
  // A well-formed id of data that no file in the folder holds.
  ChunkId stranger = *ChunkId::calculate(pattern(1000, 9));

  struct Outcome {
    TransTaskState::Kind kind;
    HalvoErrorCode fault;
  };
  std::vector<Outcome> outcomes;
  auto r = with_stack([&](std::shared_ptr<LocalTolmStack> stack) -> asio::awaitable<HalvoResult<void>> {
    // Creates a task, waits for it to settle, deletes it twice and confirms that it is gone. The
    // settled state is read before the deletion, since afterwards the id can no longer be queried.
    auto run_one = [&](std::vector<ChunkId> list) -> asio::awaitable<HalvoResult<TransTaskState>> {
      tolm_lib::LocalTransCreateTaskOutputRequest req;
      req.chunk_list = std::move(list);
      req.device_list = {owner_device_};
      req.chunk_params = {0x00, 0x01, 0x00, 0x00};
      req.auto_start = true;
      auto id = co_await stack->trans()->create_task(req);
      if (!id.ok()) co_return std::move(id).error();
      auto s = co_await settle(stack, *id);
      tolm_lib::TransDeleteTaskOutputRequest del;
      del.task_id = *id;
      auto d = co_await stack->trans()->delete_task(del);
      EXPECT_TRUE(d.ok());
      // A requester that is no longer listed: nothing to remove, no error;
      // the task is gone.
      auto again = co_await stack->trans()->delete_task(del);
      EXPECT_TRUE(again.ok());
      tolm_lib::TransGetTaskStateOutputRequest gone;
      gone.task_id = *id;
      auto after = co_await stack->trans()->get_task_state(gone);
      EXPECT_EQ(after.ok() ? "" : after.error().msg(), "not find task id " + *id);
      co_return s;
    };
    // Round 0 asks for all three chunks and finishes. Round 1 asks for a known chunk and then the
    // stranger, and faults with NotFound. Round 2 asks for all three again, but the store refuses,
    // and its error code becomes the task's fault.
    for (int round = 0; round < 3; ++round) {
      if (round == 2) store_->fail = HalvoError(HalvoErrorCode::InvalidData, "chunk does not match its id");
      std::vector<ChunkId> list = round == 1 ? std::vector<ChunkId>{ids[0], stranger} : ids;
      HALVO_CO_TRY(auto s, co_await run_one(list));
      outcomes.push_back({s.kind, s.fault});
    }
    tolm_lib::TransGetTaskStateOutputRequest q;
    q.task_id = "nope";
    auto unknown = co_await stack->trans()->get_task_state(q);
    EXPECT_EQ(unknown.ok() ? "" : unknown.error().msg(), "convert base58 str to object id failed, len unmatch: str=nope");
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, TransTaskState::Kind::Finished);
  EXPECT_EQ(outcomes[1].kind, TransTaskState::Kind::Faulted);
  EXPECT_EQ(outcomes[1].fault, HalvoErrorCode::NotFound);
  EXPECT_EQ(outcomes[2].kind, TransTaskState::Kind::Faulted);
  EXPECT_EQ(outcomes[2].fault, HalvoErrorCode::InvalidData);
  // The first task's three chunks and the second's first one, with their
  // bytes and the chunk parameters.
  ASSERT_EQ(store_->got.size(), 4u);
  // Comparing by index also checks that chunks arrive in the order of the task's list.
  // Recalculating the id from the bytes shows that the content belongs to it.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(store_->got[i].id, ids[i]);
    EXPECT_EQ(*ChunkId::calculate(store_->got[i].bytes), ids[i]);
    EXPECT_EQ(store_->got[i].params, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));
  }
}

TEST_F(LocalStackTest, LocalDeviceIsMadeOnceAndTheFrontIsLoopbackOnly) {
  // A temporary key file left by a crash in the middle of a write, readable
  // by all, is neither reused nor left behind.
  fs::create_directories(tmp_.path() / "dev");
  { std::ofstream(tmp_.path() / "dev" / "device.key.tmp") << "stale"; }
  fs::permissions(tmp_.path() / "dev" / "device.key.tmp", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto first = load_or_make_local_device(tmp_.path() / "dev");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The second call must find what the first one stored; making a new device would change the ids.
  auto second = load_or_make_local_device(tmp_.path() / "dev");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->device_id, second->device_id);
  EXPECT_EQ(first->owner_id, second->owner_id);
  EXPECT_EQ(first->device.desc.owner, first->owner_id);
  // The comparison is exact: read and write for the owner, with no bits for group or others.
  EXPECT_EQ(fs::status(tmp_.path() / "dev" / "device.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(tmp_.path() / "dev" / "device.key.tmp"));

  params_.listen_address = "0.0.0.0";
  auto r = with_stack([](std::shared_ptr<LocalTolmStack>) -> asio::awaitable<HalvoResult<void>> {
    co_return tolm_base::halvo_ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
}

}  // namespace
}  // namespace tolm_mini::stack
