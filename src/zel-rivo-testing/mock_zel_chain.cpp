#include "zel_rivo_testing/mock_zel_chain.h"

#include <zlib.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/crypto/hash_value.h"
#include "zel_rivo_base/zel/serial_buffer.h"

namespace zel_rivo_testing {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
using zel_rivo_base::zel::GetTableRowsResult;
using zel_rivo_base::zel::SerialBuffer;
namespace text = tolm_base::base::text;
namespace json = boost::json;

// The first eight hex digits are 0x61, or 97, the block_num that header_state_json sends beside
// this id. Change both together.
constexpr const char* kBlockId = "0000006100000000a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
// An ABI of version 1.1 with every section empty: the client only forwards it.
constexpr const char* kAbi =
    R"({"account_name":"zel.token","code_hash":"","abi_hash":"","abi":"DmVvc2lvOjphYmkvMS4xAAAAAAAAAA=="})";
// Sent with status 409 when a push repeats the packed_trx of one already applied.
constexpr const char* kDuplicate =
    R"({"code":409,"message":"Conflict","error":{"code":3040008,"name":"tx_duplicate",)"
    R"("what":"Duplicate transaction","details":[]}})";
// Shared by three cases: a scripted challenge read failure, a push in Refuse mode and an answer
// that judge finds wrong. A client can't tell them apart by the body, but a wrong answer also
// leaves a line in verdicts.
constexpr const char* kRefused =
    R"({"code":500,"message":"Internal Service Error","error":{"code":3050003,)"
    R"("name":"eosio_assert_message_exception","what":"eosio_assert_message assertion failure","details":[]}})";

// The doubled braces are fmt escapes for single ones. The reference block 97 of header_state_json
// lies between the irreversible block 90 and the head 100 given here, so the three numbers should
// move together.
std::string info_json() {
  return fmt::format(R"({{"chain_id":"{}","head_block_num":100,"last_irreversible_block_num":90,)"
                     R"("last_irreversible_block_id":"x"}})",
                     MockZelChain::kChainId);
}

// The reference block's time moves on by a second at every read, so two
// pushes of the same action are two transactions (as on a live chain), while
// a client's retry of one push repeats the same bytes.
std::string header_state_json(unsigned tick) {
  // The hour is fixed and the tick fills minutes and seconds: tick 75 gives 10:01:15. Minutes wrap
  // at 60, so tick 3600 gives the same time as tick 0.
  return fmt::format(R"({{"id":"{}","header":{{"timestamp":"2024-05-01T10:{:02}:{:02}.500","producer":"p",)"
                     R"("confirmed":0,"previous":"a","transaction_mroot":"b","action_mroot":"c","schedule_version":1}},)"
                     R"("block_num":97,"dpos_proposed_irreversible_blocknum":6,"dpos_irreversible_blocknum":5}})",
                     kBlockId, (tick / 60) % 60, tick % 60);
}

HalvoError bad(std::string what) { return HalvoError(HalvoErrorCode::InvalidData, "mock chain: " + std::move(what)); }

// Decompresses a whole zlib stream by calling inflate on a 64 KiB chunk until it reports something
// other than Z_OK. Input that is cut short ends the loop with an error code, not with
// Z_STREAM_END, and so becomes an error instead of a partial result.
HalvoResult<std::vector<uint8_t>> inflate_all(const std::vector<uint8_t>& z) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return bad("inflate init");
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  // zlib declares next_in without const by default, though inflate does not write to its input.
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = ::inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it wrote: 65536 minus 65036
    // appends 500 bytes.
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
  }
  // Called before rc is examined so that the stream state is freed on the error path too.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return bad("packed_trx is no zlib stream");
  return out;
}

// A hash is stored as 32 bare bytes with no length prefix, unlike the get_bytes fields.
HalvoResult<HashValue> get_hash(SerialBuffer& in) {
  HALVO_TRY(auto raw, in.get_raw(32));
  return HashValue::try_from_vec(std::move(raw));
}

// Fills a.data with the struct that matches the action name. Fields have no tags, so the order of
// the reads is the wire layout and must not be changed. An action with another name keeps its raw
// bytes, leaves data as it was and still counts as success.
HalvoResult<void> decode_data(PushedAction& a) {
  SerialBuffer in(std::span<const uint8_t>(a.raw));
  if (a.name == "anschallenge") {
    AnsChallengeData d;
    HALVO_TRY(d.revev, in.get_name());
    HALVO_TRY(d.order_id, in.get_u64());
    HALVO_TRY(d.reply_hash, get_hash(in));
    a.data = d;
  } else if (a.name == "addmerkle") {
    AddMerkleData d;
    HALVO_TRY(d.revev, in.get_name());
    HALVO_TRY(d.order_id, in.get_u64());
    HALVO_TRY(d.merkle_root, get_hash(in));
    HALVO_TRY(d.data_block_count, in.get_u64());
    a.data = d;
  } else if (a.name == "arbitration") {
    ArbitrationData d;
    HALVO_TRY(d.revev, in.get_name());
    HALVO_TRY(d.order_id, in.get_u64());
    HALVO_TRY(d.data, in.get_bytes());
    HALVO_TRY(uint32_t n, in.get_var_u32());
    // Stops an absurd count before the loop starts. With in.length() at 64 the limit is 3, so a
    // count of 4 is refused here, while a count within the limit still depends on each get_hash
    // succeeding.
    if (n > in.length() / 32 + 1) return bad("arbitration hash count past the data");
    for (uint32_t i = 0; i < n; ++i) {
      HALVO_TRY(auto h, get_hash(in));
      d.hashes.push_back(h);
    }
    a.data = d;
  } else if (a.name == "bind") {
    BindData d;
    HALVO_TRY(d.revev, in.get_name());
    HALVO_TRY(d.info, in.get_string());
    a.data = d;
  } else {
    return tolm_base::halvo_ok();
  }
  // Leftover bytes mean that the sender's layout differs from the one read above, even if every
  // field seemed to decode.
  if (in.has_remaining()) return bad(fmt::format("{} data has trailing bytes", a.name));
  return tolm_base::halvo_ok();
}

// Reads a counted list of actions and advances the buffer past it. With keep false the actions are
// still decoded, so a malformed one fails the call, but the returned list is empty.
HalvoResult<std::vector<PushedAction>> decode_actions(SerialBuffer& in, bool keep) {
  HALVO_TRY(uint32_t n, in.get_var_u32());
  std::vector<PushedAction> out;
  for (uint32_t i = 0; i < n; ++i) {
    PushedAction a;
    HALVO_TRY(a.account, in.get_name());
    HALVO_TRY(a.name, in.get_name());
    HALVO_TRY(uint32_t auths, in.get_var_u32());
    for (uint32_t k = 0; k < auths; ++k) {
      HALVO_TRY(std::string actor, in.get_name());
      HALVO_TRY(std::string permission, in.get_name());
      // Only the first authorization is kept. The others still have to be read, since the action
      // data starts after the last of them.
      if (k == 0) {
        a.actor = std::move(actor);
        a.permission = std::move(permission);
      }
    }
    HALVO_TRY(a.raw, in.get_bytes());
    HALVO_CHECK(decode_data(a));
    if (keep) out.push_back(std::move(a));
  }
  return out;
}

// Sets just the rows and leaves the other result fields at their defaults. An empty vector is the
// normal answer for an order without challenges.
std::string rows_json(const std::vector<ZELChallengeInfo>& rows) {
  GetTableRowsResult<ZELChallengeInfo> r;
  r.rows = rows;
  return zel_rivo_base::zel::to_json(r);
}

// User, revev and bill are nested objects with an id, not plain strings, while the amounts go out
// as the strings the order holds.
json::object order_json(const TrackerZELOrder& o) {
  json::object v;
  v["id"] = o.id;
  v["user"] = json::object{{"id", o.user.id}};
  v["revev"] = json::object{{"id", o.revev.id}};
  v["bill"] = json::object{{"id", o.bill.id}};
  v["user_pledge_amount"] = o.user_pledge_amount;
  // This symbol is fixed, whereas the one for the locked amount comes from the order.
  v["user_pledge_symbol"] = "KOV";
  v["state"] = o.state;
  v["latest_settlement_date"] = o.latest_settlement_date;
  v["revev_lock_kov_amount"] = o.revev_lock_kov_amount;
  v["revev_lock_kov_symbol"] = o.revev_lock_kov_symbol;
  return v;
}

// The order id of a find_order query: the GraphQL string after "where:".
std::optional<std::string> query_order_id(std::string_view body) {
  // This is a text scan and not a GraphQL parser: it takes the first quoted string after the
  // marker and undoes its escapes. From where:{id:"a\"b"} it returns a"b.
  auto where = body.find("where:");
  if (where == std::string_view::npos) return std::nullopt;
  auto q = body.find('"', where);
  if (q == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = q + 1; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < body.size()) {
      char e = body[++i];
      if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == 'u' && i + 4 < body.size()) {
        out += static_cast<char>(std::stoi(std::string(body.substr(i + 1, 4)), nullptr, 16));
        i += 4;
      } else out += e;
      continue;
    }
    out += c;
  }
  // The closing quote was not found. on_find_order answers this, like a query without the marker,
  // with a 400.
  return std::nullopt;
}

}  // namespace

// Sets only the order id, state and date. A test that has answers judged must also fill data_id,
// nonce and merkle_root, because judge reads them from the row.
ZELChallengeInfo challenge_row(uint64_t order_id, uint32_t state) {
  ZELChallengeInfo r;
  r.order_id = order_id;
  r.state = state;
  r.challenge_date = "2024-05-01T10:00:00";
  return r;
}

// Only the id and state vary. The rest are fixed sample values, so that the tracker reply has its
// fields filled in.
TrackerZELOrder tracker_order(std::string order_id, uint8_t state) {
  TrackerZELOrder o;
  o.id = std::move(order_id);
  o.user.id = "user1";
  o.revev.id = "revev1";
  o.bill.id = "bill1";
  o.state = state;
  o.user_pledge_amount = "10";
  o.latest_settlement_date = "2024-05-01T10:00:00";
  o.revev_lock_kov_amount = "1000";
  o.revev_lock_kov_symbol = "KOV";
  return o;
}

// The root a leaf and its path fold to: each step hashes the pair in the
// order the leaf index's bit at that layer gives.
HashValue fold_path(const std::vector<uint8_t>& leaf, const std::vector<HashValue>& path, uint64_t index) {
  // With an empty path this hash is itself the root, as in a tree of one leaf.
  HashValue h = tolm_base::hash_data(leaf);
  for (size_t j = 0; j < path.size(); ++j) {
    tolm_base::crypto::hash::Sha256 sha;
    // A set bit means that the running hash is the right child, so the sibling is hashed first.
    // For index 5, binary 101, the siblings go left, right, left. The test on j comes first
    // because shifting a 64-bit value by 64 or more is undefined; deeper layers count as bit 0.
    const bool right = j < 64 && ((index >> j) & 1) != 0;
    sha.update(right ? path[j].as_slice() : h.as_slice());
    sha.update(right ? h.as_slice() : path[j].as_slice());
    h = sha.finish();
  }
  return h;
}

// Returns up to 1024 bytes of leaf i, from memory or, if tree_file is set, from disk. In a tree of
// 2500 bytes leaf 2 starts at 2048 and has 452 bytes. An index past the end gives an empty vector.
std::vector<uint8_t> CommittedData::leaf(uint64_t i) const {
  const uint64_t size = tree_file.empty() ? tree.size() : tree_size;
  // Has to come before the subtraction below, which is unsigned and would wrap for an offset past
  // the end.
  if (i >= leaf_count()) return {};
  const uint64_t at = i * 1024;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(1024, size - at));
  if (tree_file.empty()) {
    return std::vector<uint8_t>(tree.begin() + static_cast<std::ptrdiff_t>(at),
                                tree.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::vector<uint8_t> out(n);
  std::ifstream in(tree_file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  // A file that is missing or shorter than tree_size gives an empty leaf, not one padded with
  // zeros.
  if (static_cast<size_t>(in.gcount()) != n) return {};
  return out;
}

// What judge compares the answers of one order with. close_on_answer matters for a right
// anschallenge only, as a right arbitration closes the challenge either way.
struct Checked {
  CommittedData data;
  bool close_on_answer = true;
};

// State shared by the HTTP handlers and the test thread. mu guards the fields below it; the on_
// methods lock it themselves, while judge and apply expect their caller to hold it.
struct MockZelChain::Impl {
  std::unique_ptr<MockChain> http;
  mutable std::mutex mu;
  // Keyed by order id. Table reads return all rows of an order, but judge and the effects use just
  // the first.
  std::map<uint64_t, std::vector<ZELChallengeInfo>> challenges;
  bool fail_challenge_reads = false;
  std::map<std::string, std::string> accounts;
  std::map<std::string, Effect> effects;
  // One entry is used up by each push that decodes and is no duplicate. When the queue is empty,
  // pushes are accepted.
  std::deque<PushMode> modes;
  std::vector<PushedAction> applied;
  std::set<std::string> seen_trx;  // packed_trx hex of every applied push
  size_t push_requests = 0;
  unsigned tick = 0;
  std::map<std::string, TrackerZELOrder> orders;
  // Looked up before orders, so an id listed here fails whether or not the order exists.
  std::set<std::string> failing_orders;
  std::vector<std::string> order_queries;
  // Orders missing from this map have their answers applied without a verdict.
  std::map<uint64_t, Checked> checked;
  // Each line starts with "accepted" or "refused", and refusals() filters on that prefix.
  std::vector<std::string> verdicts;

  // The verdict on one answer of a checked order; empty when the order is
  // not checked or the action is no answer.
  std::optional<bool> judge(const PushedAction& a) {
    // At most one of the two pointers is set, since data holds one alternative at a time.
    const auto* ans = std::get_if<AnsChallengeData>(&a.data);
    const auto* arb = std::get_if<ArbitrationData>(&a.data);
    if (!ans && !arb) return std::nullopt;
    const uint64_t order = ans ? ans->order_id : arb->order_id;
    auto c = checked.find(order);
    if (c == checked.end()) return std::nullopt;
    auto rows = challenges.find(order);
    // Only state 3 counts as open. Once on_push has closed a challenge by setting state 1, a
    // further answer to it is refused here.
    if (rows == challenges.end() || rows->second.empty() || rows->second.front().state != 3) {
      verdicts.push_back(fmt::format("refused {} on order {}: no open challenge", a.name, order));
      return false;
    }
    const ZELChallengeInfo& row = rows->second.front();
    const CommittedData& d = c->second.data;
    // Names the leaf by where its first byte falls. With 2 meta pieces and a chunk size of 4096,
    // leaves 0 to 7 are meta and leaf 8 is the first chunk leaf.
    const std::string where = fmt::format("{} of leaf {} ({} leaf) on order {}", a.name, row.data_id,
                                          row.data_id * 1024 < d.meta_pieces * d.chunk_size ? "meta" : "chunk", order);
    bool right = false;
    // A data_id past the last leaf leaves right false, so no answer to such a row can be accepted.
    if (row.data_id < d.leaf_count()) {
      const std::vector<uint8_t> leaf = d.leaf(row.data_id);
      if (ans) {
        // The expected reply is the hash of the leaf bytes followed by the nonce's characters as
        // they stand in the row, without any decoding.
        std::vector<uint8_t> hashed = leaf;
        hashed.insert(hashed.end(), row.nonce.begin(), row.nonce.end());
        right = ans->reply_hash == tolm_base::hash_data(hashed);
      } else {
        // Both tests are needed: the data must be the committed leaf byte for byte, and its path
        // must lead to the root in the row. The root is compared as text in the form to_hex_string
        // writes, so a row must store it that way.
        right = arb->data == leaf && fold_path(arb->data, arb->hashes, row.data_id).to_hex_string() == row.merkle_root;
      }
    }
    verdicts.push_back(fmt::format("{} {}", right ? "accepted" : "refused", where));
    return right;
  }

  // Logs each action, then runs its effect on the order's first row. An action without an order
  // id, a row or an effect is logged and changes nothing else.
  void apply(const std::vector<PushedAction>& actions) {
    for (const auto& a : actions) {
      applied.push_back(a);
      uint64_t order = 0;
      if (auto* d = std::get_if<AnsChallengeData>(&a.data)) order = d->order_id;
      else if (auto* m = std::get_if<AddMerkleData>(&a.data)) order = m->order_id;
      else if (auto* r = std::get_if<ArbitrationData>(&a.data)) order = r->order_id;
      else continue;
      auto rows = challenges.find(order);
      auto effect = effects.find(a.name);
      // The last test covers an empty Effect, which set_effect can store to switch a default off.
      // Calling an empty std::function would throw.
      if (rows == challenges.end() || rows->second.empty() || effect == effects.end() || !effect->second) continue;
      effect->second(rows->second.front(), a);
    }
  }

  // Uses lower_bound as an exact key and not as the start of a range, so rows of higher keys are
  // not returned. Other request fields are ignored.
  MockReply on_table_rows(const MockRequest& req) {
    json::value v;
    try {
      v = json::parse(req.body);
    } catch (const std::exception& e) {
      return MockReply::json(R"({"code":400})", 400);
    }
    const auto& o = v.as_object();
    std::string table(o.at("table").as_string());
    std::string bound = o.contains("lower_bound") ? std::string(o.at("lower_bound").as_string()) : "";
    std::lock_guard lock(mu);
    if (table == "zelhallenge") {
      if (fail_challenge_reads) return MockReply::json(kRefused, 500);
      uint64_t id = 0;
      // A bound that is no number matches no order and gets an empty row list, not an error.
      try {
        id = std::stoull(bound);
      } catch (const std::exception&) {
        return MockReply::json(rows_json({}));
      }
      auto it = challenges.find(id);
      return MockReply::json(rows_json(it == challenges.end() ? std::vector<ZELChallengeInfo>{} : it->second));
    }
    if (table == "accountmap") {
      json::array rows;
      auto it = accounts.find(bound);
      if (it != accounts.end()) rows.push_back(json::object{{"account", it->first}, {"address", it->second}});
      return MockReply::json(json::serialize(json::object{{"rows", rows}, {"more", false}, {"next_key", ""}}));
    }
    // Any other table reads as empty.
    return MockReply::json(R"({"rows":[],"more":false,"next_key":""})");
  }

  MockReply on_push(const MockRequest& req) {
    std::string trx_hex;
    // Decoding needs no shared state and so runs before the lock is taken. It also leaves the hex
    // text in trx_hex for the duplicate check.
    auto actions = [&]() -> HalvoResult<std::vector<PushedAction>> {
      json::value v;
      try {
        v = json::parse(req.body);
        trx_hex = std::string(v.as_object().at("packed_trx").as_string());
      } catch (const std::exception& e) {
        return bad(std::string("push body: ") + e.what());
      }
      return decode_push_body(req.body);
    }();
    std::lock_guard lock(mu);
    // Counts every request that gets here, including bodies that fail to decode and duplicates.
    ++push_requests;
    if (!actions.ok()) return MockReply::json(fmt::format(R"({{"code":400,"message":"{}"}})", actions.error().msg()), 400);
    // Comes before the mode queue, so a client's retry of an applied push does not use up a mode
    // meant for the next one.
    if (seen_trx.count(trx_hex) != 0) return MockReply::json(kDuplicate, 409);
    PushMode mode = PushMode::Accept;
    if (!modes.empty()) {
      mode = modes.front();
      modes.pop_front();
    }
    switch (mode) {
      // Returns before seen_trx is updated, so the same bytes sent again are a new push and not a
      // duplicate.
      case PushMode::DropUnapplied:
        return MockReply::drop();
      case PushMode::Refuse:
        return MockReply::json(kRefused, 500);
      case PushMode::Accept:
      case PushMode::ApplyThenDrop:
        break;
    }
    bool closes = false;
    // All actions are judged before any is applied, so one wrong answer refuses the whole
    // transaction and leaves rows and log untouched. Verdicts given up to that point stay
    // recorded.
    for (const auto& a : *actions) {
      auto verdict = judge(a);
      if (verdict && !*verdict) return MockReply::json(kRefused, 500);
      if (verdict) {
        const bool answer = a.name == "anschallenge";
        // judge gives a verdict only for an order in checked, and the lock has been held since, so
        // this lookup finds it.
        auto c = checked.find(answer ? std::get<AnsChallengeData>(a.data).order_id
                                     : std::get<ArbitrationData>(a.data).order_id);
        closes = closes || !answer || c->second.close_on_answer;
      }
    }
    // Recorded before the reply is chosen, which is what makes a retry after ApplyThenDrop a
    // duplicate.
    seen_trx.insert(trx_hex);
    apply(*actions);
    // Runs after apply, so state 1 wins over a state that an effect has just set. Rows of orders
    // without committed data are left alone.
    if (closes) {
      for (const auto& a : *actions) {
        uint64_t order = 0;
        if (auto* d = std::get_if<AnsChallengeData>(&a.data)) order = d->order_id;
        else if (auto* r = std::get_if<ArbitrationData>(&a.data)) order = r->order_id;
        else continue;
        auto rows = challenges.find(order);
        if (rows != challenges.end() && !rows->second.empty() && checked.count(order)) rows->second.front().state = 1;
      }
    }
    if (mode == PushMode::ApplyThenDrop) return MockReply::drop();
    // Hashes the hex text and not the bytes it stands for. The id is stable for equal pushes, but
    // is not one to compare with an id computed from the transaction.
    auto id = tolm_base::hash_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(trx_hex.data()), trx_hex.size()));
    return MockReply::json(fmt::format(R"({{"transaction_id":"{}","processed":{{}}}})", id.to_hex_string()));
  }

  MockReply on_find_order(const MockRequest& req) {
    auto id = query_order_id(req.body);
    std::lock_guard lock(mu);
    // A query whose id can't be read is not added to order_queries. Ids that fail or are unknown
    // are.
    if (!id) return MockReply::json(R"({"errors":[{"message":"Syntax Error"}]})", 400);
    order_queries.push_back(*id);
    // The body is HTML on purpose of the reply type: a client that expects JSON meets a gateway
    // error page.
    if (failing_orders.count(*id) != 0) return MockReply::text("text/html", "<html>bad gateway</html>", 502);
    json::array list;
    auto it = orders.find(*id);
    // An unknown order is a success with an empty list.
    if (it != orders.end()) list.push_back(order_json(it->second));
    return MockReply::json(json::serialize(json::object{{"data", json::object{{"find_order", list}}}}));
  }
};

MockZelChain::MockZelChain(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
MockZelChain::~MockZelChain() = default;

tolm_base::HalvoResult<std::unique_ptr<MockZelChain>> MockZelChain::start(std::optional<MockTls> tls) {
  auto impl = std::make_unique<Impl>();
  HALVO_TRY(impl->http, MockChain::start(std::move(tls)));
  // The handlers keep this pointer. It stays valid when the unique_ptr is moved into the
  // MockZelChain, since the Impl itself does not move.
  Impl* raw = impl.get();
  // Stores the hash but leaves the state alone; for orders with committed data on_push does the
  // closing. There is no default effect for arbitration.
  raw->effects["anschallenge"] = [](ZELChallengeInfo& row, const PushedAction& a) {
    row.hash_data = std::get<AnsChallengeData>(a.data).reply_hash.to_hex_string();
  };
  raw->effects["addmerkle"] = [](ZELChallengeInfo& row, const PushedAction& a) {
    const auto& d = std::get<AddMerkleData>(a.data);
    row.merkle_root = d.merkle_root.to_hex_string();
    row.data_block_count = d.data_block_count;
    row.merkle_submitter = d.revev;
    row.state = 1;
  };
  auto& h = *raw->http;
  h.set_reply("/v1/chain/get_info", MockReply::json(info_json()));
  // Each read advances the tick, under the lock because requests and test calls share it.
  h.set_handler("/v1/chain/get_block_header_state", [raw](const MockRequest&) {
    std::lock_guard lock(raw->mu);
    return MockReply::json(header_state_json(raw->tick++));
  });
  h.set_reply("/v1/chain/get_raw_abi", MockReply::json(kAbi));
  h.set_handler("/v1/chain/get_table_rows", [raw](const MockRequest& r) { return raw->on_table_rows(r); });
  h.set_handler("/v1/chain/push_transaction", [raw](const MockRequest& r) { return raw->on_push(r); });
  // Tracker queries arrive on the same server as the chain calls, so one url() serves both.
  h.set_handler("/1.1", [raw](const MockRequest& r) { return raw->on_find_order(r); });
  return std::unique_ptr<MockZelChain>(new MockZelChain(std::move(impl)));
}

std::string MockZelChain::url() const { return impl_->http->url(); }
MockChain& MockZelChain::http() { return *impl_->http; }

void MockZelChain::set_challenge_row(ZELChallengeInfo row) {
  std::lock_guard lock(impl_->mu);
  // Copied first because the row is moved from in the next statement. The new row replaces all
  // rows the order had.
  uint64_t id = row.order_id;
  impl_->challenges[id] = {std::move(row)};
}

// The order of the rows matters, as the first is the one judged and changed. Their own order_id
// fields are not compared with the key.
void MockZelChain::set_challenge_rows(uint64_t order_id, std::vector<ZELChallengeInfo> rows) {
  std::lock_guard lock(impl_->mu);
  impl_->challenges[order_id] = std::move(rows);
}

void MockZelChain::remove_challenge_rows(uint64_t order_id) {
  std::lock_guard lock(impl_->mu);
  impl_->challenges.erase(order_id);
}

std::optional<ZELChallengeInfo> MockZelChain::challenge_row(uint64_t order_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->challenges.find(order_id);
  if (it == impl_->challenges.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

void MockZelChain::fail_challenge_reads(bool fail) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_challenge_reads = fail;
}

void MockZelChain::set_tolm_account(std::string account, std::string address_json) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[std::move(account)] = std::move(address_json);
}

// Replaces the effect for that name, defaults included. Effects run with the mutex held, so they
// must not call methods of this object that lock it.
void MockZelChain::set_effect(std::string action_name, Effect effect) {
  std::lock_guard lock(impl_->mu);
  impl_->effects[std::move(action_name)] = std::move(effect);
}

void MockZelChain::queue_push_mode(PushMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->modes.push_back(mode);
}

std::vector<PushedAction> MockZelChain::actions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->applied;
}

std::vector<PushedAction> MockZelChain::actions(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  std::vector<PushedAction> out;
  for (const auto& a : impl_->applied)
    if (a.name == name) out.push_back(a);
  return out;
}

// Selects by the decoded type, which decode_data chose from the action name alone; the account
// plays no part.
template <class T>
static std::vector<T> of_kind(const std::vector<PushedAction>& all) {
  std::vector<T> out;
  for (const auto& a : all)
    if (auto* d = std::get_if<T>(&a.data)) out.push_back(*d);
  return out;
}

// These three take no lock of their own: actions() locks and returns a copy, and the mutex is not
// recursive.
std::vector<AnsChallengeData> MockZelChain::anschallenges() const { return of_kind<AnsChallengeData>(actions()); }
std::vector<AddMerkleData> MockZelChain::addmerkles() const { return of_kind<AddMerkleData>(actions()); }
std::vector<ArbitrationData> MockZelChain::arbitrations() const { return of_kind<ArbitrationData>(actions()); }

// Turns on judging for the order. Its answers are then refused unless the first challenge row is
// in state 3 and carries the matching data_id, nonce and root.
void MockZelChain::set_committed_data(uint64_t order_id, CommittedData data, bool close_on_answer) {
  std::lock_guard lock(impl_->mu);
  impl_->checked[order_id] = Checked{std::move(data), close_on_answer};
}

std::vector<std::string> MockZelChain::verdicts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->verdicts;
}

std::vector<std::string> MockZelChain::refusals() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& v : impl_->verdicts)
    if (v.rfind("refused", 0) == 0) out.push_back(v);
  return out;
}

size_t MockZelChain::push_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push_requests;
}

void MockZelChain::set_order(TrackerZELOrder order) {
  std::lock_guard lock(impl_->mu);
  // Copied because the order, with its id, is moved into the map next.
  std::string id = order.id;
  impl_->orders[id] = std::move(order);
}

// Replaces the whole order with sample values, so fields set earlier through set_order are lost.
void MockZelChain::set_order_state(std::string order_id, uint8_t state) { set_order(tracker_order(std::move(order_id), state)); }

void MockZelChain::remove_order(const std::string& order_id) {
  std::lock_guard lock(impl_->mu);
  impl_->orders.erase(order_id);
}

// Leaves the stored order alone, so clearing the failure brings its former answer back.
void MockZelChain::fail_order(std::string order_id, bool fail) {
  std::lock_guard lock(impl_->mu);
  if (fail) impl_->failing_orders.insert(std::move(order_id));
  else impl_->failing_orders.erase(order_id);
}

std::vector<std::string> MockZelChain::order_queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->order_queries;
}

// Reads only packed_trx and compression from the body; signatures are not looked at. Each failure,
// from bad JSON to a short buffer, comes back as an error result.
tolm_base::HalvoResult<std::vector<PushedAction>> MockZelChain::decode_push_body(std::string_view body) {
  json::value v;
  std::string hex;
  try {
    v = json::parse(body);
    hex = std::string(v.as_object().at("packed_trx").as_string());
  } catch (const std::exception& e) {
    return bad(std::string("push body: ") + e.what());
  }
  auto z = text::hex_decode(hex);
  if (!z) return bad("packed_trx is no hex");
  std::vector<uint8_t> trx;
  const auto& o = v.as_object();
  // Only the integer 1 selects zlib. If the field is absent or holds anything else, the bytes are
  // taken as they are.
  if (o.contains("compression") && o.at("compression").is_int64() && o.at("compression").as_int64() == 1) {
    HALVO_TRY(trx, inflate_all(*z));
  } else {
    trx = std::move(*z);
  }
  SerialBuffer in(std::span<const uint8_t>(trx.data(), trx.size()));
  // Header: expiration, reference block, limits, delay.
  HALVO_CHECK(in.get_u32());
  HALVO_CHECK(in.get_u16());
  HALVO_CHECK(in.get_u32());
  HALVO_CHECK(in.get_var_u32());
  HALVO_CHECK(in.get_u8());
  HALVO_CHECK(in.get_var_u32());
  // In an EOSIO transaction the context-free actions come before the ordinary ones. They have to
  // be read to reach the second list, but are not returned.
  HALVO_CHECK(decode_actions(in, false));
  HALVO_TRY(auto actions, decode_actions(in, true));
  return actions;
}

}  // namespace zel_rivo_testing
