// The proof loop: each pending challenge of the storage-guarantee service is
// answered with a proof object over the sampled bytes, posted to the service
// on the owner's OOD device.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "tolm_rivo_client/proof/proof_object.h"
#include "zel_rivo_revev/revev_challenge/local_store_chunk_reader.h"
#include "zel_rivo_revev/revev_challenge/proof_request.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

constexpr std::string_view kTarget = kRevevChallengeTarget;
constexpr uint32_t kStateSourceCurrent = 1;
constexpr std::string_view kProofPath = "/rivo/service/proof/";
using zel_revev::mysql_store::ContractStatus;
using zel_revev::mysql_store::MetaConnection;

// Ok(true): nothing is owed any more.
Task<bool> remove_entry(MetaConnection& conn, const ObjectId& id) {
  HALVO_CO_CHECK(co_await conn.begin());
  std::vector<ObjectId> one{id};
  HALVO_CO_CHECK(co_await conn->remove_proof_contract(one));
  HALVO_CO_CHECK(co_await conn.commit());
  co_return true;
}

}  // namespace

std::string proof_chunk_list_text(const std::vector<tolm_base::ChunkId>& chunks) {
  // A long list shows its first five only.
  size_t shown = chunks.size() >= 50 ? 5 : chunks.size();
  std::string out = "[";
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += chunks[i].to_string();
  }
  return out + "]";
}

std::string proof_request_path(const ObjectId& device, const ObjectId& dec_id) {
  return fmt::format("/{}/{}/{}", device.to_string(), dec_id.to_string(), kProofPath);
}

boost::asio::awaitable<void> RivoRevev::proof_chunk_data_loop(std::shared_ptr<RivoRevev> self) {
  self->proof_loop_started_.store(true);
  for (;;) {
    co_await proof_passes(self);
    co_await self->clock().sleep(std::chrono::seconds(kProofInterval));
    if (self->stopped()) co_return;
  }
}

void RivoRevev::start_proof_pass(const boost::asio::any_io_executor& executor) {
  if (!proof_loop_started_.load() || stopped()) return;
  boost::asio::co_spawn(executor, proof_passes(shared_from_this()), boost::asio::detached);
}

boost::asio::awaitable<void> RivoRevev::proof_passes(std::shared_ptr<RivoRevev> self) {
  {
    // A pass asked for while one lists is run by that one once it is done:
    // the listings of a burst of asks come down to two.
    std::lock_guard lock(self->proof_pass_mu_);
    if (self->proof_pass_running_) {
      self->proof_pass_again_ = true;
      co_return;
    }
    self->proof_pass_running_ = true;
  }
  for (;;) {
    co_await proof_pass(self);
    std::lock_guard lock(self->proof_pass_mu_);
    if (!self->proof_pass_again_) {
      self->proof_pass_running_ = false;
      co_return;
    }
    self->proof_pass_again_ = false;
  }
}

boost::asio::awaitable<void> RivoRevev::proof_pass(std::shared_ptr<RivoRevev> self) {
  auto executor = co_await boost::asio::this_coro::executor;
  TOLM_TRACE(kTarget, "start proof chunk data");
  // The listing connection lives for the pass.
  auto listing = co_await self->meta_store().create_meta_connection();
  if (!listing.ok()) co_return;
  auto ids = co_await listing->conn().get_proof_contracts();
  if (!ids.ok()) {
    TOLM_ERROR(kTarget, "contract_proof_set err {}", ids.error().to_string());
    co_return;
  }
  for (const auto& id : *ids) {
    // Checked and inserted under one holding of the set's lock: one proof
    // task per contract, no more than the cap at once, and a contract whose
    // last post failed waits out its back-off.
    if (!self->proving_.try_add(id, self->clock().now())) continue;
    boost::asio::co_spawn(executor, proof_task(self, id), boost::asio::detached);
  }
}

boost::asio::awaitable<void> RivoRevev::proof_task(std::shared_ptr<RivoRevev> self, ObjectId id) {
  auto r = co_await self->resp_contract_proof_posted(id);
  self->proving_.remove(id, r.ok() && *r, self->clock().now());
  if (!r.ok()) TOLM_ERROR(kTarget, "resp contract {} proof failed {}", id.to_string(), r.error().to_string());
}

Task<void> RivoRevev::resp_contract_proof(ObjectId id) {
  HALVO_CO_CHECK(co_await resp_contract_proof_posted(id));
  co_return tolm_base::halvo_ok();
}

Task<bool> RivoRevev::resp_contract_proof_posted(ObjectId id) {
  std::optional<RivoChallengeObject> challenge;
  std::optional<RivoContract> contract;
  std::vector<tolm_base::ChunkId> chunks;
  {
    HALVO_CO_TRY(auto locked, co_await meta_store().create_locked_meta_connection(contract_lock_name(id)));
    auto& l = locked.conn;
    // A task of an earlier pass may have posted the proof and taken the
    // entry since this pass listed it.
    HALVO_CO_TRY(bool pending, co_await l->has_proof_contract(id));
    if (!pending) co_return true;
    HALVO_CO_TRY(challenge, co_await l->get_challenge<RivoChallengeObject>(id));
    if (!challenge) co_return co_await remove_entry(l, id);
    HALVO_CO_TRY(uint64_t expire_at, challenge->expire_at());
    if (expire_at < clock().now()) co_return co_await remove_entry(l, id);
    HALVO_CO_TRY(auto info, co_await l->get_contract_info(id));
    if (info.down_status == ContractStatus::Syncing) co_return true;
    HALVO_CO_TRY(contract, co_await l->get_contract<RivoContract>(id));
    if (!contract) {
      co_return HalvoError(HalvoErrorCode::NotFound,
                           fmt::format("RivoRevev::resp_contract_proof/contract error: {} has a challenge but no "
                                       "contract record",
                                       id.to_string()));
    }
    if (challenge->state_ref() == kStateSourceCurrent) {
      HALVO_CO_TRY(auto current, co_await l->get_contract_state<RivoContractStateObject>(id));
      if (!current) co_return co_await remove_entry(l, id);
      HALVO_CO_TRY(ObjectId current_id, current->id());
      if (current_id != challenge->contract_state()) {
        TOLM_INFO(kTarget, "contract {} state err.cur {} expect {}", id.to_string(), current_id.to_string(),
                  challenge->contract_state().to_string());
        co_return co_await remove_entry(l, id);
      }
      HALVO_CO_TRY(auto stored, co_await l->get_chunks(id));
      if (stored) chunks = std::move(*stored);
    } else {
      HALVO_CO_TRY(auto named, co_await l->get_state<RivoContractStateObject>(challenge->contract_state()));
      if (!named) co_return co_await remove_entry(l, id);
      auto st = named->state();
      const auto* change = std::get_if<tolm_rivo_client::RivoDataSourceChangedState>(&st.value);
      if (!change) {
        co_return HalvoError(HalvoErrorCode::InvalidData,
                             fmt::format("RivoRevev::resp_contract_proof/state error: state {} of contract {} is no "
                                         "data source change",
                                         challenge->contract_state().to_string(), id.to_string()));
      }
      chunks = change->chunks;
    }
  }
  // The proof is computed and posted without the contract's lock.
  if (!contract->desc.owner) {
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("RivoRevev::resp_contract_proof/owner error: contract {} has no owner",
                                     id.to_string()));
  }
  const ObjectId owner = *contract->desc.owner;
  if (!parts_.service) {
    co_return HalvoError(HalvoErrorCode::NotInit,
                         "RivoRevev::resp_contract_proof/service error: no storage-guarantee service is configured");
  }
  const tolm_rivo_client::RivoService& service = *parts_.service;
  TOLM_INFO(kTarget, "challenge: {} chunks: {}", tolm_base::log::quote_cut(challenge->to_string()),
            proof_chunk_list_text(chunks));
  // The sampled bytes are checked against the chunks' stored merkle data.
  auto checked = std::make_shared<merkle::CheckedChunkReads>(
      parts_.local_store, std::make_shared<merkle::StoreChunkMerkleSource>(parts_.meta_store),
      contract->desc.desc_content.witness.effective_chunk_size(), id);
  auto reader = std::make_unique<LocalStoreChunkReader>(parts_.local_store, std::move(checked));
  auto computing = tolm_rivo_client::RivoProofObject::from_challenge(*challenge, chunks, std::move(reader), service);
  auto proof = co_await std::move(computing);
  if (!proof.ok()) {
    // The entry stays: the data may be readable again at the next pass.
    TOLM_ERROR(kTarget, "contract {} proof compute err {}", id.to_string(), proof.error().to_string());
    co_return std::move(proof).error();
  }
  HALVO_CO_TRY(ObjectId ood, co_await tolm_client().resolve_ood(owner));
  std::string path = proof_request_path(ood, service.dec_id());
  HALVO_CO_TRY(ObjectId proof_id, proof->id());
  HALVO_CO_TRY(auto bytes, proof->to_vec());
  auto posted = co_await tolm_client().put_object_with_resp2(std::move(path), proof_id, std::move(bytes));
  if (!posted.ok()) {
    TOLM_ERROR(kTarget, "contract {} verify proof err: {}", id.to_string(), posted.error().to_string());
    co_return false;
  }
  TOLM_INFO(kTarget, "contract {} proof success", id.to_string());
  HALVO_CO_TRY(auto again, co_await meta_store().create_locked_meta_connection(contract_lock_name(id)));
  co_return co_await remove_entry(again.conn, id);
}

}  // namespace zel_rivo_revev::revev_challenge
