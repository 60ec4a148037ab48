#pragma once
// The data owner's side on the object network: what the owner program adds
// to an opened object stack of its own device so that a miner can take one
// storage contract from it.
//   - OwnerChunkStore: the contract's chunks, read from the folder's data
//     files, for the stack's chunk manager to upload from;
//   - the folder's objects (device, owner, contract, state, challenge) put
//     into the stack's noc, and GET "/non/" answered from that noc (a miner
//     fetches the contract and its state from the device that posted the
//     challenge);
//   - ProofTaker: the storage-guarantee service's side in a local run, the
//     router handler that keeps the proof a miner posts and answers with it;
//   - post_challenge_to: the challenge posted to the miner's device.
//
//   auto store = OwnerChunkStore::open(folder, chunk_size);   // to the stack
//   co_await put_folder_objects(*noc, folder);
//   register_object_gets(app, noc, local_device);
//   ProofTaker::register_on(*router, service_dec_id, folder);
//   co_await post_challenge_to(requestor, folder, contract, miner, dec_id, limits);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local_zel_revev/owner/rivo_owner.h"
#include "tolm_base/objects/device.h"
#include "tolm_lib/requestors.h"
#include "tolm_lib/router_handlers.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_mini/yro_store/noc.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"

namespace local_zel_revev::owner {

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

// The chunks of the folder's data stream, cut at the contract's chunk size,
// served from the files where they lie: the chunk store the owner's object
// stack uploads from. A chunk whose file changed under it is not served
// (get_chunk fails InvalidData); nothing is ever stored into it.
class OwnerChunkStore final : public zel_revev::revev_chunk_cache::TransChunkCache {
 public:
  // The data files are read once here to learn the chunks' ids.
  [[nodiscard]] static HalvoResult<std::shared_ptr<OwnerChunkStore>> open(const std::filesystem::path& folder,
                                                                          uint32_t chunk_size);
  using Pieces = std::map<tolm_base::ChunkId, tolm_mini::stack::owner_folder::DataPiece>;
  explicit OwnerChunkStore(std::shared_ptr<const Pieces> pieces) : pieces_(std::move(pieces)) {}

  Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(tolm_base::ChunkId id) override;
  // NotSupport: the owner's data is its files.
  Task<void> index_chunk(tolm_base::ChunkId id, const tolm_chunk_lib::Chunk& chunk,
                         std::optional<std::vector<uint8_t>> chunk_params) override;
  boost::asio::awaitable<bool> has_chunk(tolm_base::ChunkId id) override;

  size_t chunk_count() const { return pieces_->size(); }
  // How often the chunk was read for a peer so far.
  uint64_t reads(const tolm_base::ChunkId& id) const;
  // Test-only: awaited before each read (a test holds the upload there).
  using BeforeRead = std::function<boost::asio::awaitable<void>(const tolm_base::ChunkId&)>;
  void set_before_read_for_test(BeforeRead hook) { before_read_ = std::move(hook); }

 private:
  std::shared_ptr<const Pieces> pieces_;
  mutable std::mutex mu_;
  std::map<tolm_base::ChunkId, uint64_t> reads_;
  BeforeRead before_read_;
};

// Every object kept under <folder>/objects, decoded and id-checked, in id
// order; files that are no object of their name are skipped.
[[nodiscard]] HalvoResult<std::vector<tolm_lib::NONObjectInfo>> folder_objects(const std::filesystem::path& folder);

// Puts the folder's objects into the noc as the local device's own; the
// number put.
Task<size_t> put_folder_objects(tolm_mini::yro_store::noc::NocStore& noc, std::filesystem::path folder);

// GET "/non/" and "/non": the object named by tolm-object-id, from the noc;
// NotFound when it is not there.
[[nodiscard]] HalvoResult<void> register_object_gets(tolm_mini::http_yro_server::HttpApp& app,
                                                     std::shared_ptr<tolm_mini::yro_store::noc::NocStore> noc,
                                                     tolm_base::DeviceId local_device);

// The storage-guarantee service's proof intake in a local run: a proof
// posted for the service is kept as <folder>/posted/<id> and answered with
// itself (the miner reads the service's answer back as a proof).
class ProofTaker final : public tolm_lib::RouterHandler {
 public:
  explicit ProofTaker(std::filesystem::path folder) : folder_(std::move(folder)) {}
  static void register_on(tolm_lib::RouterHandlers& router, const ObjectId& service_dec_id,
                          std::filesystem::path folder);
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& request) override;

 private:
  std::filesystem::path folder_;
};

struct PostLimits {
  // The whole of the tries; a miner that is still starting is tried again.
  std::chrono::milliseconds total{std::chrono::seconds(120)};
  std::chrono::milliseconds pause{std::chrono::milliseconds(500)};
};

// Posts the folder's challenge to vport 84 of `miner` for the service
// `dec_id`. A miner that cannot be reached yet, or that takes no challenge
// yet (its handler registers late in its start-up), is tried again until
// `limits.total`; any other refusal is the answer at once.
Task<void> post_challenge_to(tolm_lib::NONRequestorInterface& requestor, std::filesystem::path folder,
                             OwnerContract contract, tolm_base::DeviceId miner, ObjectId dec_id,
                             PostLimits limits = {});

}  // namespace local_zel_revev::owner
