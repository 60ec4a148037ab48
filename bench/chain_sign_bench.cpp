// Chain signing per second (with the canonical retry), and a whole transact
// against the loopback mock chain.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <cstring>

#include "tolm_test/run_coro.h"
#include "zel_rivo_base/zel/actions.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_testing/mock_chain.h"

namespace {

using namespace zel_rivo_base::zel;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

// Shared by both benchmarks: parsed directly for the bare signature, and given to the signature
// provider for the transaction. If either step fails, the whole run aborts during set-up.
constexpr const char* kKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";

void BM_SignDigest(benchmark::State& state) {
  auto key = ZelSecretKey::from_str(kKey);
  if (!key.ok()) std::abort();
  std::array<uint8_t, 32> digest{};
  uint64_t n = 0;
  for (auto _ : state) {
    // The counter overwrites the first 8 of the 32 bytes and the rest stay zero, so successive
    // iterations sign different digests. The canonical retry depends on the digest, so a fixed one
    // would time a single case instead of an average.
    std::memcpy(digest.data(), &n, sizeof n);
    ++n;
    auto sig = key->sign(digest, false);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignDigest);

// Times add_merkle through the real client, RPC and signing layers over loopback HTTP. Server,
// replies and client are built once, outside the timed loop.
void BM_TransactAddMerkle(benchmark::State& state) {
  auto chain = MockChain::start();
  auto provider = SignatureProvider::create({kKey});
  if (!chain.ok() || !provider.ok()) std::abort();
  auto& c = *chain;
  c->set_reply("/v1/chain/get_info",
               MockReply::json(R"({"chain_id":"cf057bbfb72640471fd910bcb67639c22df9f92470936cddc1ade0e2f2e7dc4f",)"
                               R"("head_block_num":100,"last_irreversible_block_num":90,"last_irreversible_block_id":"x"})"));
  // The block number agrees with the id, whose first eight hex digits are 00000061, and 0x61 = 97.
  // Change the two together.
  c->set_reply("/v1/chain/get_block_header_state",
               MockReply::json(R"({"id":"0000006100000000a1b2c3d4e5f60718","header":{"timestamp":"2024-05-01T10:00:00",)"
                               R"("producer":"p","confirmed":0,"previous":"a","transaction_mroot":"b","action_mroot":"c",)"
                               R"("schedule_version":1},"block_num":97,"dpos_proposed_irreversible_blocknum":6,)"
                               R"("dpos_irreversible_blocknum":5})"));
  c->set_reply("/v1/chain/get_raw_abi",
               MockReply::json(R"({"account_name":"zel.token","code_hash":"","abi_hash":"","abi":"DmVvc2lvOjphYmkvMS4xAAAAAAAAAA=="})"));
  c->set_reply("/v1/chain/push_transaction", MockReply::json(R"({"transaction_id":"t"})"));
  // The provider is moved into the api here, so it must not be used afterwards.
  auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>(c->url()), "revev1", std::move(*provider));
  auto client = std::make_shared<ZelClient>(api, c->url());
  tolm_base::HashValue root;
  for (auto _ : state) {
    auto r = tolm_test::run_coro([client, root]() { return client->add_merkle("42", root, 1000); });
    if (!r.ok()) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("transact failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactAddMerkle)->Unit(benchmark::kMillisecond);

}  // namespace
