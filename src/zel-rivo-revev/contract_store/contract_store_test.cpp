// Contract status conversions and the contract's meta value encoding.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/log/log.h"

namespace zel_rivo_revev::contract_store {
namespace {

using test::id_of;
using Bytes = std::vector<uint8_t>;

TEST(ContractStatusTest, IntegerForms) {
  EXPECT_EQ(*contract_status_try_from(1), ContractStatus::Syncing);
  EXPECT_EQ(*contract_status_try_from(2), ContractStatus::Storing);
  for (auto s : {ContractStatus::Syncing, ContractStatus::Storing}) {
    EXPECT_EQ(*contract_status_try_from(contract_status_to_integer(s)), s);
  }
  EXPECT_EQ(debug_name(ContractStatus::Syncing), "Syncing");
  EXPECT_EQ(debug_name(ContractStatus::Storing), "Storing");
  // Installed before the failing conversions so that their error log lines are captured for the
  // last check.
  tolm_base::log::ScopedCapture capture;
  for (int64_t bad : {0, 3, -1}) {
    auto r = contract_status_try_from(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::UnSupport);
    // Only the end of the message is compared, because what precedes it includes a source
    // location, checked below by its ".cpp:" part.
    const std::string tail = " msg:unknown value " + std::to_string(bad);
    EXPECT_EQ(r.error().msg().substr(r.error().msg().size() - tail.size()), tail);
    EXPECT_NE(r.error().msg().find(".cpp:"), std::string::npos);
  }
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kContractStoreTarget, "unknown value 0"));
}

// Expected length prefix, low seven bits first, as put_field writes it: 200 becomes 0xC8 0x01.
Bytes varint(uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Pins the exact bytes, since they are hashed into the contract's merkle tree: first with no
// states, then with two, then against a buffer that is too small.
TEST(ContractStoreValueTest, TwoLengthDelimitedFields) {
  ContractStoreValue v{test::make_contract("9", std::nullopt, id_of(0x33)), {}};
  const Bytes contract = *v.contract.to_vec();
  Bytes want = {0x0A};
  auto len = varint(contract.size());
  want.insert(want.end(), len.begin(), len.end());
  want.insert(want.end(), contract.begin(), contract.end());
  // Key, length 1, count 0. The encoded empty list is one byte long, so the field is not skipped
  // as an empty one would be.
  want.insert(want.end(), {0x12, 0x01, 0x00});  // an empty list is its count prefix
  EXPECT_EQ(*v.raw_measure(), want.size());
  Bytes exact(want.size());
  auto rest = v.raw_encode(exact);
  ASSERT_TRUE(rest.ok());
  // The buffer has exactly the measured size, so no tail is left.
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(exact, want);

  // Two states: count 2, then each state's raw encoding.
  auto s1 = test::make_changed_state(id_of(0x44), {test::chunk_of(1, 10)}, std::nullopt);
  auto s2 = test::make_changed_state(id_of(0x44), {}, std::nullopt);
  v.states = {s1, s2};
  Bytes states = {0x02};
  for (const auto& s : v.states) {
    auto b = *s.to_vec();
    states.insert(states.end(), b.begin(), b.end());
  }
  // Compares the states payload alone, without key and length.
  auto m = v.to_message();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->states, states);

  tolm_base::log::ScopedCapture capture;
  const size_t n = *v.raw_measure();
  // One byte short, and filled with 0xEE so that a stray write would show.
  Bytes short_buf(n - 1, 0xEE);
  auto e = v.raw_encode(short_buf);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "raw_encode failed.err " + std::to_string(n - 1) + " except " + std::to_string(n));
  // The filler is intact, which holds only while the size check comes before the first put_field.
  EXPECT_EQ(short_buf, Bytes(n - 1, 0xEE));
  EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, kContractStoreTarget, "raw_encode failed.err"));
}

}  // namespace
}  // namespace zel_rivo_revev::contract_store
