// Order verification against the loopback tracker and chain: the outcome
// table, with what is and is not asked of the chain.
#include <gtest/gtest.h>

#include <cctype>

#include "tolm_base/log/log.h"
#include "tolm_test/run_coro.h"
#include "zel_rivo_base/zel/order_verify.h"
#include "zel_rivo_testing/error_text.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::ObjectId;
using tolm_base::log::LogLevel;
using zel_rivo_testing::error_text;
using zel_rivo_testing::MockChain;
using zel_rivo_testing::MockReply;

// SetUp must be able to create a provider from this text. If it can't, its ASSERT fails and the
// test body doesn't run.
constexpr const char* kKey = "PVT_K1_2Xpoa19ScNtKhFatgRdej32gLT1HuUw6iQb4FXUDpABueWHGD3";

// An id with the same byte throughout. Different fill values give different ids, so the tests can
// tell 0x0D, 0x0E and 0x0F apart.
ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

// Answers each call with a copy of result, so one setting serves any number of calls until a test
// changes it. The ids are recorded on entry, which lets a test show that the device was not asked
// for at all. By default the owner is 0x0E.
class FakeDevices final : public DeviceOwnerSource {
 public:
  Task<HalvoResult<std::optional<ObjectId>>> device_owner(ObjectId device_id) override {
    asked.push_back(device_id);
    co_return result;
  }
  std::vector<ObjectId> asked;
  HalvoResult<std::optional<ObjectId>> result = std::optional<ObjectId>(id_of(0x0E));
};

// The amount is sent as a JSON string, so texts that aren't numbers, such as 1.5 or an empty one,
// still make a well-formed reply and fail only when the order's space is worked out. Both
// arguments are pasted in without escaping.
std::string order_json(const std::string& revev, const std::string& amount) {
  return R"({"data":{"find_order":[{"id":"o1","user":{"id":"alice"},"revev":{"id":")" + revev +
         R"("},"bill":{"id":"b"},"state":1,"user_pledge_amount":"1","latest_settlement_date":"d",)"
         R"("revev_lock_kov_amount":")" + amount + R"(","revev_lock_kov_symbol":"KOV"}]}})";
}

// The address column holds a JSON text inside a JSON string, hence the backslashes: once the outer
// string is decoded it reads {"addr":"..."}.
std::string rows_with_addr(const std::string& addr) {
  return R"({"rows":[{"account":"alice","address":"{\"addr\":\")" + addr + R"(\"}"}],"more":false,"next_key":""})";
}

// One mock server plays both parts: the path /1.1 answers order lookups and
// /v1/chain/get_table_rows answers address lookups. The client's own account is revev1, so an
// order must name revev1 to get past the account check.
class OrderVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MockChain::start();
    ASSERT_TRUE(m.ok());
    chain_ = std::move(*m);
    auto provider = SignatureProvider::create({kKey});
    ASSERT_TRUE(provider.ok());
    auto api = std::make_shared<ZelApi>(std::make_shared<ZelRpc>(chain_->url()), "revev1", std::move(*provider));
    client_ = std::make_shared<ZelClient>(api, chain_->url());
  }
  // Always asks about device 0x0D and order o1, so a test steers the outcome through the replies,
  // the fake device source and the needed space.
  HalvoResult<bool> verify(uint64_t need, std::optional<tolm_base::HashValue> root = std::nullopt) {
    auto c = client_;
    auto* d = &devices_;
    return tolm_test::run_coro([c, d, need, root]() {
      return verify_order(*c, *d, id_of(0x0D), ContractOrder{"o1", root}, need);
    });
  }
  // The count grows over the life of the server, so a test that makes several calls has to compare
  // it with an earlier value.
  size_t chain_queries() const { return chain_->requests("/v1/chain/get_table_rows").size(); }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // that the client talks to.
  std::unique_ptr<MockChain> chain_;
  std::shared_ptr<ZelClient> client_;
  FakeDevices devices_;
};

TEST_F(OrderVerifyTest, NoOrderAndOtherMinerAnswerFalseWithoutTheChain) {
  tolm_base::log::ScopedCapture capture;
  chain_->set_reply("/1.1", MockReply::json(R"({"data":{"find_order":[]}})"));
  auto r = verify(1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget, "can't find order o1"));
  EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget, "recv contract zel_order o1"));

  // The amount "not read" is no number. If the space were worked out before the account is
  // compared, this call would return an error instead of false.
  chain_->set_reply("/1.1", MockReply::json(order_json("other", "not read")));
  r = verify(1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget, "revev account unmatch other expect revev1"));
  EXPECT_EQ(chain_queries(), 0U);
  EXPECT_TRUE(devices_.asked.empty());
}

TEST_F(OrderVerifyTest, CapacityBoundaryAndAmountTexts) {
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(rows_with_addr(id_of(0x0D).to_string())));
  // An empty text on an answered case means that no log line is checked. The first two rows sit on
  // the boundary: one unit gives 1073741824, which satisfies a need of exactly that and fails for
  // one more.
  const struct {
    std::string amount;
    uint64_t need;
    HalvoErrorCode code;  // Ok: answered
    bool answer;
    std::string text;  // log line or error text
  } cases[] = {
      {"1", 1073741824, HalvoErrorCode::Ok, true, ""},
      {"1", 1073741825, HalvoErrorCode::Ok, false, "no enough space. has 1073741824.need 1073741825"},
      {"+2", 2147483648, HalvoErrorCode::Ok, true, ""},
      {"0", 0, HalvoErrorCode::Ok, true, ""},
      {"17179869184", UINT64_MAX, HalvoErrorCode::Ok, true, ""},  // 2^34 units: at least every u64
      {"1.5", 1, HalvoErrorCode::Failed, false, "parse 1.5 failed "},
      {"", 1, HalvoErrorCode::Failed, false, "parse  failed "},
      {"-1", 1, HalvoErrorCode::Failed, false, "parse -1 failed "},
      {"99999999999999999999", 1, HalvoErrorCode::Failed, false, "parse 99999999999999999999 failed "},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture capture;
    chain_->set_reply("/1.1", MockReply::json(order_json("revev1", c.amount)));
    const size_t before = chain_queries();
    auto r = verify(c.need);
    if (c.code == HalvoErrorCode::Ok) {
      ASSERT_TRUE(r.ok()) << c.amount << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.answer) << c.amount;
      if (!c.text.empty()) {
        EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget, c.text)) << c.amount;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.amount;
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(error_text(r.error()).rfind(c.text, 0), 0U) << r.error().msg();
      // An amount that can't be parsed must end the check before the address lookup, so the number
      // of table requests stays the same.
      EXPECT_EQ(chain_queries(), before) << c.amount;
    }
  }
}

TEST_F(OrderVerifyTest, AddressMatchesTheDeviceOrItsOwnerExactly) {
  chain_->set_reply("/1.1", MockReply::json(order_json("revev1", "1")));
  std::string upper = id_of(0x0D).to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If upper-casing changed nothing, the first character is swapped for another one, so the text
  // differs from the device id in either case.
  if (upper == id_of(0x0D).to_string()) upper[0] = upper[0] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string addr;
    bool answer;
  } cases[] = {
      {"device", id_of(0x0D).to_string(), true},
      {"owner", id_of(0x0E).to_string(), true},
      {"other", id_of(0x0F).to_string(), false},
      {"letter_case", upper, false},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture capture;
    chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(rows_with_addr(c.addr)));
    auto r = verify(10);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.answer) << c.name;
    if (!c.answer) {
      EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget,
                                    "address unmatch " + id_of(0x0D).to_string() + " expect " + c.addr))
          << c.name;
    }
  }
  // One request per case, including the one where the address equals the device id and the owner
  // isn't needed for the answer.
  EXPECT_EQ(devices_.asked.size(), 4U);

  // Without an owner only the device itself can match.
  devices_.result = std::optional<ObjectId>();
  // This is the address that matched as the owner in the table above. With no owner returned it
  // must now be refused.
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(rows_with_addr(id_of(0x0E).to_string())));
  auto r = verify(10);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// A user with no registered address gives an error, not false, and the check stops before the
// device is fetched.
TEST_F(OrderVerifyTest, UnboundUserAndUnfetchableDeviceAreErrors) {
  chain_->set_reply("/1.1", MockReply::json(order_json("revev1", "1")));
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(R"({"rows":[],"more":false,"next_key":""})"));
  auto r = verify(10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(error_text(r.error()), "can't find alice tolm info");
  EXPECT_TRUE(devices_.asked.empty());

  // The device is fetched even when its id alone would match.
  chain_->set_reply("/v1/chain/get_table_rows", MockReply::json(rows_with_addr(id_of(0x0D).to_string())));
  devices_.result = tolm_base::HalvoError(HalvoErrorCode::ConnectFailed, "no route");
  r = verify(10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::ConnectFailed);

  tolm_base::log::ScopedCapture capture;
  // The registered address is still 0x0D from the reply set above. It equals the device id, so the
  // check passes without an owner.
  devices_.result = std::optional<ObjectId>();
  // With a root present, the first log line must carry it as lowercase hex, two digits for each
  // byte, so 0xAB shows up as a run of "ab".
  tolm_base::HashValue::Bytes root;
  root.fill(0xAB);
  r = verify(10, tolm_base::HashValue(root));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(capture->contains(LogLevel::Info, kOrderVerifyTarget,
                                "recv contract zel_order o1 merkle_root "
                                "abababababababababababababababababababababababababababababababab"));
}

}  // namespace
}  // namespace zel_rivo_base::zel
