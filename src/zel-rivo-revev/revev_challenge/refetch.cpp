// Damaged chunks fetched again. A checked read of an answer marks a chunk
// whose bytes no longer give its stored merkle data; the sync's passes start
// a fetch of the marked chunks of each contract from that contract's owner,
// through the sync's downloader. The chunk store takes a fetched chunk as it
// takes any: checked against its id, then (for a marked chunk) written over
// the damaged file and indexed anew, and the mark goes.
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

constexpr std::string_view kTarget = kRevevChallengeTarget;

}  // namespace

void RivoRevev::start_refetches(const boost::asio::any_io_executor& executor) {
  struct Marked {
    std::vector<tolm_base::ChunkId> chunks;
    uint32_t chunk_size = 0;
  };
  std::map<ObjectId, Marked> by_contract;
  for (const auto& entry : local_store().damaged().list()) {
    Marked& m = by_contract[entry.contract];
    m.chunks.push_back(entry.chunk);
    m.chunk_size = entry.chunk_size;
  }
  for (auto& [contract, marked] : by_contract) {
    if (!refetching_.try_add(contract, clock().now())) continue;
    boost::asio::co_spawn(executor, refetch_task(shared_from_this(), contract, std::move(marked.chunks), marked.chunk_size),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<void> RivoRevev::refetch_task(std::shared_ptr<RivoRevev> self, ObjectId contract_id,
                                                     std::vector<tolm_base::ChunkId> chunks, uint32_t chunk_size) {
  auto r = co_await self->refetch_chunks(contract_id, std::move(chunks), chunk_size);
  // An owner away fails every try alike: the wait doubles, as a sync's.
  self->refetching_.remove(contract_id, r.ok(), self->clock().now());
  if (!r.ok()) {
    TOLM_ERROR(kTarget, "fetch damaged chunks of contract {} again err {}", contract_id.to_string(),
               r.error().to_string());
  }
}

Task<void> RivoRevev::refetch_chunks(ObjectId contract_id, std::vector<tolm_base::ChunkId> chunks,
                                     uint32_t chunk_size) {
  ObjectId ood;
  {
    HALVO_CO_TRY(auto meta, co_await meta_store().create_meta_connection());
    HALVO_CO_TRY(auto contract, co_await meta.conn().get_contract<RivoContract>(contract_id));
    if (!contract || !contract->desc.owner) {
      // The marks stay: the bytes are still damaged.
      co_return HalvoError(HalvoErrorCode::NotFound,
                           fmt::format("RivoRevev::refetch_chunks/contract error: contract {} {}",
                                       contract_id.to_string(), contract ? "has no owner" : "is not stored"));
    }
    HALVO_CO_TRY(ood, co_await tolm_client().resolve_ood(*contract->desc.owner));
  }  // no connection is held while the chunks travel
  if (ood.obj_type_code() != tolm_base::ObjectTypeCode::Device) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("RivoRevev::refetch_chunks/owner error: the owner's OOD {} of contract {} is no "
                                     "device",
                                     ood.to_string(), contract_id.to_string()));
  }
  constexpr uint64_t kUsPerSecond = 1000000;
  const uint64_t deadline = clock().now() + static_cast<uint64_t>(kRefetchWindow.count()) * kUsPerSecond;
  std::vector<ObjectId> sources{ood};
  HALVO_CO_CHECK(co_await downloader().download(chunks, std::move(sources), chunk_size, deadline, contract_id));
  for (const auto& chunk : chunks) {
    if (!local_store().damaged().contains(chunk)) continue;
    co_return HalvoError(HalvoErrorCode::Failed,
                         fmt::format("RivoRevev::refetch_chunks/chunk error: the download of {} ended without storing "
                                     "it again",
                                     chunk.to_string()));
  }
  TOLM_INFO(kTarget, "{} damaged chunks of contract {} fetched again from {}", chunks.size(), contract_id.to_string(),
            ood.to_string());
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_rivo_revev::revev_challenge
