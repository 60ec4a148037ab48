// The chain challenge check and the merkle root commit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"
#include "zel_rivo_revev/merkle/leaf_check.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/mysql_store.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_revev/contract_store/contract_store.h"
#include "zel_rivo_revev/meta_store/meta_store.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"
#include "zel_rivo_revev/zel/zel_chain.h"

namespace zel_rivo_revev::zel {
namespace {

constexpr std::string_view kTarget = kZelTarget;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using zel_rivo_base::zel::ZELChallengeInfo;
using zel_rivo_base::zel::ZelClient;

constexpr uint32_t kZelChallenged = 3;
constexpr uint32_t kChallengePrepare = 0;
constexpr uint32_t kChallengeConsistent = 1;

// The contract's chain order and its chunk size; none when the contract
// cannot be read.
struct ContractOrder {
  std::string order_id;
  uint32_t chunk_size = kDefaultChunkSize;
};

Task<std::optional<ContractOrder>> contract_order(zel_revev::mysql_store::StoreConnection& conn, ObjectId id) {
  HALVO_CO_TRY(auto c, co_await conn.get_contract<contract_store::RivoContract>(id));
  if (!c) co_return std::optional<ContractOrder>();
  const auto& w = c->desc.desc_content.witness;
  co_return std::optional<ContractOrder>(ContractOrder{w.order_id, w.effective_chunk_size()});
}

}  // namespace

std::shared_ptr<ZelChain> ZelChain::start(boost::asio::any_io_executor executor, std::shared_ptr<ZelClient> client,
                                          std::shared_ptr<LocalTolmClient> tolm_client, ZelChainStores stores) {
  auto chain = std::make_shared<ZelChain>(std::move(client), std::move(tolm_client), std::move(stores));
  boost::asio::co_spawn(executor, check_challenge_loop(chain), boost::asio::detached);
  return chain;
}

boost::asio::awaitable<void> ZelChain::check_challenge_loop(std::shared_ptr<ZelChain> self) {
  const uint64_t interval = self->stores_.challenge_check_interval;
  uint64_t wait = interval;
  for (;;) {
    auto r = co_await self->check_challenge();
    if (!r.ok()) TOLM_ERROR(kTarget, "check challenge err {}", r.error().to_string());
    wait = revev_challenge::next_backoff_wait(wait, interval, r.ok());
    co_await self->stores_.clock->sleep(std::chrono::seconds(wait));
    if (self->stores_.clock->stopped()) co_return;
  }
}

Task<void> ZelChain::check_challenge() {
  HALVO_CO_TRY(auto meta, co_await stores_.meta_store->create_meta_connection());
  auto& conn = meta.conn();
  HALVO_CO_TRY(auto ids, co_await conn.get_available_contracts());
  // A contract that fails is skipped, so it never holds up the answers of
  // the contracts after it; only when all that had work failed does the
  // pass fail (and the loop back off).
  size_t worked = 0;
  std::optional<HalvoError> first_error;
  for (const auto& id : ids) {
    auto r = co_await check_contract(conn, id);
    if (r.ok()) {
      if (*r) ++worked;
      continue;
    }
    TOLM_ERROR(kTarget, "contract {} check challenge err {}", id.to_string(), r.error().to_string());
    if (!first_error) first_error = r.error();
  }
  if (first_error && worked == 0) co_return std::move(*first_error);
  co_return tolm_base::halvo_ok();
}

Task<bool> ZelChain::check_contract(zel_revev::mysql_store::StoreConnection& conn, ObjectId id) {
  auto order_data = co_await contract_order(conn, id);
  // A contract that cannot be read is skipped without a word.
  if (!order_data.ok() || !order_data->has_value()) co_return false;
  const ContractOrder order = **order_data;

  HALVO_CO_TRY(auto result, co_await client_->get_challenge_info(order.order_id, std::nullopt));
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Debug)) {
    TOLM_DEBUG(kTarget, "challenge ret {}", tolm_base::log::quote_cut(zel_rivo_base::zel::to_json(result)));
  }
  if (result.rows.empty()) co_return false;
  const ZELChallengeInfo& row = result.rows.front();
  std::string key = fmt::format("{}", row.order_id);
  if (row.state != kZelChallenged) {
    // The challenge is over: a later one on this order starts afresh.
    drop_answer_entry(key);
    co_return false;
  }
  auto entry = answer_entry(key);
  if (entry && entry->key != ChallengeKey::of(row)) entry.reset();  // a new challenge on the order

  HALVO_CO_TRY(auto info, co_await conn.get_contract_info(id));
  if (entry && entry->arbitrated) co_return false;
  if (!entry) {
    HALVO_CO_CHECK(co_await first_answer(conn, id, order.order_id, info.meta_hash, order.chunk_size, row));
  } else {
    HALVO_CO_CHECK(co_await arbitrate(conn, id, info.meta_hash, order.chunk_size, row));
  }
  co_return true;
}

Task<ContractLeaves> ZelChain::contract_leaves(zel_revev::mysql_store::StoreConnection& conn, ObjectId id,
                                               const std::vector<HashValue>& meta_hash, uint32_t chunk_size,
                                               uint64_t data_id) {
  HALVO_CO_TRY(auto chunks, co_await conn.get_chunks(id));
  ContractLeaves out;
  out.chunks = chunks ? std::move(*chunks) : std::vector<ChunkId>{};
  out.meta_pieces = meta_hash.size();
  out.chunk_size = chunk_size;
  const uint64_t blocks = merkle::contract_data_block_count(chunk_size, out.meta_pieces + out.chunks.size());
  // Past the committed tree there is nothing to prove; an answer would hash
  // the nonce alone, which any miner can do.
  if (data_id >= blocks) {
    co_return HalvoError(HalvoErrorCode::InvalidParam,
                         fmt::format("ZelChain::check_challenge/data_id error: leaf {} lies outside the tree of "
                                     "contract {} ({} leaves)",
                                     data_id, id.to_string(), blocks));
  }
  if (data_id * kLeafSize >= out.meta_space()) co_return out;
  // A meta leaf: its bytes are rebuilt as the sync built them and must give
  // the stored meta roots, or the answer would prove another tree.
  HALVO_CO_TRY(auto contract, co_await conn.get_contract<contract_store::RivoContract>(id));
  HALVO_CO_TRY(auto state, co_await conn.get_contract_state<contract_store::RivoContractStateObject>(id));
  if (!contract || !state) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("ZelChain::check_challenge/meta error: contract {} lacks its {}", id.to_string(),
                                     contract ? "state" : "contract object"));
  }
  HALVO_CO_TRY(auto meta, co_await contract_store::contract_meta_bytes(conn, *contract, std::move(*state)));
  if (!meta) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("ZelChain::check_challenge/meta error: a state of contract {} is not stored",
                                     id.to_string()));
  }
  HALVO_CO_TRY(auto roots, merkle::contract_meta_roots(*meta, chunk_size));
  if (roots != meta_hash) {
    std::string text = fmt::format("ZelChain::check_challenge/meta error: the rebuilt meta of contract {} gives {} "
                                   "pieces other than its stored {} meta roots",
                                   id.to_string(), roots.size(), meta_hash.size());
    TOLM_ERROR(kTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::InvalidData, std::move(text));
  }
  out.meta = std::make_shared<const std::vector<uint8_t>>(std::move(*meta));
  co_return out;
}

Task<std::vector<uint8_t>> ZelChain::leaf_bytes(const ContractLeaves& leaves, uint64_t data_id,
                                                 const ObjectId& contract_id) {
  const uint64_t start = data_id * kLeafSize;
  const uint64_t end = start + kLeafSize;
  std::vector<uint8_t> block;
  block.reserve(kLeafSize);
  const uint64_t meta_space = leaves.meta_space();
  if (start < meta_space) {
    // The meta region: the meta bytes, then zeros to the end of its last piece.
    const auto& meta = *leaves.meta;
    const uint64_t stop = std::min(end, meta_space);
    for (uint64_t p = start; p < stop; ++p) block.push_back(p < meta.size() ? meta[static_cast<size_t>(p)] : 0);
  }
  if (end > meta_space) {
    // A chunk leaf lies in one chunk's slot (the chunk size is a multiple
    // of the leaf): the chunk's bytes there, then zeros to the leaf's end.
    const uint64_t from = std::max(start, meta_space) - meta_space;
    const uint64_t slot = from / leaves.chunk_size;
    if (slot >= leaves.chunks.size() || (end - meta_space - 1) / leaves.chunk_size != slot) {
      co_return HalvoError(HalvoErrorCode::InvalidParam,
                           fmt::format("ZelChain::check_challenge/data_id error: leaf {} lies in no chunk of contract "
                                       "{}",
                                       data_id, contract_id.to_string()));
    }
    const uint64_t off = from - slot * leaves.chunk_size;
    merkle::CheckedChunkReads reads(stores_.local_store,
                                    std::make_shared<merkle::StoreChunkMerkleSource>(stores_.meta_store),
                                    leaves.chunk_size, contract_id);
    HALVO_CO_TRY(auto bytes, co_await reads.read(leaves.chunks[static_cast<size_t>(slot)], off,
                                                 off + (end - meta_space - from)));
    block.insert(block.end(), bytes.begin(), bytes.end());
    block.resize(static_cast<size_t>(end - start), 0);
  }
  co_return block;
}

Task<void> ZelChain::first_answer(zel_revev::mysql_store::StoreConnection& conn, ObjectId id,
                                  const std::string& order, const std::vector<HashValue>& meta_hash,
                                  uint32_t chunk_size, const ZELChallengeInfo& row) {
  // One numbering with the arbitration: leaf data_id of the whole contract
  // tree, whose leaves begin with the meta pieces.
  HALVO_CO_TRY(auto leaves, co_await contract_leaves(conn, id, meta_hash, chunk_size, row.data_id));
  HALVO_CO_TRY(auto block, co_await leaf_bytes(leaves, row.data_id, id));
  HashValue reply = reply_hash(block, row.nonce);
  auto pushed = co_await client_->add_challenge_resp(order, reply);
  if (!pushed.ok()) {
    // The client sends the same signed bytes again after a lost answer, and
    // the node then refuses them as a duplicate: look at the chain before
    // calling it a failure.
    auto now = co_await reread_row(order);
    bool held = now && now->state == kZelChallenged && ChallengeKey::of(*now) == ChallengeKey::of(row) &&
                now->hash_data == reply.to_hex_string();
    if (!held) {
      // A refused answer: the leaf is read and checked once more, in case
      // the bytes changed after the first check.
      auto again = co_await leaf_bytes(leaves, row.data_id, id);
      (void)again;
      co_return std::move(pushed).error();
    }
    TOLM_INFO(kTarget, "order {} holds the answer {} already", order, reply.to_hex_string());
  }
  set_answer_entry(fmt::format("{}", row.order_id), AnswerEntry{ChallengeKey::of(row), false});
  co_return tolm_base::halvo_ok();
}

boost::asio::awaitable<std::optional<ZELChallengeInfo>> ZelChain::reread_row(const std::string& order) {
  auto again = co_await client_->get_challenge_info(order, std::nullopt);
  if (!again.ok() || again->rows.empty()) co_return std::optional<ZELChallengeInfo>();
  co_return std::optional<ZELChallengeInfo>(std::move(again->rows.front()));
}

Task<void> ZelChain::add_contract_merkle(ObjectId contract_id, uint64_t data_block_count, HashValue merkle_root) {
  std::string order;
  {
    HALVO_CO_TRY(auto meta, co_await stores_.meta_store->create_meta_connection());
    HALVO_CO_TRY(auto data, co_await contract_order(meta.conn(), contract_id));
    if (!data) {
      co_return HalvoError(HalvoErrorCode::NotFound,
                           fmt::format("ZelChain::add_contract_merkle/contract {} not found", contract_id.to_string()));
    }
    order = data->order_id;
  }
  std::string root_hex = merkle_root.to_hex_string();
  HALVO_CO_TRY(auto result, co_await client_->get_challenge_info(order, std::nullopt));
  if (result.rows.empty()) {
    co_return ZEL_RIVO_APP_ERROR(kMerkleRootVerifyFailed, "ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED", kTarget,
                                 fmt::format("get order {} challenge info failed", order));
  }
  const ZELChallengeInfo& row = result.rows.front();
  if (row.state == kChallengeConsistent && row.merkle_root == root_hex) co_return tolm_base::halvo_ok();
  if (row.state > kChallengeConsistent) {
    co_return ZEL_RIVO_APP_ERROR(kMerkleRootVerifyFailed, "ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED", kTarget,
                                 fmt::format("order {} state is {}, expect ChallengePrepare or ChallengeConsistent", order,
                                    row.state));
  }
  static_assert(kChallengePrepare < kChallengeConsistent);
  if (row.pre_merkle_root != root_hex || row.pre_data_block_count != data_block_count) {
    co_return ZEL_RIVO_APP_ERROR(kMerkleRootVerifyFailed, "ZEL_RIVO_ERROR_MERKLE_ROOT_VERIFY_FAILED", kTarget,
                                 fmt::format("order {} merkle root is unmatched.user committed {} {}, miner {} {}", order,
                                    row.pre_merkle_root, row.pre_data_block_count, root_hex, data_block_count));
  }
  auto pushed = co_await client_->add_merkle(order, merkle_root, data_block_count);
  if (pushed.ok()) co_return tolm_base::halvo_ok();
  // A lost answer and a duplicate on the retry: the chain may hold the root.
  auto now = co_await reread_row(order);
  if (now && now->state == kChallengeConsistent && now->merkle_root == root_hex) {
    TOLM_INFO(kTarget, "order {} holds the merkle root {} already", order, root_hex);
    co_return tolm_base::halvo_ok();
  }
  co_return std::move(pushed).error();
}

std::optional<ZelChain::AnswerEntry> ZelChain::answer_entry(const std::string& key) const {
  std::lock_guard lock(answers_mu_);
  auto it = challenge_answers_.find(key);
  if (it == challenge_answers_.end()) return std::nullopt;
  return it->second;
}

void ZelChain::set_answer_entry(const std::string& key, AnswerEntry entry) {
  std::lock_guard lock(answers_mu_);
  challenge_answers_[key] = std::move(entry);
}

void ZelChain::drop_answer_entry(const std::string& key) {
  std::lock_guard lock(answers_mu_);
  challenge_answers_.erase(key);
}

ZelChain::Answered ZelChain::answered_for_test(const std::string& key) const {
  auto e = answer_entry(key);
  if (!e) return Answered::None;
  return e->arbitrated ? Answered::Arbitration : Answered::Answer;
}

}  // namespace zel_rivo_revev::zel
