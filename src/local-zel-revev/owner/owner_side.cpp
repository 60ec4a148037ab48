/*
 * Serves an owner's folder to a miner and exchanges proof traffic with it. The chunk store answers
 * chunk reads straight from the data files, through a map of pieces that is built once and then
 * only read; its mutex guards just the read counters. The folder's object files are verified and
 * inserted into the noc, from which the GET routes answer by object id. The challenge is posted to
 * the miner, with retries while it starts, and a proof posted back is written to disk before it is
 * answered. Disk work on coroutine paths goes through run_blocking.
 */
#include "local_zel_revev/owner/owner_side.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_asio/blocking.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_rivo_client/contracts/family.h"

namespace local_zel_revev::owner {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace owner_folder = tolm_mini::stack::owner_folder;
using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// Splits the data once and indexes the pieces by chunk id. The chunk size must be the one the
// contract was built with, or the cuts and therefore the ids differ.
HalvoResult<std::shared_ptr<OwnerChunkStore>> OwnerChunkStore::open(const fs::path& folder, uint32_t chunk_size) {
  HALVO_TRY(auto pieces, owner_folder::split_data(folder, chunk_size));
  auto map = std::make_shared<Pieces>();
  for (auto& p : pieces) {
    // The id is copied out first because p is moved into the map in the same call that needs the
    // key.
    const ChunkId id = p.id;
    // emplace keeps the first piece on a repeated id, so two chunks of equal content share one
    // entry and chunk_count can be lower than the contract's chunk list.
    map->emplace(id, std::move(p));
  }
  return std::make_shared<OwnerChunkStore>(std::move(map));
}

// Looks the id up, counts the read, then loads the bytes from the data file on a blocking thread.
// Nothing is cached, so each call reads the disk again.
Task<std::unique_ptr<tolm_chunk_lib::Chunk>> OwnerChunkStore::get_chunk(ChunkId chunk) {
  auto it = pieces_->find(chunk);
  if (it == pieces_->end()) {
    co_return HalvoError(HalvoErrorCode::NotFound, "OwnerChunkStore::get_chunk/chunk error: " + chunk.to_string() +
                                                       " is no chunk of the owner's data");
  }
  // The optional hook is awaited before the counter rises and while no lock is held, so it may
  // suspend for as long as it likes.
  if (before_read_) co_await before_read_(chunk);
  {
    // The inner block releases the mutex before the next co_await. Held across a suspension, it
    // would block other readers and might be unlocked on a different thread.
    std::lock_guard lock(mu_);
    // Counted before the file is read, so a read that then fails is included.
    ++reads_[chunk];
  }
  // Capturing the shared pointer keeps the map alive for the blocking job, independently of this
  // store. at() cannot miss, because the id was found above and the map does not change.
  auto read = [pieces = pieces_, chunk]() { return owner_folder::read_piece(pieces->at(chunk)); };
  HALVO_CO_TRY(auto bytes, co_await tolm_asio::run_blocking(std::move(read)));
  co_return std::unique_ptr<tolm_chunk_lib::Chunk>(std::make_unique<tolm_chunk_lib::MemChunk>(std::move(bytes)));
}

Task<void> OwnerChunkStore::index_chunk(ChunkId id, const tolm_chunk_lib::Chunk&, std::optional<std::vector<uint8_t>>) {
  co_return HalvoError(HalvoErrorCode::NotSupport,
                       "OwnerChunkStore::index_chunk/chunk error: the owner stores no chunk (" + id.to_string() + ")");
}

asio::awaitable<bool> OwnerChunkStore::has_chunk(ChunkId chunk) { co_return pieces_->count(chunk) > 0; }

// A chunk that was never read has no entry and reports 0; find is used so that asking does not
// create one.
uint64_t OwnerChunkStore::reads(const ChunkId& id) const {
  std::lock_guard lock(mu_);
  auto it = reads_.find(id);
  return it == reads_.end() ? 0 : it->second;
}

// Reads the object files in the folder. A name that is not an id, or content that fails
// verification, skips that one file, while a read error ends the whole listing.
HalvoResult<std::vector<tolm_lib::NONObjectInfo>> folder_objects(const fs::path& folder) {
  std::vector<tolm_lib::NONObjectInfo> out;
  std::error_code ec;
  const fs::path dir = owner_folder::objects_dir(folder);
  // A folder without an objects directory yields an empty list, not an error.
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  if (ec) return HalvoError::from_io(ec, "list " + dir.string());
  // Directory iteration has no defined order; sorting makes the result, and so the insert order,
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto id = ObjectId::from_str(file.filename().string());
    if (!id.ok()) continue;  // temporaries and foreign files
    std::vector<uint8_t> raw;
    HALVO_CHECK(tolm_base::objects::object_file::read_file_into(file.string(), raw));
    tolm_lib::NONObjectInfo info(*id, std::move(raw));
    // Decoding also fills info.object, which put_folder_objects dereferences, so an entry must not
    // reach the output without passing here.
    if (!info.decode_and_verify().ok()) {
      TOLM_WARN(kTarget, "{} is no object of that id; left out", file.string());
      continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Returns how many objects were offered to the noc, including ones it already had. The first
// failing insert ends the loop and leaves the earlier ones stored. The noc is taken by reference
// and must outlive the coroutine.
Task<size_t> put_folder_objects(tolm_mini::yro_store::noc::NocStore& noc, fs::path folder) {
  auto list = [folder] { return folder_objects(folder); };
  HALVO_CO_TRY(auto objects, co_await tolm_asio::run_blocking(std::move(list)));
  for (auto& info : objects) {
    tolm_mini::yro_store::noc::NocInsertObjectRequest put;
    put.object_id = info.object_id;
    put.object_raw = info.object_raw;
    put.object = std::make_shared<tolm_base::AnyNamedObject>(*info.object);
    HALVO_CO_TRY(auto done, co_await noc.insert_object(put));
    TOLM_INFO(kTarget, "object {} in the noc: {}", info.object_id.to_string(),
              tolm_mini::yro_store::noc::to_string(done.result));
  }
  co_return objects.size();
}

HalvoResult<void> register_object_gets(tolm_mini::http_yro_server::HttpApp& app,
                                       std::shared_ptr<tolm_mini::yro_store::noc::NocStore> noc,
                                       tolm_base::DeviceId local_device) {
  // The endpoint holds its own shared pointer to the noc, so the routes stay usable after the
  // caller drops its handle.
  auto endpoint = [noc, local_device](tolm_asio::HttpServerRequest req) -> asio::awaitable<tolm_asio::HttpServerResponse> {
    using H = tolm_lib::RequestorHelper;
    auto id = H::decode_header<ObjectId>(req.headers, tolm_lib::kHeaderObjectId);
    if (!id.ok()) co_return H::trans_error(std::move(id).error());
    tolm_mini::yro_store::noc::NocGetObjectRequest get;
    get.source = local_device;
    get.object_id = *id;
    auto found = co_await noc->get_object(get);
    if (!found.ok()) co_return H::trans_error(std::move(found).error());
    // A lookup can succeed and still hold no row, or a row without raw bytes. Both are answered as
    // not found, since the response is built from the raw bytes.
    if (!*found || !(*found)->object_raw) {
      std::string text = "noc get object but not found: " + id->to_string();
      TOLM_INFO(kTarget, "{}", text);
      co_return H::trans_error(HalvoError(HalvoErrorCode::NotFound, std::move(text)));
    }
    TOLM_INFO(kTarget, "object {} answered to {}", id->to_string(),
              req.header(tolm_lib::kHeaderRemoteDevice) ? *req.header(tolm_lib::kHeaderRemoteDevice) : "?");
    co_return tolm_lib::NONRequestHandler::encode_response(tolm_lib::NONObjectInfo(*id, *(*found)->object_raw));
  };
  // The same endpoint is added with and without the trailing slash, so either form of the path
  // reaches it.
  for (const char* path : {"/non/", "/non"}) HALVO_CHECK(app.add_route("GET", path, endpoint));
  return tolm_base::halvo_ok();
}

void ProofTaker::register_on(tolm_lib::RouterHandlers& router, const ObjectId& service_dec_id, fs::path folder) {
  router.add_handler("OwnerProofTaker", service_dec_id, tolm_rivo_client::kRivoProofObjType,
                     tolm_lib::RouterHandlerAction::Default, std::make_shared<ProofTaker>(std::move(folder)));
}

tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> ProofTaker::call(
    const tolm_lib::RouterHandlerPostObjectRequest& request) {
  const auto& object = request.request.object;
  const ObjectId id = object.object_id;
  // The bytes are shared between the blocking write and the reply below, which spares copying them
  // into the closure.
  auto raw = std::make_shared<std::vector<uint8_t>>(object.object_raw);
  auto write = [folder = folder_, id, raw] {
    return owner_folder::write_object(owner_folder::posted_dir(folder), id, *raw);
  };
  // The write must succeed before a response is made: a sender that gets the proof back can rely
  // on it being on disk.
  HALVO_CO_CHECK(co_await tolm_asio::run_blocking(std::move(write)));
  TOLM_INFO(kTarget, "proof {} taken from {}", id.to_string(), 
            request.request.common.source.zone.device ? request.request.common.source.zone.device->to_string() : "?");
  tolm_lib::NONPostObjectInputResponse resp;
  resp.object = tolm_lib::NONObjectInfo(id, *raw);
  co_return tolm_lib::RouterHandlerPostObjectResult{
      tolm_lib::RouterHandlerAction::Response, HalvoResult<tolm_lib::NONPostObjectInputResponse>(std::move(resp))};
}

namespace {

// A miner still starting: not reachable yet, or its challenge handler not
// registered yet.
bool worth_again(HalvoErrorCode code) {
  // A timeout leaves open whether the miner got the challenge, so a retry may deliver it twice;
  // both deliveries carry the same id and bytes.
  return code == HalvoErrorCode::ConnectFailed || code == HalvoErrorCode::ConnectInterZoneFailed ||
         code == HalvoErrorCode::NotConnected || code == HalvoErrorCode::Timeout || code == HalvoErrorCode::NotHandled;
}

}  // namespace

// Reads the challenge once, then posts it until the miner takes it, refuses it for a lasting
// reason, or the time runs out. The requestor is held by reference and must outlive the coroutine.
Task<void> post_challenge_to(tolm_lib::NONRequestorInterface& requestor, fs::path folder, OwnerContract contract,
                             tolm_base::DeviceId miner, ObjectId dec_id, PostLimits limits) {
  auto read = [folder, id = contract.challenge] { return owner_folder::read_object(folder, id); };
  HALVO_CO_TRY(auto raw, co_await tolm_asio::run_blocking(std::move(read)));
  if (!raw) {
    co_return HalvoError(HalvoErrorCode::NotFound, "post_challenge_to/challenge error: " +
                                                       contract.challenge.to_string() + " is not in " +
                                                       owner_folder::objects_dir(folder).string());
  }
  // The clock starts after the file is read, so disk time does not use up the limit.
  const auto until = std::chrono::steady_clock::now() + limits.total;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (unsigned attempt = 1;; ++attempt) {
    // The request is moved into each post, so it is built afresh from the kept bytes every round.
    tolm_lib::NONPostObjectOutputRequest req;
    req.common.dec_id = dec_id;
    req.common.level = tolm_lib::NONAPILevel::Router;
    req.common.target = miner.object_id();
    req.object = tolm_lib::NONObjectInfo(contract.challenge, *raw);
    auto posted = co_await requestor.post_object(std::move(req));
    if (posted.ok()) {
      TOLM_INFO(kTarget, "challenge {} of contract {} taken by the miner {}", contract.challenge.to_string(),
                contract.contract.to_string(), miner.to_string());
      co_return tolm_base::halvo_ok();
    }
    // Gives up when the next try could not start before the deadline. With a total of 50 ms and a
    // pause of 10 ms, tries at 0, 10, 20 and 30 ms may be followed by another, but one failing at
    // 40 ms is the last. A post already under way is not cut short.
    if (!worth_again(posted.error().code()) || std::chrono::steady_clock::now() + limits.pause >= until) {
      co_return HalvoError(posted.error().code(),
                           fmt::format("post_challenge_to/post error: the miner {} refused challenge {} (try {}): {}",
                                       miner.to_string(), contract.challenge.to_string(), attempt,
                                       posted.error().msg()));
    }
    TOLM_INFO(kTarget, "the miner {} takes no challenge yet ({}); trying again", miner.to_string(),
              posted.error().to_string());
    pause.expires_after(limits.pause);
    // Redirecting the error keeps an aborted wait from throwing; the loop then simply goes on to
    // the next try.
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace local_zel_revev::owner
