/*
 * Checks the contract and proof-of-service contents against bytes written out by hand, in both
 * directions. The helpers encode a value, compare it with the wanted bytes, then decode those
 * bytes and expect the same value with nothing left over. A last test covers refused input and a
 * buffer that is too small.
 */
#include "tolm_base/objects/contract_desc.h"

#include <gtest/gtest.h>

#include "tolm_base/objects/proof_of_service.h"

namespace tolm_base {
namespace {

using Bytes = std::vector<uint8_t>;

template <class C>
Bytes encode(const C& c) {
  // The buffer has exactly the measured size: a measure that is too small makes the encode fail,
  // and one that is too large leaves extra bytes that the comparison catches.
  Bytes buf(*c.raw_measure(std::nullopt));
  EXPECT_TRUE(c.raw_encode(buf, std::nullopt).ok());
  return buf;
}

template <class C>
void expect_vector(const C& c, const Bytes& want, const char* name) {
  EXPECT_EQ(encode(c), want) << name;
  auto back = C::raw_decode(want);
  // A failed ASSERT returns from this helper only, so the calling test goes on to its next vector.
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().to_string();
  EXPECT_TRUE(back->first == c) << name;
  EXPECT_TRUE(back->second.empty()) << name;
}

TEST(ContractDescContent, ByteVectors) {
  Bytes long_data(64, 0x5A);
  Bytes long_want = {0x01, 0x40, 0x40};  // a count of 64 takes two bytes
  long_want.insert(long_want.end(), long_data.begin(), long_data.end());
  Bytes edge_data(63, 0x5A);
  // 63 (0x3F) is the last count that fits in one byte, so this pair of vectors pins both sides of
  // the width change.
  Bytes edge_want = {0x01, 0x3F};
  edge_want.insert(edge_want.end(), edge_data.begin(), edge_data.end());

  expect_vector(ContractDescContent{ContractType::RIVO, {}}, {0x00, 0x00}, "rivo_empty");
  expect_vector(ContractDescContent{ContractType::Solidity, {1, 2, 3}}, {0x01, 0x03, 0x01, 0x02, 0x03}, "solidity");
  expect_vector(ContractDescContent{ContractType::Solidity, edge_data}, edge_want, "count_63_one_byte");
  expect_vector(ContractDescContent{ContractType::Solidity, long_data}, long_want, "count_64_two_bytes");
}

TEST(ProofOfService, ByteVectors) {
  expect_vector(ProofOfServiceDescContent{ProofOfServiceType::RIVOMerkleProof, {9}}, {0x02, 0x01, 0x09}, "desc");
  expect_vector(ProofOfServiceBodyContent{}, {0x00}, "empty_body");
  expect_vector(ProofOfServiceBodyContent{{7, 8}}, {0x02, 0x07, 0x08}, "body");
}

TEST(KindedData, DecodeAndEncodeErrors) {
  const struct {
    const char* name;
    Bytes in;
    bool contract;
    HalvoErrorCode code;
  } cases[] = {
      {"contract_kind_2", {0x02, 0x00}, true, HalvoErrorCode::NotSupport},
      {"proof_kind_3", {0x03, 0x00}, false, HalvoErrorCode::NotSupport},
      {"data_past_end", {0x00, 0x05, 0x01}, true, HalvoErrorCode::OutOfLimit},
      {"empty", {}, false, HalvoErrorCode::OutOfLimit},
  };
  // The kind cases sit one above the highest kind each type accepts. In data_past_end the count
  // claims five bytes and only one follows.
  for (const auto& c : cases) {
    auto code = c.contract ? ContractDescContent::raw_decode(c.in).error().code()
                           : ProofOfServiceDescContent::raw_decode(c.in).error().code();
    EXPECT_EQ(code, c.code) << c.name;
  }
  auto bad = ContractDescContent::raw_decode(Bytes{0x02, 0x00});
  EXPECT_NE(bad.error().msg().find(" line:"), std::string::npos);
  EXPECT_NE(bad.error().msg().find(" NotSupport"), std::string::npos);

  // Too little room for the data: nothing past the buffer is touched.
  Bytes buf(4, 0xEE);
  // The full form needs 1 + 1 + 3 = 5 bytes. The span offers three, so the data finds one byte of
  // room, and buf[3] lies just outside as a sentinel.
  auto r = ContractDescContent{ContractType::Solidity, {1, 2, 3}}.raw_encode(std::span<uint8_t>(buf).first(3),
                                                                             std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(buf[3], 0xEE);
}

}  // namespace
}  // namespace tolm_base
