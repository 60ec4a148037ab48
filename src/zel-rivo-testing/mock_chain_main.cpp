// zel-mock-chain: the loopback storage chain and tracker as a program, for
// running the daemon on one machine (scripts/run.sh). It knows one order for
// the miner, writes its URL to the file named by its only argument (and to
// the console), prints every miner action it applies, and runs until SIGINT
// or SIGTERM.
//
//   zel-mock-chain <url-file> [order-id] [--revev <account>] [--user-address <id>]
//                  [--commit <merkle root hex> <data block count>]
//                  [--data <tree file> <chunk size> <meta pieces>] [--seed <n>]
//                  [--meta-object <file>]... [--meta-name <name> <object id>]...
//   zel-mock-chain --help
//
// --revev names the miner's account in the order (else "revev1"),
// --user-address binds the order's user ("user1") to a device or owner id,
// --commit opens the order's challenge row with the owner's committed root,
// as the data owner does before the miner syncs. --data gives the owner's
// whole contract tree (meta pieces, then chunk slots): once the merkle root
// is in, the chain opens challenges one after the other at leaves drawn
// from --seed, a meta leaf, a chunk leaf, then a meta and a chunk leaf left
// open after the answer so the miner arbitrates them, checks every answer
// against the data and closes a challenge only on a right one.
//
// The same server is a meta-chain service at /view: --meta-object serves an
// encoded object file under its computed id, --meta-name registers a name
// for an object id (base58); both may be given many times.

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zel_rivo_testing/mock_meta_chain.h"
#include "zel_rivo_testing/mock_zel_chain.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
std::string fmt_nonce(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: zel-mock-chain <url-file> [order-id] [--revev <account>] [--user-address <id>] "
      "[--commit <merkle root hex> <data block count>] [--data <tree file> <chunk size> <meta pieces>] "
      "[--seed <n>] [--meta-object <file>]... [--meta-name <name> <object id>]...\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", usage);
      return 0;
    }
  }
  // The URL file comes first: an option there is a usage error, not a file
  // name.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::string order_id = "1";
  std::string revev;
  std::string user_address;
  std::string commit_root;
  uint64_t commit_blocks = 0;
  std::string data_file;
  uint32_t chunk_size = 0;
  uint64_t meta_pieces = 0;
  uint64_t seed = 1;
  std::vector<std::string> meta_objects;
  std::vector<std::pair<std::string, std::string>> meta_names;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--revev" && i + 1 < argc) {
      revev = argv[++i];
    } else if (arg == "--user-address" && i + 1 < argc) {
      user_address = argv[++i];
    } else if (arg == "--commit" && i + 2 < argc) {
      commit_root = argv[++i];
      commit_blocks = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--data" && i + 3 < argc) {
      data_file = argv[++i];
      chunk_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      meta_pieces = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--meta-object" && i + 1 < argc) {
      meta_objects.emplace_back(argv[++i]);
    } else if (arg == "--meta-name" && i + 2 < argc) {
      meta_names.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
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
  auto meta_chain = zel_rivo_testing::MockMetaChain::attach(chain->http());
  for (const auto& file : meta_objects) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto id = meta_chain->put_object(std::move(bytes));
    if (!in.good() && !in.eof()) id = tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "cannot read");
    if (!id.ok()) {
      std::fprintf(stderr, "zel-mock-chain: %s is no object: %s\n", file.c_str(), id.error().to_string().c_str());
      return 2;
    }
    std::printf("zel-mock-chain: meta object %s from %s\n", id->to_string().c_str(), file.c_str());
  }
  for (const auto& [name, text] : meta_names) {
    auto id = tolm_base::ObjectId::from_str(text);
    if (!id.ok()) {
      std::fprintf(stderr, "zel-mock-chain: %s is no object id: %s\n", text.c_str(), id.error().to_string().c_str());
      return 2;
    }
    meta_chain->put_name(name, zel_rivo_testing::meta_object_name(*id));
    std::printf("zel-mock-chain: meta name %s for %s\n", name.c_str(), text.c_str());
  }
  const uint64_t order_num = std::strtoull(order_id.c_str(), nullptr, 10);
  zel_rivo_testing::CommittedData data;
  if (!data_file.empty()) {
    std::ifstream in(data_file, std::ios::binary);
    const bool opened = static_cast<bool>(in);
    data.tree.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    data.chunk_size = chunk_size;
    data.meta_pieces = meta_pieces;
    const uint64_t meta_leaves = meta_pieces * chunk_size / 1024;
    if (!opened || chunk_size < 1024 || meta_leaves == 0 || data.leaf_count() <= meta_leaves) {
      std::fprintf(stderr, "zel-mock-chain: %s is no contract tree of %u-byte pieces with %llu meta pieces\n",
                   data_file.c_str(), chunk_size, static_cast<unsigned long long>(meta_pieces));
      return 2;
    }
    chain->set_committed_data(order_num, data);
  }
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

  // The challenges to open once the root is in: (meta leaf?, arbitrated?).
  const std::pair<bool, bool> plan[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  const size_t planned = data.tree.empty() ? 1 : std::size(plan);
  std::mt19937_64 draw(seed);
  size_t opened = 0;
  bool rooted = false;
  size_t seen = 0;
  size_t verdicts_seen = 0;
  auto open_next = [&]() {
    auto row = chain->challenge_row(order_num).value_or(zel_rivo_testing::challenge_row(order_num, 3));
    row.state = 3;
    row.challenge_times += 1;
    row.nonce = fmt_nonce(draw());
    if (data.tree.empty()) {
      row.data_id = 0;
    } else {
      const auto [meta, arbitrated] = plan[opened];
      const uint64_t meta_leaves = data.meta_pieces * data.chunk_size / 1024;
      const uint64_t from = meta ? 0 : meta_leaves;
      const uint64_t count = meta ? meta_leaves : data.leaf_count() - meta_leaves;
      row.data_id = from + draw() % count;
      chain->set_committed_data(order_num, data, !arbitrated);
    }
    chain->set_challenge_row(row);
    ++opened;
    std::printf("zel-mock-chain: challenge %zu of %zu opened on order %llu at leaf %llu, nonce %s\n", opened, planned,
                static_cast<unsigned long long>(order_num), static_cast<unsigned long long>(row.data_id),
                row.nonce.c_str());
  };
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto actions = chain->actions();
    for (; seen < actions.size(); ++seen) {
      const auto& a = actions[seen];
      std::string detail;
      if (auto* m = std::get_if<zel_rivo_testing::AddMerkleData>(&a.data)) {
        detail = " order " + std::to_string(m->order_id) + " root " + m->merkle_root.to_hex_string() + " blocks " +
                 std::to_string(m->data_block_count);
        rooted = rooted || m->order_id == order_num;
      } else if (auto* c = std::get_if<zel_rivo_testing::AnsChallengeData>(&a.data)) {
        detail = " order " + std::to_string(c->order_id) + " reply " + c->reply_hash.to_hex_string();
        // Without the owner's data nothing can be checked: the answer is
        // taken as right and the challenge closed.
        if (auto row = chain->challenge_row(c->order_id); data.tree.empty() && row && row->state == 3) {
          row->state = 1;
          chain->set_challenge_row(*row);
          detail += "; challenge closed unchecked";
        }
      } else if (auto* r = std::get_if<zel_rivo_testing::ArbitrationData>(&a.data)) {
        detail = " order " + std::to_string(r->order_id) + " leaf of " + std::to_string(r->data.size()) +
                 " bytes, path of " + std::to_string(r->hashes.size());
      }
      std::printf("zel-mock-chain: %s by %s%s\n", a.name.c_str(), a.actor.c_str(), detail.c_str());
      std::fflush(stdout);
    }
    auto verdicts = chain->verdicts();
    for (; verdicts_seen < verdicts.size(); ++verdicts_seen) {
      std::printf("zel-mock-chain: %s\n", verdicts[verdicts_seen].c_str());
    }
    auto row = chain->challenge_row(order_num);
    if (rooted && row && row->state == 1) {
      if (opened < planned) {
        open_next();
      } else if (opened == planned) {
        std::printf("zel-mock-chain: all %zu challenges on order %llu answered and accepted\n", planned,
                    static_cast<unsigned long long>(order_num));
        ++opened;
      }
    }
    std::fflush(stdout);
  }
  std::printf("zel-mock-chain: stopped\n");
  return 0;
}
