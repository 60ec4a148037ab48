// The chunk sync loop and the sync of one contract: download, merkle root
// over the contract meta and the chunks, its commit on chain, and the store
// records that move the contract from Syncing to Storing.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

constexpr std::string_view kTarget = kRevevChallengeTarget;
constexpr unsigned kDeviceObjType = 1;
using tolm_rivo_client::RivoDataSourceChangedState;
using zel_revev::mysql_store::ContractStatus;
using zel_revev::mysql_store::StoreConnection;
using tolm_base::ChunkId;

const RivoDataSourceChangedState* sync_changed_state(const tolm_rivo_client::RivoContractState& s) {
  return std::get_if<RivoDataSourceChangedState>(&s.value);
}

std::vector<ObjectId> one(const ObjectId& id) { return std::vector<ObjectId>{id}; }

}  // namespace

boost::asio::awaitable<void> RivoRevev::sync_chunk_data_loop(std::shared_ptr<RivoRevev> self) {
  self->sync_loop_started_.store(true);
  for (;;) {
    co_await sync_pass(self);
    co_await self->clock().sleep(std::chrono::seconds(kSyncInterval));
    if (self->stopped()) co_return;
  }
}

void RivoRevev::start_sync_pass(const boost::asio::any_io_executor& executor) {
  if (!sync_loop_started_.load() || stopped()) return;
  boost::asio::co_spawn(executor, sync_pass(shared_from_this()), boost::asio::detached);
}

boost::asio::awaitable<void> RivoRevev::sync_pass(std::shared_ptr<RivoRevev> self) {
  auto executor = co_await boost::asio::this_coro::executor;
  TOLM_TRACE(kTarget, "start sync chunk data");
  self->start_refetches(executor);
  auto listed = co_await self->list_sync_contracts();
  if (!listed.ok()) {
    TOLM_INFO(kTarget, "no data wait sync");
    co_return;
  }
  for (const auto& id : *listed) {
    // Checked and inserted under one holding of the set's mutex, so a
    // contract never gets a second task while its first one runs (a pass
    // started by a challenge may run beside the loop's own), no more than
    // the cap run at once, and a contract whose last sync failed waits out
    // its back-off.
    if (!self->try_add_syncing(id)) continue;
    boost::asio::co_spawn(executor, sync_task(self, id), boost::asio::detached);
  }
}

Task<std::vector<ObjectId>> RivoRevev::list_sync_contracts() {
  HALVO_CO_TRY(auto meta, co_await meta_store().create_meta_connection());
  co_return co_await meta.conn().get_sync_contracts();
}

boost::asio::awaitable<void> RivoRevev::sync_task(std::shared_ptr<RivoRevev> self, ObjectId id) {
  auto r = co_await self->sync_contract_data_proc(id);
  self->remove_syncing(id, r.ok());
  if (r.ok()) {
    // A completed sync queued the proof of the challenge that asked for the
    // data.
    auto ex = co_await boost::asio::this_coro::executor;
    self->start_proof_pass(ex);
  }
  if (!r.ok()) TOLM_ERROR(kTarget, "sync contract {} err {}", id.to_string(), r.error().to_string());
}

Task<void> RivoRevev::release_fetched(StoreConnection& c, ObjectId id, const std::vector<ChunkId>& kept,
                                      const std::vector<ChunkId>& fetched) {
  std::vector<ChunkId> own;
  for (const auto& f : fetched) {
    if (std::find(kept.begin(), kept.end(), f) == kept.end() && std::find(own.begin(), own.end(), f) == own.end()) {
      own.push_back(f);
    }
  }
  if (own.empty()) co_return tolm_base::halvo_ok();
  // Taking this contract's reference on and off again leaves chunks that
  // other contracts hold referenced, and lists the others for deletion.
  HALVO_CO_CHECK(co_await c.add_chunk_ref(id, own));
  co_return co_await c.remove_chunk_ref(id, own);
}

Task<std::vector<ChunkId>> RivoRevev::chunks_to_fetch(StoreConnection& c, const std::vector<ChunkId>& chunks,
                                                      uint32_t chunk_size) {
  std::vector<ChunkId> out;
  for (const auto& chunk : chunks) {
    // Held whole with its merkle record: an earlier attempt fetched it. A
    // chunk marked damaged is fetched again.
    auto asking = local_store().exist(chunk);
    if (co_await std::move(asking) && !local_store().damaged().contains(chunk) &&
        (co_await c.get_chunk_merkle(chunk, chunk_size)).ok()) {
      continue;
    }
    out.push_back(chunk);
  }
  co_return out;
}

Task<void> RivoRevev::sync_contract_data_proc(ObjectId id) {
  // What a run killed mid-download left of the contract's transfer tasks
  // would stay for good: the next run asks for another chunk list.
  HALVO_CO_CHECK(co_await downloader().release_leftovers(id));
  // 1. Checks on a plain connection, dropped before the download.
  HALVO_CO_TRY(auto meta, co_await meta_store().create_meta_connection());
  StoreConnection& conn = meta.conn();
  HALVO_CO_TRY(auto contract, co_await conn.get_contract<RivoContract>(id));
  if (!contract) {
    // Removed meanwhile (its order ended): nothing is left to sync.
    TOLM_INFO(kTarget, "sync contract {}: the contract is gone, its sync ends", id.to_string());
    co_return co_await conn.remove_sync_contract(one(id));
  }
  HALVO_CO_TRY(auto info, co_await conn.get_contract_info(id));
  if (info.down_status != ContractStatus::Syncing) co_return tolm_base::halvo_ok();
  HALVO_CO_TRY(auto syncing, co_await conn.get_syncing_state<RivoContractStateObject>(id));
  if (!contract || !syncing) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("RivoRevev::sync_contract_data_proc/contract error: {} lacks its {}", id.to_string(),
                                     contract ? "syncing state" : "contract object"));
  }
  HALVO_CO_TRY(auto challenge, co_await conn.get_challenge<RivoChallengeObject>(id));
  const auto state = syncing->state();
  const RivoDataSourceChangedState* change = sync_changed_state(state);
  bool expired = !challenge;
  uint64_t expire_at = 0;
  if (challenge) {
    HALVO_CO_TRY(expire_at, challenge->expire_at());
    expired = expire_at < clock().now();
  }
  if (expired) {
    // 2. Given up before the download; what earlier attempts fetched for
    // the state and no contract holds is listed for deletion.
    HALVO_CO_CHECK(co_await meta.begin());
    if (change) {
      HALVO_CO_TRY(auto old_chunks, co_await conn.get_chunks(id));
      const std::vector<ChunkId> kept = old_chunks ? std::move(*old_chunks) : std::vector<ChunkId>{};
      std::vector<ChunkId> held;
      for (const auto& c : change->chunks) {
        auto asking = local_store().exist(c);
        if (co_await std::move(asking)) held.push_back(c);
      }
      HALVO_CO_CHECK(co_await release_fetched(conn, id, kept, held));
    }
    if (change && change->prev_change) {
      info.down_status = ContractStatus::Storing;
      HALVO_CO_CHECK(co_await conn.set_contract_info(id, info));
    } else if (change) {
      HALVO_CO_CHECK(co_await conn.remove_contract(one(id)));
    }
    HALVO_CO_CHECK(co_await conn.remove_proof_contract(one(id)));
    HALVO_CO_CHECK(co_await conn.remove_sync_contract(one(id)));
    HALVO_CO_CHECK(co_await meta.commit());
    co_return tolm_base::halvo_ok();
  }
  if (!change) co_return tolm_base::halvo_ok();
  const RivoDataSourceChangedState s = *change;
  const bool is_new = !s.prev_change;
  const uint32_t chunk_size = contract->desc.desc_content.witness.effective_chunk_size();
  uint64_t new_size = 0;
  for (const auto& c : s.chunks) new_size += c.len();

  // 3. Download, before the contract's lock is taken.
  if (!contract->desc.owner) {
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("RivoRevev::sync_contract_data_proc/owner error: contract {} has no owner",
                                     id.to_string()));
  }
  HALVO_CO_TRY(ObjectId ood, co_await tolm_client().resolve_ood(*contract->desc.owner));
  if (ood.obj_type_code() != tolm_base::ObjectTypeCode::Device) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("try convert from object id to named object id failed, mismatch obj_type_code, "
                                     "expect obj_type_code is: {}, current obj_type_code is: {}",
                                     kDeviceObjType, static_cast<unsigned>(ood.obj_type_code())));
  }
  HALVO_CO_TRY(std::vector<tolm_base::ChunkId> wanted, co_await chunks_to_fetch(conn, s.chunks, chunk_size));
  {
    // No connection is held while the data travels.
    auto released = std::move(meta);
  }
  if (!wanted.empty()) {
    std::vector<ObjectId> sources{ood};
    HALVO_CO_CHECK(co_await downloader().download(std::move(wanted), std::move(sources), chunk_size, expire_at, id));
  }

  // 4. Commit under the contract's lock.
  HALVO_CO_TRY(auto locked, co_await meta_store().create_locked_meta_connection(contract_lock_name(id)));
  auto& l = locked.conn;
  HALVO_CO_CHECK(co_await l.begin());
  HALVO_CO_TRY(auto queued, co_await l->get_sync_contracts());
  if (std::find(queued.begin(), queued.end(), id) == queued.end()) {
    // Its row went while the data travelled (the contract was removed):
    // the sync ends, and what it fetched is listed for deletion.
    TOLM_INFO(kTarget, "sync contract {}: no longer queued, its sync ends", id.to_string());
    HALVO_CO_CHECK(co_await release_fetched(l.conn(), id, {}, s.chunks));
    co_return co_await l.commit();
  }
  HALVO_CO_TRY(auto fresh, co_await l->get_contract_info(id));
  HALVO_CO_TRY(auto old_chunks, co_await l->get_chunks(id));
  std::vector<tolm_base::ChunkId> chunks = old_chunks ? std::move(*old_chunks) : std::vector<tolm_base::ChunkId>{};
  chunks.insert(chunks.end(), s.chunks.begin(), s.chunks.end());
  HALVO_CO_TRY(auto list_bytes, tolm_base::codec::raw::to_vec(chunks));
  if (!s.stored_hash || *s.stored_hash != tolm_base::hash_data(list_bytes)) {
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("RivoRevev::sync_contract_data_proc/stored_hash error: contract {} state's chunk "
                                     "list hash {} differs from the stored list's {}",
                                     id.to_string(), s.stored_hash ? s.stored_hash->to_hex_string() : "(none)",
                                     tolm_base::hash_data(list_bytes).to_hex_string()));
  }

  // 4.5 The contract merkle root over the meta and the chunk roots.
  HALVO_CO_TRY(auto meta_bytes, co_await contract_store::contract_meta_bytes(l.conn(), *contract, *syncing));
  if (!meta_bytes) {
    // 6. A state of the chain is missing: given up, the old data kept and
    // the new listed for deletion.
    HALVO_CO_CHECK(co_await l->remove_sync_contract(one(id)));
    HALVO_CO_CHECK(co_await release_fetched(l.conn(), id, {chunks.begin(), chunks.end() - static_cast<ptrdiff_t>(
                                                                                  s.chunks.size())},
                                            s.chunks));
    fresh.down_status = ContractStatus::Storing;
    HALVO_CO_CHECK(co_await l->set_contract_info(id, fresh));
    HALVO_CO_CHECK(co_await l.commit());
    co_return tolm_base::halvo_ok();
  }
  HALVO_CO_TRY(auto pairs, co_await l->get_merkle_hash(chunks, chunk_size));
  std::vector<tolm_base::HashValue> chunk_roots;
  chunk_roots.reserve(pairs.size());
  for (const auto& p : pairs) chunk_roots.push_back(p.second);
  HALVO_CO_TRY(auto root, merkle::contract_merkle_root(*meta_bytes, chunk_roots, chunk_size));

  // 4.6 The chain compares and records the root.
  auto committed = co_await chain().add_contract_merkle(id, root.data_block_count, root.root);
  if (committed.ok()) {
    HALVO_CO_CHECK(co_await l->set_chunks(id, chunks));
    fresh.meta_hash = root.meta_roots;
    uint64_t stored = 0;
    for (const auto& c : chunks) stored += c.len();
    fresh.stored_size = stored;
    fresh.down_status = ContractStatus::Storing;
    HALVO_CO_CHECK(co_await l->set_contract_info(id, fresh));
    HALVO_CO_TRY(ObjectId state_id, syncing->id());
    HALVO_CO_CHECK(co_await l->update_syncing_state_and_state<RivoContractStateObject>(id, state_id));
    HALVO_CO_CHECK(co_await l->remove_sync_contract(one(id)));
    HALVO_CO_CHECK(co_await l->add_proof_contract(one(id)));
    HALVO_CO_CHECK(co_await l->add_chunk_ref(id, s.chunks));
    HALVO_CO_CHECK(co_await l->remove_chunk_del(s.chunks));
    if (is_new) HALVO_CO_CHECK(co_await l->add_available_contract(one(id)));
    HALVO_CO_CHECK(co_await l.commit());
    // 5. The figures follow only a committed sync; their errors are dropped.
    auto added = co_await add_used_stat(new_size, is_new ? 1 : 0);
    (void)added;
    co_return tolm_base::halvo_ok();
  }
  if (committed.error().code() != HalvoErrorCode::dec(zel::kMerkleRootVerifyFailed)) co_return std::move(committed).error();

  // Refused by the chain: the data is not the owner's, so nothing of it is
  // kept or counted. The contract keeps its old records (a new one goes, as
  // on the give-up path), and the chunks fetched for it that no contract
  // holds are queued for deletion.
  HALVO_CO_CHECK(co_await l->remove_sync_contract(one(id)));
  const size_t old_count = chunks.size() - s.chunks.size();
  HALVO_CO_CHECK(co_await release_fetched(l.conn(), id, {chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(old_count)},
                                          s.chunks));
  if (is_new) {
    HALVO_CO_CHECK(co_await l->remove_contract(one(id)));
    HALVO_CO_CHECK(co_await l->remove_proof_contract(one(id)));
  } else {
    fresh.down_status = ContractStatus::Storing;
    HALVO_CO_CHECK(co_await l->set_contract_info(id, fresh));
  }
  HALVO_CO_CHECK(co_await l.commit());
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_rivo_revev::revev_challenge
