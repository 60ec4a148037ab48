// Transaction assembly and the miner's actions end to end against a scripted
// loopback chain: the requests made, the pushed bytes (golden, written out
// from the packed-form tables), the signature and the failure roads.
#include <zlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_base/zel/actions.h"
#include "zel_rivo_base/zel/zel_api.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_testing/error_text.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;
using zel_rivo_testing::error_text;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;
namespace text = tolm_base::base::text;

// Signing key used by these tests. The golden test compares the public key recovered from the
// signature with the text written there.
constexpr const char* kTransactKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";
constexpr const char* kChainId = "cf057bbfb72640471fd910bcb67639c22df9f92470936cddc1ade0e2f2e7dc4f";
// Hex digits 16 to 23, a1b2c3d4, are the part that transaction_header turns into the prefix. The
// first eight digits are 97 in hex, matching the block number in the replies.
constexpr const char* kBlockId = "0000006100000000a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";

// The two numbers choose the TAPOS road: 100 and 90 lead to the header state of block 97, while
// 100 and 98 lead to block info. Doubled braces are fmt escapes for single ones.
std::string info_json(int64_t head, int64_t lib) {
  return fmt::format(R"({{"chain_id":"{}","head_block_num":{},"last_irreversible_block_num":{},)"
                     R"("last_irreversible_block_id":"x"}})",
                     kChainId, head, lib);
}

// The time stamp sits inside the nested header and carries half a second, which the expected
// expiration drops.
std::string header_state_json() {
  return std::string(R"({"id":")") + kBlockId +
         R"(","header":{"timestamp":"2024-05-01T10:00:00.500","producer":"p","confirmed":0,"previous":"a",)"
         R"("transaction_mroot":"b","action_mroot":"c","schedule_version":1},"block_num":97,)"
         R"("dpos_proposed_irreversible_blocknum":6,"dpos_irreversible_blocknum":5})";
}

std::string block_info_json() {
  return std::string(R"({"timestamp":"2024-05-01T10:00:00.500","producer":"p","confirmed":0,"previous":"a",)") +
         R"("transaction_mroot":"b","action_mroot":"c","schedule_version":1,"producer_signature":"s","id":")" +
         kBlockId + R"(","block_num":97,"ref_block_num":1,"ref_block_prefix":5})";
}

// Version 1.1 with every section empty.
const char* kAbi = R"({"account_name":"zel.token","code_hash":"","abi_hash":"","abi":"DmVvc2lvOjphYmkvMS4xAAAAAAAAAA=="})";

// Spaces are only for reading and are removed first. The decode result is dereferenced unchecked,
// so the literal must be valid hex.
std::vector<uint8_t> hex_bytes(std::string_view spaced) {
  std::string compact;
  for (char c : spaced)
    if (c != ' ') compact += c;
  return *text::hex_decode(compact);
}

// len goes in as the capacity and comes back as the inflated size. Data that inflates to more than
// 64 KiB would fail the Z_OK check.
std::vector<uint8_t> inflate_all(const std::vector<uint8_t>& z) {
  std::vector<uint8_t> out(64 * 1024);
  uLongf len = out.size();
  EXPECT_EQ(uncompress(out.data(), &len, z.data(), z.size()), Z_OK);
  out.resize(len);
  return out;
}

// Every byte equals its index, so a shifted or reordered hash is visible in the packed bytes.
HashValue counting_hash() {
  HashValue::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return HashValue(b);
}

// Wires a real ZelApi and ZelClient to one mock chain that answers every step of a transact with
// success. A test overrides just the reply it wants to change.
class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    chain_ = std::move(*m);
    auto provider = SignatureProvider::create({kTransactKey});
    ASSERT_TRUE(provider.ok());
    // The rpc and the client's tracker address both point at the same mock, so a total request
    // count covers either destination.
    api_ = std::make_shared<ZelApi>(std::make_shared<ZelRpc>(chain_->url()), "revev1", std::move(*provider));
    client_ = std::make_shared<ZelClient>(api_, chain_->url());
    // Head 100 and irreversible block 90 make the header state the default road.
    chain_->set_reply("/v1/chain/get_info", MockReply::json(info_json(100, 90)));
    chain_->set_reply("/v1/chain/get_block_header_state", MockReply::json(header_state_json()));
    chain_->set_reply("/v1/chain/get_block_info", MockReply::json(block_info_json()));
    chain_->set_reply("/v1/chain/get_raw_abi", MockReply::json(kAbi));
    chain_->set_reply("/v1/chain/push_transaction", MockReply::json(R"({"transaction_id":"tid","processed":{}})"));
  }

  // The one pushed request, decoded.
  struct Pushed {
    std::vector<std::string> signatures;
    std::vector<uint8_t> trx;
    std::string cfd_hex;
    int64_t compression = 0;
  };
  // Looks at the latest push only. The transaction is inflated back to its packed form, while the
  // context-free data stays as hex text, because an empty value is not a zlib stream.
  Pushed last_push() {
    auto reqs = chain_->requests("/v1/chain/push_transaction");
    EXPECT_FALSE(reqs.empty());
    auto v = boost::json::parse(reqs.back().body).as_object();
    Pushed p;
    for (const auto& s : v.at("signatures").as_array()) p.signatures.emplace_back(s.as_string());
    p.compression = v.at("compression").as_int64();
    p.cfd_hex = std::string(v.at("packed_context_free_data").as_string());
    p.trx = inflate_all(*text::hex_decode(std::string(v.at("packed_trx").as_string())));
    return p;
  }

  std::unique_ptr<MockChain> chain_;
  std::shared_ptr<ZelApi> api_;
  std::shared_ptr<ZelClient> client_;
};

TEST_F(TransactTest, AddMerklePushesTheGoldenTransaction) {
  auto c = client_;
  // In the packed data, order 42 becomes 2a followed by seven zero bytes, and 1000 becomes e8 03
  // followed by six zero bytes.
  auto r = tolm_test::run_coro([c]() { return c->add_merkle("42", counting_hash(), 1000); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(std::get<TransactResult>(*r).transaction_id, "tid");

  // One get_info is enough, because the answer that supplies the chain id is reused for TAPOS.
  ASSERT_EQ(chain_->requests("/v1/chain/get_info").size(), 1u);
  auto hs = chain_->requests("/v1/chain/get_block_header_state");
  ASSERT_EQ(hs.size(), 1u);
  // Block 97 is head 100 minus 3, and it is sent as a string.
  EXPECT_EQ(hs[0].body, R"({"block_num_or_id":"97"})");
  EXPECT_TRUE(chain_->requests("/v1/chain/get_block_info").empty());
  ASSERT_EQ(chain_->requests("/v1/chain/get_raw_abi").size(), 1u);
  // The four requests are chain info, header state, one ABI and the push.
  ASSERT_EQ(chain_->requests().size(), 4u);

  // The header takes 15 bytes: expiration 4, block number 2, prefix 4, then net, cpu, delay, an
  // empty context-free list and the action count at one byte each. The action's data length 38 is
  // 56 in decimal: account 8, order 8, hash 32 and number 8. The closing 00 is the empty extension
  // list.
  auto p = last_push();
  EXPECT_EQ(p.compression, 1);
  EXPECT_EQ(p.cfd_hex, "");
  // Expiration 2024-05-01T10:00:30, block 97, prefix of id bytes 8-11, one
  // addmerkle action of revev1@light.
  EXPECT_EQ(p.trx, hex_bytes("be 12 32 66 61 00 a1 b2 c3 d4 00 00 00 00 01"
                             " 00 00 98 0a d2 0c a2 fa 00 00 50 11 5e 25 53 32 01"
                             " 00 00 00 00 84 ad b6 ba 00 00 00 00 80 dc 98 8b 38"
                             " 00 00 00 00 84 ad b6 ba 2a 00 00 00 00 00 00 00"
                             " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17"
                             " 18 19 1a 1b 1c 1d 1e 1f e8 03 00 00 00 00 00 00 00"));
  ASSERT_EQ(p.signatures.size(), 1u);
  // The signature covers SHA-256(chain id || trx || 32 zero bytes).
  std::vector<uint8_t> signed_bytes = *text::hex_decode(kChainId);
  // p.trx is the inflated form, so this also proves that signing happened before compression.
  signed_bytes.insert(signed_bytes.end(), p.trx.begin(), p.trx.end());
  signed_bytes.resize(signed_bytes.size() + 32, 0);
  auto digest = tolm_base::hash_data(signed_bytes);
  // The first seven characters, SIG_K1_, are the type prefix; the encoded payload follows.
  auto payload = decode_key_text(std::string_view(p.signatures[0]).substr(7), "K1");
  ASSERT_TRUE(payload.ok());
  // The fixed-size span below reads exactly 65 bytes, so the length must be settled first.
  ASSERT_EQ(payload->size(), 65u);
  // Recovering the key from signature and digest checks the signature without pinning its bytes.
  auto key = recover_public_key(std::span<const uint8_t, 65>(payload->data(), 65), digest.as_slice());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key->to_legacy_string(), "ZE7ArSTJF5jbSNVxx3aaYAiLQv7UwAa3Lby3rcUNiFkudG4St8sg");
}

// The two calls use different actions on the same account, so the second one finds the ABI in the
// cache.
TEST_F(TransactTest, SecondTransactReusesChainIdAndAbi) {
  auto c = client_;
  ASSERT_TRUE(tolm_test::run_coro([c]() { return c->add_merkle("1", counting_hash(), 1); }).ok());
  ASSERT_TRUE(tolm_test::run_coro([c]() { return c->add_challenge_resp("2", counting_hash()); }).ok());
  // The first call's single request serves both needs and the second call asks for TAPOS only. A
  // forgotten chain id would make this three.
  EXPECT_EQ(chain_->requests("/v1/chain/get_info").size(), 2u);  // once for TAPOS each
  EXPECT_EQ(chain_->requests("/v1/chain/get_raw_abi").size(), 1u);
  EXPECT_EQ(chain_->requests("/v1/chain/push_transaction").size(), 2u);
}

TEST_F(TransactTest, BelowIrreversibleUsesBlockInfoAndFallsBack) {
  // Block 97 now lies below irreversible block 98, which selects block info.
  chain_->set_reply("/v1/chain/get_info", MockReply::json(info_json(100, 98)));
  // The failing block info answer forces the fallback to get_block within the same transact.
  chain_->queue_reply("/v1/chain/get_block_info", MockReply::json("{}", 500));
  // The reply's ref_block_prefix of 5 must not be used; the expected bytes a1 b2 c3 d4 come from
  // the id.
  chain_->set_reply("/v1/chain/get_block",
                    MockReply::json(std::string(R"({"timestamp":"2024-05-01T10:00:00","producer":"p","confirmed":0,)") +
                                    R"("previous":"a","transaction_mroot":"b","action_mroot":"c","schedule_version":1,)"
                                    R"("producer_signature":"s","id":")" +
                                    kBlockId + R"(","block_num":97,"ref_block_prefix":5})"));
  auto c = client_;
  auto r = tolm_test::run_coro([c]() { return c->add_merkle("42", counting_hash(), 1000); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(chain_->requests("/v1/chain/get_block_info").size(), 1u);
  EXPECT_EQ(chain_->requests("/v1/chain/get_block").size(), 1u);
  EXPECT_TRUE(chain_->requests("/v1/chain/get_block_header_state").empty());
  auto trx = last_push().trx;
  // The first ten bytes are expiration, block number and prefix. They equal the golden ones
  // because both roads describe the same block.
  EXPECT_EQ(std::vector<uint8_t>(trx.begin(), trx.begin() + 10), hex_bytes("be 12 32 66 61 00 a1 b2 c3 d4"));
}

TEST_F(TransactTest, HeaderStateFailureEndsTheTransact) {
  // Unlike block info, the header state has no fallback, so this one failure ends the call before
  // anything is pushed.
  chain_->set_reply("/v1/chain/get_block_header_state", MockReply::json(R"({"code":500})", 500));
  auto c = client_;
  auto r = tolm_test::run_coro([c]() { return c->add_merkle("42", counting_hash(), 1000); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
  EXPECT_TRUE(chain_->requests("/v1/chain/get_block_info").empty());
  EXPECT_TRUE(chain_->requests("/v1/chain/push_transaction").empty());
}

TEST_F(TransactTest, BadOrderIdsFailBeforeAnyRequest) {
  // The ids must read as unsigned 64-bit numbers. 18446744073709551616 is 2 to the 64th, one above
  // the largest. With a plus in front it still reports overflow rather than a bad digit, so one
  // leading plus is accepted, but not two and not a minus.
  struct Case {
    const char* id;
    const char* reason;
  } cases[] = {
      {"", "cannot parse integer from empty string"},
      {"12a", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"+18446744073709551616", "number too large to fit in target type"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  auto c = client_;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.id);
    // Captured by value as a string, so each coroutine owns its id.
    std::string id = cs.id;
    auto r = tolm_test::run_coro([c, id]() { return c->add_merkle(id, counting_hash(), 1); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    // No space separates "err" from the reason, as in "parse order 12a errinvalid digit found in
    // string".
    EXPECT_EQ(error_text(r.error()), fmt::format("parse order {} err{}", cs.id, cs.reason));
    // Arbitration has to reject the same ids with the same code.
    auto a = tolm_test::run_coro([c, id]() { return c->arbitration(id, {}, {}); });
    EXPECT_EQ(a.error().code(), HalvoErrorCode::InvalidData);
  }
  // Checked after the loop, so it covers both calls for every id.
  EXPECT_TRUE(chain_->requests().empty());
}

TEST_F(TransactTest, BadAccountNameFailsBeforeAnyRequest) {
  auto provider = *SignatureProvider::create({kTransactKey});
  // The capital R is not allowed in an account name. The failure must come while the action is
  // being built, before transact sends its first request, and its code is Failed rather than
  // InvalidData.
  auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>(chain_->url()), "Revev", std::move(provider));
  auto c = std::make_shared<ZelClient>(api, chain_->url());
  auto r = tolm_test::run_coro([c]() { return c->add_challenge_resp("1", counting_hash()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Failed);
  EXPECT_TRUE(chain_->requests().empty());
}

TEST(ActionDataTest, PacksAsTheTablesSay) {
  std::vector<uint8_t> bytes;
  SerialBuffer buf(bytes);
  // With both lists empty the result is 18 bytes: account 8, order 8 and two zero counts.
  ASSERT_TRUE(serialize(ArbitrationData{"revev1", 42, {}, {}}, buf).ok());
  EXPECT_EQ(bytes, hex_bytes("00 00 00 00 84 ad b6 ba 2a 00 00 00 00 00 00 00 00 00"));

  bytes.clear();
  SerialBuffer buf2(bytes);
  // The byte string is written as its length 02 and then ab cd. The hash list is written as its
  // count 01 and then the raw 32 bytes, with no length for each hash.
  ASSERT_TRUE(serialize(ArbitrationData{"revev1", 1, {0xab, 0xcd}, {counting_hash()}}, buf2).ok());
  auto want = hex_bytes("00 00 00 00 84 ad b6 ba 01 00 00 00 00 00 00 00 02 ab cd 01");
  auto h = counting_hash();
  want.insert(want.end(), h.as_array().begin(), h.as_array().end());
  EXPECT_EQ(bytes, want);

  // The buffers all write to the same vector, so it is emptied before each case.
  bytes.clear();
  SerialBuffer buf3(bytes);
  auto info = miner_tolm_info("5aSixgLq", "miner.example", "svc");
  ASSERT_TRUE(serialize(BindData{"revev1", to_json(info)}, buf3).ok());
  // After the account comes 36, which is 54 in decimal, the length of the compact JSON text. Its
  // members must stay in the order addr, http, mid.
  EXPECT_EQ(bytes, hex_bytes("00 00 00 00 84 ad b6 ba 36 7b 22 61 64 64 72 22 3a 22 35 61 53 69 78 67 4c 71 22 2c 22"
                             " 68 74 74 70 22 3a 22 6d 69 6e 65 72 2e 65 78 61 6d 70 6c 65 22 2c 22 6d 69 64 22 3a"
                             " 22 73 76 63 22 7d"));
}

TEST_F(TransactTest, BindGoesToTheAddressAccount) {
  auto c = client_;
  auto r = tolm_test::run_coro([c]() { return c->register_tolm_addr(miner_tolm_info("5aSixgLq", std::nullopt, std::nullopt)); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto abi = chain_->requests("/v1/chain/get_raw_abi");
  ASSERT_EQ(abi.size(), 1u);
  // The ABI is requested for the action's account, here tolmaddrinfo rather than zel.token.
  EXPECT_EQ(abi[0].body, R"({"account_name":"tolmaddrinfo"})");
  auto trx = last_push().trx;
  // account tolmaddrinfo, action bind (after 15 header bytes).
  std::vector<uint8_t> names(trx.begin() + 15, trx.begin() + 31);
  std::vector<uint8_t> want;
  SerialBuffer b(want);
  ASSERT_TRUE(b.push_name("tolmaddrinfo").ok());
  ASSERT_TRUE(b.push_name("bind").ok());
  EXPECT_EQ(names, want);
}

TEST(DeflateTest, IsAZlibStreamThatInflatesBack) {
  std::vector<uint8_t> data(3000);
  // The repeating values 0 to 6 compress well, and 3000 bytes fit easily in the buffer of
  // inflate_all.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 7);
  auto z = ZelApi::deflate(data);
  ASSERT_TRUE(z.ok());
  // Two header bytes and a four-byte checksum are the least that surrounds the deflate data.
  ASSERT_GE(z->size(), 6u);
  EXPECT_EQ((*z)[0], 0x78);  // deflate, 32 KiB window
  EXPECT_EQ((*z)[1], 0xda);  // level 9
  EXPECT_EQ(inflate_all(*z), data);
  auto empty = ZelApi::deflate({});
  ASSERT_TRUE(empty.ok());
  // Empty input still gives a whole stream: header 78 da, an empty final block 03 00, and the
  // Adler-32 checksum of no data, which is 1.
  EXPECT_EQ(*empty, hex_bytes("78 da 03 00 00 00 00 01"));
}

TEST(TransactionHeaderTest, TaposFields) {
  // The good rows cover the 16-bit cut of 65539 to 3, an id longer than needed, and an expiry that
  // crosses into the next year. The failing rows are an id of 22 digits, a non-hex last byte and
  // an unreadable time.
  struct Case {
    int64_t block_num;
    const char* id;
    const char* stamp;
    bool ok;
    uint16_t num;
    uint32_t prefix;
    const char* expiration;
  } cases[] = {
      {65539, "0000000000000000a1b2c3d4", "2024-05-01T10:00:00.500", true, 3, 0xd4c3b2a1, "2024-05-01T10:00:30"},
      {1, "0000000000000000ffffffff00", "2024-12-31T23:59:45", true, 1, 0xffffffff, "2025-01-01T00:00:15"},
      {1, "0000000000000000a1b2c3", "2024-05-01T10:00:00", false, 0, 0, ""},
      {1, "0000000000000000a1b2c3zz", "2024-05-01T10:00:00", false, 0, 0, ""},
      {1, "0000000000000000a1b2c3d4", "yesterday", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The header is left empty, so these rows take the plain timestamp road.
    BlockTaposInfo ref{c.block_num, c.id, std::string(c.stamp), std::nullopt};
    auto h = ZelApi::transaction_header(ref, 30);
    ASSERT_EQ(h.ok(), c.ok);
    // A failed result holds no header, so the field checks must be skipped.
    if (!c.ok) continue;
    EXPECT_EQ(h->ref_block_num, c.num);
    EXPECT_EQ(h->ref_block_prefix, c.prefix);
    EXPECT_EQ(h->expiration, c.expiration);
  }
}

}  // namespace
}  // namespace zel_rivo_base::zel
