// zel-mock-chain: the loopback storage chain and tracker as a program, for
// running the daemon on one machine (scripts/run.sh). It knows one order for
// the miner, writes its URL to the file named by its only argument (and to
// the console), prints every miner action it applies, opens a chain
// challenge on an order once its merkle root is in, and runs until SIGINT or
// SIGTERM.
//
//   zel-mock-chain <url-file> [order-id]

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "zel_rivo_testing/mock_zel_chain.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zel-mock-chain <url-file> [order-id]\n");
    return 2;
  }
  const std::string order_id = argc > 2 ? argv[2] : "1";
  auto started = zel_rivo_testing::MockZelChain::start();
  if (!started.ok()) {
    std::fprintf(stderr, "zel-mock-chain: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto chain = std::move(*started);
  // The order runs (state 1) with the miner's contract behind it.
  chain->set_order(zel_rivo_testing::tracker_order(order_id, 1));
  {
    std::ofstream out(argv[1], std::ios::trunc);
    out << chain->url() << "\n";
    if (!out) {
      std::fprintf(stderr, "zel-mock-chain: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  std::printf("zel-mock-chain: chain and tracker at %s, order %s\n", chain->url().c_str(), order_id.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  size_t seen = 0;
  std::set<uint64_t> challenged;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto actions = chain->actions();
    for (; seen < actions.size(); ++seen) {
      const auto& a = actions[seen];
      std::string detail;
      if (auto* m = std::get_if<zel_rivo_testing::AddMerkleData>(&a.data)) {
        detail = " order " + std::to_string(m->order_id) + " root " + m->merkle_root.to_hex_string() + " blocks " +
                 std::to_string(m->data_block_count);
        // A challenge on the freshly rooted order, for the miner to answer.
        if (challenged.insert(m->order_id).second) {
          auto row = chain->challenge_row(m->order_id).value_or(zel_rivo_testing::challenge_row(m->order_id, 3));
          row.state = 3;
          row.data_id = 0;
          row.nonce = "0102030405060708";
          chain->set_challenge_row(row);
          detail += "; challenge opened on it";
        }
      } else if (auto* c = std::get_if<zel_rivo_testing::AnsChallengeData>(&a.data)) {
        detail = " order " + std::to_string(c->order_id) + " reply " + c->reply_hash.to_hex_string();
      }
      std::printf("zel-mock-chain: %s by %s%s\n", a.name.c_str(), a.actor.c_str(), detail.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("zel-mock-chain: stopped\n");
  return 0;
}
