#pragma once
// A storage chain and tracker for tests, on one loopback MockChain: it keeps
// the "zelhallenge" and "accountmap" tables, answers the table reads, takes
// pushed transactions apart (zlib, packed form, action data), records the
// miner's actions decoded and applies their effect on the challenge rows,
// and answers the tracker's find_order query from orders scripted per id.
//
// The client's tracker address is url() as well: the tracker path "/1.1" is
// served by the same server.
//
//   auto chain = *MockZelChain::start();
//   chain->set_challenge_row(row);           // order 42 in state 3
//   ... the miner pushes anschallenge ...
//   chain->actions()[0].name == "anschallenge"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "zel_rivo_base/zel/actions.h"
#include "zel_rivo_base/zel/table_types.h"
#include "zel_rivo_base/zel/tracker_types.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_testing {

using zel_rivo_base::zel::AddMerkleData;
using zel_rivo_base::zel::AnsChallengeData;
using zel_rivo_base::zel::ArbitrationData;
using zel_rivo_base::zel::BindData;
using zel_rivo_base::zel::TrackerZELOrder;
using zel_rivo_base::zel::ZELChallengeInfo;

// One action of a pushed transaction, its data decoded by its name (the raw
// bytes when the name is none of the four).
struct PushedAction {
  std::string account;
  std::string name;
  std::string actor;
  std::string permission;
  std::vector<uint8_t> raw;
  std::variant<std::monostate, AnsChallengeData, AddMerkleData, ArbitrationData, BindData> data;
};

// How the chain takes the next push_transaction.
enum class PushMode {
  Accept,          // applied, answered with a transaction id
  ApplyThenDrop,   // applied, then the connection is closed unanswered: the
                   // client sends the same bytes again and is told they are a
                   // duplicate
  DropUnapplied,   // closed unanswered, nothing applied
  Refuse,          // answered with an assertion failure, nothing applied
};

// What the owner committed for an order, for checking the miner's answers:
// the bytes of the whole contract tree (its meta pieces, then its chunk
// slots, each chunk_size bytes, zero-padded) whose root the row holds.
struct CommittedData {
  std::vector<uint8_t> tree;
  uint32_t chunk_size = 0;
  uint64_t meta_pieces = 0;
  // Or, with `tree` left empty, the file of those bytes (tree_size of
  // them), read a leaf at a time as answers are checked: a tree of hundreds
  // of MiB is then not held in memory.
  std::filesystem::path tree_file;
  uint64_t tree_size = 0;
  uint64_t leaf_count() const { return ((tree_file.empty() ? tree.size() : tree_size) + 1023) / 1024; }
  // The bytes of leaf `i` (fewer for the last one; none past the end or
  // when the file cannot be read).
  std::vector<uint8_t> leaf(uint64_t i) const;
};

class MockZelChain {
 public:
  // Over HTTPS with `tls`'s certificate when given.
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<MockZelChain>> start(
      std::optional<MockTls> tls = std::nullopt);
  ~MockZelChain();
  MockZelChain(const MockZelChain&) = delete;
  MockZelChain& operator=(const MockZelChain&) = delete;

  std::string url() const;
  MockChain& http();

  // The chain id the node reports (the signatures cover it).
  static constexpr const char* kChainId = "cf057bbfb72640471fd910bcb67639c22df9f92470936cddc1ade0e2f2e7dc4f";

  // "zelhallenge": the rows of an order, first row first (what a reverse
  // read returns). set_challenge_row replaces the order's rows with one.
  void set_challenge_row(ZELChallengeInfo row);
  void set_challenge_rows(uint64_t order_id, std::vector<ZELChallengeInfo> rows);
  void remove_challenge_rows(uint64_t order_id);
  std::optional<ZELChallengeInfo> challenge_row(uint64_t order_id) const;
  // Every read of the table fails (an answer that is no result).
  void fail_challenge_reads(bool fail);

  // "accountmap": the address text an account has bound.
  void set_tolm_account(std::string account, std::string address_json);

  // What the chain contract does with an applied action on the first row of
  // its order. By default: anschallenge writes the reply hash (hex) into
  // `hash_data`; addmerkle writes `merkle_root` and `data_block_count` and
  // moves the row to state 1; arbitration writes nothing.
  using Effect = std::function<void(ZELChallengeInfo& row, const PushedAction& action)>;
  void set_effect(std::string action_name, Effect effect);

  // Answers on this order are checked as a chain checks them: anschallenge
  // against SHA-256 of the challenged 1024-byte leaf followed by the nonce,
  // arbitration by folding its leaf and path to the committed root (the
  // row's merkle_root). A right answer closes the challenge (state 1; with
  // close_on_answer false an anschallenge leaves it open, for the
  // arbitration); a wrong one, or one on a row not in state 3, is refused
  // like a failed assertion, nothing applied, and noted in refusals().
  void set_committed_data(uint64_t order_id, CommittedData data, bool close_on_answer = true);
  // One line per checked answer: "accepted ..." or "refused ...".
  std::vector<std::string> verdicts() const;
  std::vector<std::string> refusals() const;

  // Push handling: queued modes are used one per push, then Accept.
  void queue_push_mode(PushMode mode);
  // Every applied action, in push order.
  std::vector<PushedAction> actions() const;
  std::vector<PushedAction> actions(std::string_view name) const;
  std::vector<AnsChallengeData> anschallenges() const;
  std::vector<AddMerkleData> addmerkles() const;
  std::vector<ArbitrationData> arbitrations() const;
  // push_transaction requests that arrived (applied, duplicate or refused).
  size_t push_requests() const;

  // The tracker: the order find_order reports for an id; none when unset.
  void set_order(TrackerZELOrder order);
  void set_order_state(std::string order_id, uint8_t state);
  void remove_order(const std::string& order_id);
  // find_order for this id answers with an error page (not a result).
  void fail_order(std::string order_id, bool fail);
  // The ids the tracker was asked about, in order.
  std::vector<std::string> order_queries() const;

  // The packed transaction taken apart; for tests of the decoder itself.
  [[nodiscard]] static tolm_base::HalvoResult<std::vector<PushedAction>> decode_push_body(std::string_view body);

 private:
  struct Impl;
  explicit MockZelChain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A well-formed row of an order in the given state, other members empty.
ZELChallengeInfo challenge_row(uint64_t order_id, uint32_t state);
// A tracker order record with the given id and state, other members filled.
TrackerZELOrder tracker_order(std::string order_id, uint8_t state);

}  // namespace zel_rivo_testing
