// zel-mock-chain: the loopback storage chain and tracker as a program, for
// running the daemon on one machine (scripts/run.sh). It knows one order for
// the miner, writes its URL to the file named by its only argument (and to
// the console), prints every miner action it applies, opens a chain
// challenge on an order once its merkle root is in, and runs until SIGINT or
// SIGTERM.
//
//   zel-mock-chain <url-file> [order-id] [--revev <account>] [--user-address <id>]
//                  [--commit <merkle root hex> <data block count>]
//
// --revev names the miner's account in the order (else "revev1"),
// --user-address binds the order's user ("user1") to a device or owner id,
// --commit opens the order's challenge row with the owner's committed root,
// as the data owner does before the miner syncs.

#include <csignal>
#include <cstdlib>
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
  const char* usage =
      "usage: zel-mock-chain <url-file> [order-id] [--revev <account>] [--user-address <id>] "
      "[--commit <merkle root hex> <data block count>]\n";
  if (argc < 2) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::string order_id = "1";
  std::string revev;
  std::string user_address;
  std::string commit_root;
  uint64_t commit_blocks = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--revev" && i + 1 < argc) {
      revev = argv[++i];
    } else if (arg == "--user-address" && i + 1 < argc) {
      user_address = argv[++i];
    } else if (arg == "--commit" && i + 2 < argc) {
      commit_root = argv[++i];
      commit_blocks = std::strtoull(argv[++i], nullptr, 10);
    } else if (i == 2 && arg.rfind("--", 0) != 0) {
      order_id = arg;
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  auto started = zel_rivo_testing::MockZelChain::start();
  if (!started.ok()) {
    std::fprintf(stderr, "zel-mock-chain: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto chain = std::move(*started);
  // The order runs (state 1) with the miner's contract behind it.
  auto order = zel_rivo_testing::tracker_order(order_id, 1);
  if (!revev.empty()) order.revev.id = revev;
  chain->set_order(order);
  if (!user_address.empty()) chain->set_tolm_account(order.user.id, "{\"addr\":\"" + user_address + "\"}");
  if (!commit_root.empty()) {
    auto row = zel_rivo_testing::challenge_row(std::strtoull(order_id.c_str(), nullptr, 10), 0);
    row.pre_merkle_root = commit_root;
    row.pre_data_block_count = commit_blocks;
    chain->set_challenge_row(row);
  }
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
        // The stand-in takes an answer as right and closes the challenge, so
        // a local run never escalates to arbitration: its first leaves are the
        // contract's meta pieces, which no chunk backs.
        if (auto row = chain->challenge_row(c->order_id); row && row->state == 3) {
          row->state = 1;
          chain->set_challenge_row(*row);
          detail += "; challenge closed";
        }
      }
      std::printf("zel-mock-chain: %s by %s%s\n", a.name.c_str(), a.actor.c_str(), detail.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("zel-mock-chain: stopped\n");
  return 0;
}
