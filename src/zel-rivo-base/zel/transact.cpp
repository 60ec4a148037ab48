// Transaction assembly: chain id, TAPOS, ABIs, packing, signing,
// compression and push.
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_api";
using tolm_base::HalvoErrorCode;

// Accepts both letter cases and returns -1 for any other character, so the caller has to test the
// result before using it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ZelApi::ZelApi(std::shared_ptr<const ZelRpc> rpc, std::string account, SignatureProvider provider)
    : rpc_(std::move(rpc)), account_(std::move(account)), provider_(std::move(provider)) {
  // The keys are read through provider_ because the parameter has already been moved from. This
  // constructor therefore needs a non-null provider. The list is taken once and sent with every
  // signing request.
  keys_ = provider_->available_keys();
}

HalvoResult<TransactionHeader> ZelApi::transaction_header(const BlockTaposInfo& reference,
                                                          int64_t expire_seconds) {
  // Borrows the stamp from the reference without copying it. The header's stamp wins when both are
  // present.
  const std::string* stamp = nullptr;
  if (reference.header) stamp = &reference.header->timestamp;
  else if (reference.timestamp) stamp = &*reference.timestamp;
  if (stamp == nullptr) {
    return ZEL_ERROR(HalvoErrorCode::InvalidData, kTarget,
                     fmt::format("block {} has no time stamp", reference.block_num));
  }
  // Bytes 8 to 11 of the block id, read little-endian.
  const std::string& id = reference.id;
  uint32_t prefix = 0;
  // Twenty-four hex digits cover bytes 0 to 11. Longer ids are accepted and the rest is ignored.
  bool ok = id.size() >= 24;
  // Walks from byte 11 down to byte 8, so the last byte ends up highest: digits a1b2c3d4 give
  // 0xd4c3b2a1.
  for (int i = 3; ok && i >= 0; --i) {
    int hi = hex_digit(id[16 + 2 * i]);
    int lo = hex_digit(id[17 + 2 * i]);
    ok = hi >= 0 && lo >= 0;
    // A bad digit still enters prefix here, but ok is then false and the error return below
    // discards the value.
    prefix = (prefix << 8) | static_cast<uint32_t>(hi * 16 + lo);
  }
  if (!ok) {
    return ZEL_ERROR(HalvoErrorCode::InvalidData, kTarget, fmt::format("invalid reference block id {}", id));
  }
  // Expiry counts from the reference block's time, not the local clock: 10:00:00.500 plus 30
  // seconds gives 10:00:30.
  HALVO_TRY(int64_t at, parse_time_point_sec(*stamp));
  HALVO_TRY(auto expiration, format_time_point_sec(at + expire_seconds));
  // Only the low 16 bits of the block number are kept, so block 65539 becomes 3.
  return TransactionHeader{std::move(expiration), static_cast<uint16_t>(reference.block_num & 0xffff),
                           prefix};
}

Task<HalvoResult<ZelTransaction>> ZelApi::generate_tapos(std::optional<GetInfoResult> info,
                                                         ZelTransaction transaction,
                                                         int64_t blocks_behind,
                                                         int64_t expire_seconds) const {
  // A caller that has just fetched the chain info passes it in and saves a second request.
  if (!info) {
    HALVO_CO_TRY(auto fetched, co_await rpc_->get_info());
    info = std::move(fetched);
  }
  int64_t block_num = info->head_block_num - blocks_behind;
  BlockTaposInfo ref;
  // With head 100 and 3 blocks behind, the reference is block 97. An irreversible block 98 selects
  // the block info road, while 90 or 97 selects the header state, since the comparison is strict.
  if (block_num < info->last_irreversible_block_num) {
    HALVO_CO_TRY(auto block, co_await try_get_block_info(block_num));
    ref = BlockTaposInfo{block.block_num, std::move(block.id), std::move(block.timestamp), std::nullopt};
  } else {
    HALVO_CO_TRY(auto state, co_await rpc_->get_block_header_state(fmt::format("{}", block_num)));
    // This road fills header and the other fills timestamp; transaction_header accepts either.
    ref = BlockTaposInfo{state.block_num, std::move(state.id), std::nullopt, std::move(state.header)};
  }
  HALVO_CO_TRY(auto header, transaction_header(ref, expire_seconds));
  transaction.expiration = std::move(header.expiration);
  transaction.ref_block_num = header.ref_block_num;
  transaction.ref_block_prefix = header.ref_block_prefix;
  co_return transaction;
}

HalvoResult<std::vector<uint8_t>> ZelApi::deflate(std::span<const uint8_t> bytes) {
  z_stream zs{};
  if (deflateInit(&zs, 9) != Z_OK) {
    return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, fmt::format("write data failed {}", zs.msg ? zs.msg : "init"));
  }
  // deflateBound gives the worst-case size for these stream settings, so it must follow
  // deflateInit. With that much room, a single Z_FINISH call can complete the stream.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = ::deflate(&zs, Z_FINISH);
  // The byte count and message are copied out before deflateEnd releases the stream. Both the
  // success and the failure return pass through that release.
  size_t produced = zs.total_out;
  std::string why = zs.msg ? zs.msg : fmt::format("zlib code {}", rc);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, fmt::format("finish err {}", why));
  out.resize(produced);
  return out;
}

// Runs the steps strictly in order and returns at the first failure. The push comes last, so an
// earlier failure sends no transaction.
Task<HalvoResult<TransResult>> ZelApi::transact(ZelTransaction transaction) {
  if (!provider_) co_return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, "transact without a signature provider");
  // 1. Chain id, learned once.
  std::optional<GetInfoResult> info;
  bool need_id = false;
  {
    // The lock covers only the check and is released before the co_await, as a coroutine may
    // resume on another thread. Two first calls can therefore both fetch the id, and the later one
    // overwrites it.
    std::lock_guard lock(chain_id_mu_);
    need_id = chain_id_.empty();
  }
  if (need_id) {
    HALVO_CO_TRY(auto got, co_await rpc_->get_info());
    {
      std::lock_guard lock(chain_id_mu_);
      chain_id_ = got.chain_id;
    }
    // The same answer then serves TAPOS, so a first transact asks get_info once. Later calls leave
    // info empty, and generate_tapos fetches a fresh one.
    info = std::move(got);
  }
  // 2. TAPOS.
  HALVO_CO_TRY(transaction, co_await generate_tapos(std::move(info), std::move(transaction), 3, 30));
  // 3. ABIs, fetched side by side; the first failure in action order wins.
  std::vector<std::string> accounts;
  // Context-free actions come first. Accounts are not deduplicated, so two actions on one account
  // give two entries in the ABI list.
  for (const auto& a : transaction.context_free_actions) accounts.push_back(a.account);
  for (const auto& a : transaction.actions) accounts.push_back(a.account);
  // The group runs on a strand of its own: on a multi-threaded executor its
  // completion (which frees it) could otherwise run on another thread while
  // its launch loop still walks the operations.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto fetch_all = [this, accounts, strand]() -> Task<HalvoResult<std::vector<BinaryAbi>>> {
    using AbiOp = decltype(boost::asio::co_spawn(strand, get_cached_abi(std::string{}, false), boost::asio::deferred));
    std::vector<AbiOp> ops;
    ops.reserve(accounts.size());
    for (const auto& name : accounts) {
      // With the deferred token the fetches do not start here; the group launches them together.
      ops.push_back(boost::asio::co_spawn(strand, get_cached_abi(name, false), boost::asio::deferred));
    }
    std::vector<BinaryAbi> fetched;
    // Without actions there is nothing to wait for, so no group is built.
    if (ops.empty()) co_return fetched;
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, results] =
        co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    // Results are indexed by operation, not by finishing order, so entry i belongs to accounts[i].
    // An exception in a fetch shows up in errors[i], an ordinary failure in entry.
    for (size_t i = 0; i < results.size(); ++i) {
      if (errors[i]) {
        co_return ZEL_ERROR(HalvoErrorCode::Failed, kTarget, fmt::format("abi fetch of {} failed", accounts[i]));
      }
      auto& [name, entry] = results[i];
      if (!entry.ok()) co_return std::move(entry).error();
      fetched.push_back(BinaryAbi{name, (*entry)->raw_abi});
    }
    co_return fetched;
  };
  // co_spawn receives the lambda itself and keeps it until the coroutine ends. Its captures live
  // in that object, so they stay valid across suspensions.
  HALVO_CO_TRY(std::vector<BinaryAbi> abis,
               co_await boost::asio::co_spawn(strand, std::move(fetch_all), boost::asio::use_awaitable));
  // 4. Packing.
  std::vector<uint8_t> packed;
  // buf writes into packed, so packed may be moved away only after the last write.
  SerialBuffer buf(packed);
  HALVO_CO_CHECK(transaction.serialize(buf));
  std::optional<std::vector<uint8_t>> packed_cfd;
  if (transaction.context_free_data) {
    packed_cfd.emplace();
    SerialBuffer cfd(*packed_cfd);
    HALVO_CO_CHECK(transaction.serialize_context_free_data(cfd));
  }
  // 5. Signing.
  SignatureProviderArgs args;
  {
    std::lock_guard lock(chain_id_mu_);
    args.chain_id = chain_id_;
  }
  args.required_keys = keys_;
  args.serialized_transaction = std::move(packed);
  args.serialized_context_free_data = std::move(packed_cfd);
  args.abis = std::move(abis);
  // Signing takes the uncompressed bytes, so it must come before the deflate steps below.
  HALVO_CO_TRY(auto signed_args, provider_->sign(std::move(args)));
  // 6. Compression.
  signed_args.compression = 1;
  HALVO_CO_TRY(signed_args.serialized_transaction, deflate(signed_args.serialized_transaction));
  if (signed_args.serialized_context_free_data) {
    HALVO_CO_TRY(signed_args.serialized_context_free_data, deflate(*signed_args.serialized_context_free_data));
  } else {
    // Missing context-free data is pushed as zero bytes. Deflating an empty buffer would instead
    // give an eight-byte stream.
    signed_args.serialized_context_free_data = std::vector<uint8_t>{};
  }
  // 7. Push.
  HALVO_CO_TRY(auto pushed, co_await rpc_->push_transaction(std::move(signed_args)));
  co_return TransResult{std::move(pushed)};
}

}  // namespace zel_rivo_base::zel
