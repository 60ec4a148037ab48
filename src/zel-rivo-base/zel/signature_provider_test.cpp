// The signature provider: digest rules, key selection, and failures that
// name the key's setting but never the key.
#include "zel_rivo_base/zel/signature_provider.h"

#include <gtest/gtest.h>

#include "tolm_base/base/error.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_testing/error_text.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using zel_rivo_testing::error_text;

// kKey1 belongs to kPub1 and kKey2 to kPub2. kPub1K1 is a second text form of the same public key
// as kPub1.
constexpr const char* kKey1 = "PVT_K1_1111111111111111111111111111111D8bqLH";
constexpr const char* kKey2 = "5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu";
constexpr const char* kPub1 = "ZE5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMBS5bu";
constexpr const char* kPub1K1 = "PUB_K1_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovLY8E9M";
constexpr const char* kPub2 = "ZE7ArSTJF5jbSNVxx3aaYAiLQv7UwAa3Lby3rcUNiFkudG4St8sg";

SignatureProviderArgs args_with(std::vector<std::string> keys) {
  SignatureProviderArgs a;
  // An even number of hex digits, so signing_digest accepts it and a failure in sign must come
  // from the keys.
  a.chain_id = "00ff";
  a.required_keys = std::move(keys);
  a.serialized_transaction = {1, 2, 3};
  return a;
}

TEST(SignatureProviderTest, ListsKeysInOrderAndLogsOnlyPublicTexts) {
  tolm_base::log::ScopedCapture cap;
  // The first key is given twice to show that available_keys keeps input order and repeats. No
  // setting name is passed, so the default applies.
  auto p = SignatureProvider::create({kKey1, kKey2, kKey1});
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->available_keys(), (std::vector<std::string>{kPub1, kPub2, kPub1}));
  EXPECT_TRUE(cap->contains(LogLevel::Info, "zel_rivo_base::zel::signature_provider", std::string("public_key ") + kPub1));
  // A piece of each private key is searched for in every captured entry, whatever its level.
  for (const auto& e : cap->entries()) {
    EXPECT_EQ(e.message.find("D8bqLH"), std::string::npos);
    EXPECT_EQ(e.message.find("5KM7PFTEX4"), std::string::npos);
  }
}

// The key reader's error reaches the caller unchanged; the log line names
// which key of which setting it was.
TEST(SignatureProviderTest, ConstructionFailuresPassTheKeyErrorOn) {
  // One input for each way a key can be refused: a kind with no legacy text, kKey1 with its last
  // character changed, and text that is no key at all.
  struct Case {
    const char* key;
    HalvoErrorCode code;
  } cases[] = {
      {"PVT_R1_1111111111111111111111111111111AKEJuV", HalvoErrorCode::NotSupport},
      {"PVT_K1_1111111111111111111111111111111D8bqLJ", HalvoErrorCode::CryptoError},
      {"not-a-key-at-all-0OIl", HalvoErrorCode::InvalidParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    tolm_base::log::ScopedCapture cap;
    // The bad key comes second, after a good one, so the log must say index 1, counted from zero,
    // and one bad key must fail the whole creation.
    auto p = SignatureProvider::create({kKey1, c.key});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code(), c.code);
    // What the key reader (or the legacy text of an R1 key) says by itself.
    auto direct = [&]() -> HalvoResult<std::string> {
      // Runs the same two steps as create does for a key, which gives the error text to compare
      // with.
      HALVO_TRY(auto key, ZelSecretKey::from_str(c.key));
      return ZelPublicKey::from_secret_key(key).to_legacy_string();
    }();
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(error_text(p.error()), error_text(direct.error()));
    // The setting's name belongs in the log line only, not in the error handed to the caller.
    EXPECT_EQ(p.error().msg().find("setting"), std::string::npos) << p.error().msg();
    EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, "zel_rivo_base::zel::signature_provider",
                              "private key 1 of setting zel_key refused"));
    // Skipping seven characters drops a prefix such as PVT_K1_, so the search is for the part that
    // must stay private.
    EXPECT_EQ(p.error().msg().find(std::string_view(c.key).substr(7)), std::string::npos);
    for (const auto& e : cap->entries()) EXPECT_EQ(e.message.find(std::string_view(c.key).substr(7)), std::string::npos);
  }
}

TEST(SignatureProviderTest, SelectsHeldKeysInRequiredOrder) {
  auto p = *SignatureProvider::create({kKey1});
  auto by_legacy = p.sign(args_with({kPub1}));
  // Both texts name one key and must give equal signatures, which also requires that signing the
  // same digest twice gives the same result.
  auto by_prefixed = p.sign(args_with({kPub1K1}));
  ASSERT_TRUE(by_legacy.ok() && by_prefixed.ok());
  ASSERT_EQ(by_legacy->signatures.size(), 1u);
  EXPECT_EQ(by_legacy->signatures, by_prefixed->signatures);
  EXPECT_FALSE(by_legacy->compression.has_value());
  EXPECT_EQ(by_legacy->serialized_transaction, (std::vector<uint8_t>{1, 2, 3}));

  // The key that is not held sits between two that are, so it must be skipped without ending the
  // loop or leaving a gap.
  auto twice = p.sign(args_with({kPub1, kPub2, kPub1}));
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->signatures.size(), 2u);  // kPub2 is not held
  EXPECT_EQ(twice->signatures[0], twice->signatures[1]);
  EXPECT_EQ(twice->signatures[0], by_legacy->signatures[0]);

  // Holding none of the required keys is not an error: the result has no signatures.
  auto none = p.sign(args_with({kPub2}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->signatures.empty());

  // The first key can be signed for, yet the unsupported second one fails the call, so no partial
  // list is returned.
  auto wa = p.sign(args_with({kPub1, "PUB_WA_5p78kHbL33Rn3JWkTWRE2B9uz6gy4r1KbfAKLNQGE3ovMChDnh"}));
  ASSERT_FALSE(wa.ok());
  EXPECT_EQ(wa.error().code(), HalvoErrorCode::NotSupport);
}

TEST(SignatureProviderTest, DigestRules) {
  std::vector<uint8_t> trx{9, 8, 7};
  auto lower = SignatureProvider::signing_digest("abcdef", trx, std::nullopt);
  auto upper = SignatureProvider::signing_digest("ABCDEF", trx, std::nullopt);
  ASSERT_TRUE(lower.ok() && upper.ok());
  // The chain id is decoded to bytes before hashing, so the case of its digits has no effect.
  EXPECT_EQ(*lower, *upper);
  auto empty_cfd = SignatureProvider::signing_digest("abcdef", trx, std::vector<uint8_t>{});
  // Empty context-free data is hashed, while absent data stands as 32 zero bytes.
  EXPECT_NE(*lower, *empty_cfd);
  // SHA-256(ab cd ef 09 08 07 || 32 zero bytes), computed apart.
  std::vector<uint8_t> all{0xab, 0xcd, 0xef, 9, 8, 7};
  // Builds the expected input by hand: 3 chain id bytes, 3 transaction bytes and 32 zeros, 38 in
  // all.
  all.resize(all.size() + 32, 0);
  EXPECT_EQ(*lower, tolm_base::hash_data(all).as_array());

  struct Case {
    const char* id;
    const char* message;
  } bad[] = {
      {"abc", "decode chain_id abc failed OddLength"},
      {"abcg", "decode chain_id abcg failed InvalidHexCharacter { c: 'g', index: 3 }"},
  };
  // "abc" is refused for its odd length although every character is hex; "abcg" has an even
  // length, so the search reaches index 3.
  for (const auto& c : bad) {
    auto d = SignatureProvider::signing_digest(c.id, trx, std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_EQ(error_text(d.error()), c.message);
  }
}

}  // namespace
}  // namespace zel_rivo_base::zel
