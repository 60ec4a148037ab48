// The miner object and the intake of contracts from challenge objects.

#include <fmt/core.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "revev_challenge/deadline.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "tolm_base/objects/named_objects.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {

using tolm_base::ChunkId;
using tolm_rivo_client::RivoContractState;
using tolm_rivo_client::RivoDataSourceChangedState;

// The log line carries only the text, while the returned error also carries file and line. The
// failure is logged here, where it arises, so a caller that logs the error again repeats it.
HalvoError located_error(HalvoErrorCode code, std::string_view target, const char* file, int line,
                         std::string_view text) {
  TOLM_ERROR(target, "{}", text);
  return HalvoError(code, fmt::format("{}:{} msg:{}", file, line, text));
}

// Wraps the numeric code with HalvoErrorCode::dec, so a caller recognises the failure by comparing
// against dec of the same number, not by reading the text. The name is there for people: it goes
// into both the log and the message.
HalvoError app_error(uint16_t code, std::string_view name, std::string_view target, const char* file, int line,
                     std::string_view text) {
  TOLM_ERROR(target, "{} {}", name, text);
  return HalvoError(HalvoErrorCode::dec(code), fmt::format("{}:{} app_code_err:{} msg:{}", file, line, name, text));
}

// on_challenge and the sync's commit step both build their lock name here. The strings must stay
// equal for one contract, or an incoming challenge and a finishing sync could change its records
// at the same time.
std::string contract_lock_name(const ObjectId& contract_id) { return "revev_contract_" + contract_id.to_string(); }

namespace {

class SystemRevevClock final : public RevevClock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    boost::system::error_code ec;
    // The error goes into ec and is dropped, so a cancelled timer ends the sleep early instead of
    // throwing into the loop that waits.
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  uint64_t now() const override {
    // Microseconds between 1601-01-01 and 1970-01-01.
    constexpr uint64_t kUnixEpoch = 11644473600ULL * 1000000ULL;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Adding the offset moves the Unix time onto the 1601 scale: one second after 1970-01-01 gives
    // 11644473601000000. Expiry times of challenges are compared with this value directly.
    return kUnixEpoch + static_cast<uint64_t>(us.count());
  }
};

// Reads the lengths out of the ids themselves, so no chunk has to be present. A chunk listed twice
// counts twice, and an empty list gives 0.
uint64_t total_len(const std::vector<ChunkId>& chunks) {
  uint64_t n = 0;
  for (const auto& c : chunks) n += c.len();
  return n;
}

// Chunk sizes whose chunk trees cannot be built and indexed (the sync would
// fail on them for ever), or whose leaves cannot be arbitrated (the chain's
// second stage would fail on every challenge).
HalvoResult<void> check_chunk_size(const ObjectId& contract_id, uint32_t size) {
  if (!zel::answerable_chunk_size(size)) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("RivoRevev::first_challenge/chunk_size error: contract {} chunk size {} cannot be "
                                  "indexed and answered (a power of two from 65536 to 67108864)",
                                  contract_id.to_string(), size));
  }
  return {};
}

// A challenge the miner would have to read and hash without bound: more
// samples, or more sampled bytes, than the contract's data holds.
HalvoResult<void> check_challenge_size(const RivoChallengeObject& challenge, const ObjectId& contract_id,
                                       uint64_t data_len) {
  uint64_t sampled = 0;
  for (const auto& s : challenge.samples()) sampled += s.sample_len;
  uint64_t count = challenge.samples().size();
  // The count has its own bound because samples of length zero would never raise the byte sum.
  // With 1000 bytes held, two samples of 400 pass (800) and three are refused (1200); a sum equal
  // to the data length passes.
  if (count > data_len || sampled > data_len) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("RivoRevev::on_challenge/samples error: challenge of contract {} asks {} samples "
                                  "of {} bytes, the contract holds {} bytes",
                                  contract_id.to_string(), count, sampled, data_len));
  }
  return {};
}

// Gives null when the state is of another kind. The pointer leads into s, so the caller must keep
// that state alive in a local for as long as it uses the result.
const RivoDataSourceChangedState* changed_state(const RivoContractState& s) {
  return std::get_if<RivoDataSourceChangedState>(&s.value);
}

}  // namespace

std::shared_ptr<RevevClock> system_revev_clock() { return std::make_shared<SystemRevevClock>(); }

// The three sets read their limits from parts_, so parts_ must be declared before them in the
// class: members are built in declaration order, whatever this list says. Refetches take the
// sync's limits but have a set of their own, so they use up none of the sync's places.
RivoRevev::RivoRevev(RivoRevevParts parts)
    : parts_(std::move(parts)),
      syncing_(parts_.settings.max_concurrent_syncs, kSyncInterval,
               static_cast<uint64_t>(parts_.settings.sync_retry_max_wait.count())),
      proving_(parts_.settings.max_concurrent_proofs, kProofInterval,
               static_cast<uint64_t>(parts_.settings.proof_retry_max_wait.count())),
      refetching_(parts_.settings.max_concurrent_syncs, kSyncInterval,
                  static_cast<uint64_t>(parts_.settings.sync_retry_max_wait.count())) {
  if (!parts_.clock) parts_.clock = system_revev_clock();
}

// Leaves out the used-space figures and their refresh loop, so a test gets an object with no
// background work. It must still be owned by a shared pointer, because starting a pass calls
// shared_from_this.
std::shared_ptr<RivoRevev> RivoRevev::create_for_test(RivoRevevParts parts) {
  return std::shared_ptr<RivoRevev>(new RivoRevev(std::move(parts)));
}

Task<std::shared_ptr<RivoRevev>> RivoRevev::create(RivoRevevParts parts) {
  auto self = std::shared_ptr<RivoRevev>(new RivoRevev(std::move(parts)));
  // The figures are set up before the refresh loop is spawned, so the loop does not run beside
  // their first reading.
  co_await self->init_used_stat();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, refresh_used_stat_loop(self), boost::asio::detached);
  co_return self;
}

// A true answer takes a place for the contract and must be followed by one remove_syncing, as
// sync_task does on success and failure alike. Without it the contract would count as running and
// get no further sync.
bool RivoRevev::try_add_syncing(const ObjectId& contract_id) { return syncing_.try_add(contract_id, clock().now()); }

// The result sets the contract's next wait: a failure makes it back off for longer, a success ends
// the back-off.
void RivoRevev::remove_syncing(const ObjectId& contract_id, bool succeeded) {
  syncing_.remove(contract_id, succeeded, clock().now());
}

bool RivoRevev::is_syncing(const ObjectId& contract_id) const { return syncing_.contains(contract_id); }

// Takes one challenge from a peer and sends it one of two ways. If the named state is already held
// or being synced, start_challenge only records the challenge; otherwise first_challenge fetches
// the state and queues a sync. The passes are started only after success, when their queue rows
// are committed. Errors of either way are logged once at the end and returned.
Task<void> RivoRevev::on_challenge(RivoChallengeObject challenge, ObjectId source) {
  const ObjectId contract_id = challenge.contract();
  const ObjectId state_id = challenge.contract_state();
  // The guard lives until this coroutine returns. What need_sync_chunk finds therefore still holds
  // when the chosen path writes, since a sync must take the same lock to commit.
  HALVO_CO_TRY(auto guard, co_await meta_store().lockers().get_locker(contract_lock_name(contract_id)));
  auto need = co_await need_sync_chunk(contract_id, state_id);
  HalvoResult<void> result;
  if (!need.ok()) {
    // An error here, such as a sync to another state still running, is neither yes nor no: nothing
    // is stored and the peer gets the error.
    result = std::move(need).error();
  } else if (!*need) {
    result = co_await start_challenge(contract_id, state_id, std::move(challenge), source);
    if (result.ok()) {
      // Held data: the challenge waits for its proof now. Its owner just
      // reached the miner, so what failed on the owner's absence tries again
      // at once: the sync of a contract still syncing, and the proof.
      auto ex = co_await boost::asio::this_coro::executor;
      if (syncing_.clear_backoff(contract_id)) start_sync_pass(ex);
      proving_.clear_backoff(contract_id);
      start_proof_pass(ex);
    }
  } else {
    result = co_await first_challenge(contract_id, state_id, std::move(challenge), source);
    if (result.ok()) {
      // The contract waits for its data now: its sync starts at once
      // instead of at the loop's next pass.
      auto ex = co_await boost::asio::this_coro::executor;
      // Does nothing until the sync loop has started; the queued row then waits for the loop's
      // first pass.
      start_sync_pass(ex);
    }
  }
  if (!result.ok()) {
    TOLM_ERROR(kRevevChallengeTarget, "on_challenge{{source={}}}: error={}", source.to_string(),
               result.error().to_string());
  }
  co_return result;
}

// False means the challenge can be recorded as it is, true that its state must be taken in first.
// For a contract syncing to state A, a challenge naming A gives false and one naming B gives
// kErrorIsSyncing. For one at rest in state A, A gives false and B gives true.
Task<bool> RivoRevev::need_sync_chunk(ObjectId contract_id, ObjectId state_id) {
  // The inner coroutine gathers the many exits, so the result is logged in one place. Capturing by
  // reference holds because it is awaited to its end inside this frame.
  auto run = [&]() -> Task<bool> {
    HALVO_CO_TRY(auto conn, co_await meta_store().create_meta_connection());
    HALVO_CO_TRY(auto contract, co_await conn->get_contract<RivoContract>(contract_id));
    if (!contract) co_return true;
    HALVO_CO_TRY(auto info, co_await conn->get_contract_info(contract_id));
    if (info.down_status == contract_store::ContractStatus::Syncing) {
      HALVO_CO_TRY(auto syncing, co_await conn->get_syncing_state<RivoContractStateObject>(contract_id));
      if (!syncing) {
        // Status and syncing state are written in one transaction; a row
        // without the state is damaged and cannot be judged.
        co_return HalvoError(HalvoErrorCode::ErrorState,
                             fmt::format("RivoRevev::need_sync_chunk/syncing_state error: contract {} is syncing "
                                         "without a syncing state",
                                         contract_id.to_string()));
      }
      HALVO_CO_TRY(ObjectId syncing_id, syncing->id());
      if (syncing_id == state_id) co_return false;
      co_return ZEL_RIVO_APP_ERROR(kErrorIsSyncing, "ZEL_RIVO_ERROR_IS_SYNCING", kRevevChallengeTarget,
                                   fmt::format("contract {} is syncing {}", contract_id.to_string(),
                                               syncing_id.to_string()));
    }
    HALVO_CO_TRY(auto known, co_await conn->get_state<RivoContractStateObject>(state_id));
    // A saved state that is not the current one also ends in true further down. first_challenge
    // then lets it through only if its chunk list hash fits the chunks stored now.
    if (!known) co_return true;
    HALVO_CO_TRY(auto current, co_await conn->get_contract_state<RivoContractStateObject>(contract_id));
    if (!current) co_return true;
    HALVO_CO_TRY(ObjectId current_id, current->id());
    co_return current_id != state_id;
  };
  auto r = co_await run();
  if (r.ok()) {
    TOLM_DEBUG(kRevevChallengeTarget, "need_sync_chunk{{contract_id={}, state_id={}}}: return={}",
               contract_id.to_string(), state_id.to_string(), *r);
  } else {
    TOLM_DEBUG(kRevevChallengeTarget, "need_sync_chunk{{contract_id={}, state_id={}}}: error={}",
               contract_id.to_string(), state_id.to_string(), r.error().to_string());
  }
  co_return r;
}

// Accepts a challenge only if it has not expired, is signed by the sending device, and that device
// belongs to the contract's owner. The checks that need no network come first, so an expired or
// unsigned challenge costs no fetch.
Task<void> RivoRevev::verify_challenge(const RivoChallengeObject& challenge, const RivoContract& contract,
                                       ObjectId source) {
  HALVO_CO_TRY(ObjectId challenge_id, challenge.id());
  HALVO_CO_TRY(uint64_t expire_at, challenge.expire_at());
  const uint64_t now = clock().now();
  // A challenge that expires at exactly this microsecond still passes.
  if (expire_at < now) {
    co_return HalvoError(HalvoErrorCode::Expired,
                         fmt::format("RivoRevev::verify_challenge/expired_time error: challenge {} expired at {}, "
                                     "before now {}",
                                     challenge_id.to_string(), expire_at, now));
  }
  const auto& signs = challenge.signs.desc_signs();
  if (!signs || signs->empty()) {
    co_return HalvoError(HalvoErrorCode::InvalidSignature,
                         fmt::format("RivoRevev::verify_challenge/desc_signs error: challenge {} is not signed",
                                     challenge_id.to_string()));
  }
  auto client = parts_.tolm_client;
  // Client and source are captured by value, so the fetch refers to nothing in this frame should
  // it outlast the deadline.
  auto fetch = [client, source]() { return client->get_object<tolm_base::Device>(source, source); };
  HALVO_CO_TRY(auto device, co_await detail::run_with_deadline<tolm_base::Device>(
                                std::move(fetch), settings().peer_fetch_timeout, "fetch of device " + source.to_string()));
  // The empty owner is tested first because two empty optionals compare equal: without it, a
  // device with no owner would pass for a contract with no owner.
  if (!contract.desc.owner || device.desc.owner != contract.desc.owner) {
    co_return HalvoError(HalvoErrorCode::PermissionDenied,
                         fmt::format("RivoRevev::verify_challenge/source error: device {} of owner {} is no device "
                                     "of the contract's owner {}",
                                     source.to_string(), device.desc.owner ? device.desc.owner->to_string() : "(none)",
                                     contract.desc.owner ? contract.desc.owner->to_string() : "(none)"));
  }
  for (const auto& sig : *signs) {
    // One matching signature is enough, and those made with other keys are passed over. What is
    // signed is the challenge's id, not its encoded body.
    if (device.desc.public_key.verify(challenge_id.as_slice(), sig)) co_return tolm_base::halvo_ok();
  }
  co_return HalvoError(HalvoErrorCode::InvalidSignature,
                       fmt::format("RivoRevev::verify_challenge/desc_signs error: no signature of challenge {} "
                                   "verifies with the key of device {}",
                                   challenge_id.to_string(), source.to_string()));
}

// Records a challenge for data that is held or on its way, and queues the contract for proof. No
// state is fetched and the contract's status stays as it is. All checks come before the
// transaction, so a refused challenge leaves the one already held in place.
Task<void> RivoRevev::start_challenge(ObjectId contract_id, ObjectId state_id, RivoChallengeObject challenge,
                                      ObjectId source) {
  TOLM_INFO(kRevevChallengeTarget, "start challenge contract_id {} state_id {}", contract_id.to_string(),
            state_id.to_string());
  HALVO_CO_TRY(auto conn, co_await meta_store().create_meta_connection());
  HALVO_CO_TRY(auto contract, co_await conn->get_contract<RivoContract>(contract_id));
  if (!contract) {
    co_return HalvoError(HalvoErrorCode::NotFound, fmt::format("RivoRevev::start_challenge/contract error: {} is "
                                                               "not stored",
                                                               contract_id.to_string()));
  }
  HALVO_CO_CHECK(co_await verify_challenge(challenge, *contract, source));
  HALVO_CO_TRY(auto held, co_await conn->get_challenge<RivoChallengeObject>(contract_id));
  if (held) {
    HALVO_CO_TRY(uint64_t held_expiry, held->expire_at());
    HALVO_CO_TRY(uint64_t new_expiry, challenge.expire_at());
    // Keeps an older challenge that arrives late from displacing a live one. At time 400 with one
    // held until 500, a challenge expiring at 450 is refused and one expiring at 500 replaces it.
    // A held challenge that has expired blocks nothing.
    if (held_expiry >= clock().now() && new_expiry < held_expiry) {
      co_return HalvoError(HalvoErrorCode::ErrorState,
                           fmt::format("RivoRevev::start_challenge/expired_time error: contract {} holds a challenge "
                                       "until {}; one that expires at {} does not replace it",
                                       contract_id.to_string(), held_expiry, new_expiry));
    }
  }
  // The data the challenge may sample: the stored chunks, and those of the
  // state being synced.
  HALVO_CO_TRY(auto stored, co_await conn->get_chunks(contract_id));
  // No stored list means no data yet, as for a contract whose first sync is still running; its
  // bytes then come from the syncing state below.
  uint64_t data_len = stored ? total_len(*stored) : 0;
  HALVO_CO_TRY(auto syncing, co_await conn->get_syncing_state<RivoContractStateObject>(contract_id));
  if (syncing) {
    // Kept in a local because the chunk pointer taken from it leads into this object.
    const RivoContractState syncing_state = syncing->state();
    if (const auto* chunks = syncing_state.chunks()) data_len += total_len(*chunks);
  }
  HALVO_CO_CHECK(check_challenge_size(challenge, contract_id, data_len));
  // Challenge and proof row are committed together, so the contract is not queued for a proof of a
  // challenge that was not saved.
  HALVO_CO_CHECK(co_await conn.begin());
  HALVO_CO_CHECK(co_await conn->set_challenge(contract_id, std::move(challenge)));
  std::vector<ObjectId> ids{contract_id};
  HALVO_CO_CHECK(co_await conn->add_proof_contract(std::move(ids)));
  HALVO_CO_CHECK(co_await conn.commit());
  co_return tolm_base::halvo_ok();
}

// Takes in a state the miner does not have: a new contract with its first data, or more data for a
// stored one. Contract and state come from the peer and are checked before anything is written;
// then one transaction saves them, marks the contract Syncing and queues it. No chunk is fetched
// here. The caller holds the contract's lock throughout, so the peer fetches and the order check
// each run under a time limit.
Task<void> RivoRevev::first_challenge(ObjectId contract_id, ObjectId state_id, RivoChallengeObject challenge,
                                      ObjectId source) {
  const auto fetch_limit = settings().peer_fetch_timeout;
  auto client = parts_.tolm_client;
  std::optional<RivoContract> stored_contract;
  {
    // This connection lives only in the inner block, so none is held while the peer answers. A new
    // one is opened once both objects are here.
    HALVO_CO_TRY(auto conn, co_await meta_store().create_meta_connection());
    HALVO_CO_TRY(auto c, co_await conn->get_contract<RivoContract>(contract_id));
    stored_contract = std::move(c);
  }
  // Also decides later whether the contract object is saved and whether its info starts fresh or
  // goes on from the stored record.
  const bool is_new = !stored_contract;
  RivoContract contract;
  if (is_new) {
    auto fetch = [client, source, contract_id]() { return client->get_object<RivoContract>(source, contract_id); };
    HALVO_CO_TRY(auto fetched, co_await detail::run_with_deadline<RivoContract>(
                                   std::move(fetch), fetch_limit, "fetch of contract " + contract_id.to_string()));
    contract = std::move(fetched);
  } else {
    contract = std::move(*stored_contract);
  }
  const zel::ZELContractData& witness = contract.desc.desc_content.witness;
  HALVO_CO_CHECK(check_chunk_size(contract_id, witness.effective_chunk_size()));
  // Has to follow the contract's fetch, since the sender is judged against the contract's owner.
  HALVO_CO_CHECK(co_await verify_challenge(challenge, contract, source));
  // The peer's object: its texts are cut as other peer texts are.
  TOLM_INFO(kRevevChallengeTarget, "recv contract {}", tolm_base::log::quote_cut(contract.to_string()));

  auto fetch_state = [client, source, state_id]() {
    return client->get_object<RivoContractStateObject>(source, state_id);
  };
  HALVO_CO_TRY(auto state_obj, co_await detail::run_with_deadline<RivoContractStateObject>(
                                   std::move(fetch_state), fetch_limit, "fetch of state " + state_id.to_string()));
  // A state of another contract would graft that contract's chunk list
  // onto this one.
  if (state_obj.desc.desc_content.contract != contract_id) {
    co_return HalvoError(HalvoErrorCode::InvalidData,
                         fmt::format("RivoRevev::first_challenge/state error: state {} belongs to contract {}, not {}",
                                     state_id.to_string(), state_obj.desc.desc_content.contract.to_string(),
                                     contract_id.to_string()));
  }
  // This local must outlive changed, which points into it and is read down to the hash check.
  const RivoContractState state = state_obj.state();
  const RivoDataSourceChangedState* changed = changed_state(state);
  if (!changed) co_return HalvoError(HalvoErrorCode::ErrorState, "state " + state.debug_string());

  HALVO_CO_TRY(auto conn, co_await meta_store().create_meta_connection());
  HALVO_CO_TRY(auto stored_chunks, co_await conn->get_chunks(contract_id));
  // Old and new data together: with 100 bytes stored and 50 added, samples may cover up to 150
  // bytes, and the order is checked for 150.
  const uint64_t total = (stored_chunks ? total_len(*stored_chunks) : 0) + total_len(changed->chunks);
  HALVO_CO_CHECK(check_challenge_size(challenge, contract_id, total));

  auto chain = parts_.chain;
  // Although witness is a reference, capturing it by value copies the object, so the check does
  // not depend on the local contract.
  auto check = [chain, source, witness, total]() { return chain->verify_order(source, witness, total); };
  HALVO_CO_TRY(bool ok, co_await detail::run_with_deadline<bool>(std::move(check), settings().order_check_timeout,
                                                                 "order check of contract " + contract_id.to_string()));
  // A false answer means the check ran and refused the order. A timeout or a failed call has
  // already left through the macro above with its own error.
  if (!ok) co_return HalvoError(HalvoErrorCode::InvalidData, "check contract failed");

  contract_store::ContractInfo info;
  if (is_new) {
    // The order was checked just now: the weekly check counts from here.
    info.latest_check_time = static_cast<int64_t>(clock().now());
    info.stored_size = 0;
    info.sum_size = std::nullopt;
    info.down_status = contract_store::ContractStatus::Syncing;
  } else {
    HALVO_CO_TRY(auto read, co_await conn->get_contract_info(contract_id));
    // Only a contract at rest may take more data. Any other status is refused before the
    // transaction begins, so its records stay untouched.
    if (read.down_status != contract_store::ContractStatus::Storing) {
      std::string text = fmt::format("contract {} status {} error.expect Storing", contract_id.to_string(),
                                     contract_store::debug_name(read.down_status));
      TOLM_INFO(kRevevChallengeTarget, "{}", text);
      co_return HalvoError(HalvoErrorCode::ErrorState, std::move(text));
    }
    // The other fields carry over, so the stored size goes on describing the old data until the
    // sync commits the new total.
    info = std::move(read);
    info.down_status = contract_store::ContractStatus::Syncing;
  }

  // Status, syncing state and queue row must appear together: need_sync_chunk treats a Syncing
  // contract without a syncing state as an error.
  HALVO_CO_CHECK(co_await conn.begin());
  if (is_new) HALVO_CO_CHECK(co_await conn->save_contract(contract));
  HALVO_CO_CHECK(co_await conn->save_state(state_obj));
  HALVO_CO_CHECK(co_await conn->set_contract_info(contract_id, std::move(info)));
  HALVO_CO_CHECK(co_await conn->set_syncing_state(contract_id, state_obj));
  // The challenge is saved now but not queued for proof, as the data is not here yet. The sync
  // adds the proof row once it has committed the chunks.
  HALVO_CO_CHECK(co_await conn->set_challenge(contract_id, std::move(challenge)));
  std::vector<ObjectId> ids{contract_id};
  HALVO_CO_CHECK(co_await conn->add_sync_contract(std::move(ids)));

  HALVO_CO_TRY(auto listed, co_await conn->get_chunks(contract_id));
  std::vector<ChunkId> list = listed ? std::move(*listed) : std::vector<ChunkId>{};
  // The hash covers the whole list, old chunks first and the new ones after, so order matters:
  // with A and B stored and C added it is taken over A, B, C. The sync builds the list the same
  // way and compares it again before it commits.
  list.insert(list.end(), changed->chunks.begin(), changed->chunks.end());
  HALVO_CO_TRY(auto encoded, tolm_base::codec::raw::to_vec(list));
  const tolm_base::HashValue h = tolm_base::hash_data(encoded);
  // A state without a hash is refused like one with a wrong hash; the default value below serves
  // only the log line. The return comes before the commit, so the contract is not queued.
  if (!changed->stored_hash || *changed->stored_hash != h) {
    const tolm_base::HashValue expected = changed->stored_hash.value_or(tolm_base::HashValue());
    TOLM_ERROR(kRevevChallengeTarget, "contract {} hash unmatch {} {}", contract_id.to_string(), h.to_hex_string(),
               expected.to_hex_string());
    co_return HalvoError(HalvoErrorCode::InvalidData, "chunk hash unmatch");
  }
  HALVO_CO_CHECK(co_await conn.commit());
  TOLM_INFO(kRevevChallengeTarget, "first challenge sync contract success, wait sync chunk");
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_rivo_revev::revev_challenge
