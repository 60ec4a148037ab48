// The family's bodies inside the generic mutable body: version and format
// bytes, the empty body of challenges and proofs, and the chunk-list bodies.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/objects/object_mut_body.h"
#include "tolm_rivo_client/contracts/contract_state.h"

namespace tolm_rivo_client {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::rep;
using tolm_base::objects::object::NamedObjectContext;
using tolm_base::objects::object::ObjectMutBody;

using ChallengeBody = ObjectMutBody<EmptyBodyContent, tolm_base::ObjectTypeNumber<kRivoChallengeObjType>>;
using ContractBody = ObjectMutBody<RivoContractBodyContent, tolm_base::ObjectTypeNumber<kRivoContractObjType>>;
using StateBody = ObjectMutBody<RivoContractStateBodyContent, tolm_base::ObjectTypeNumber<kRivoContractStateObjType>>;

// Measures first and sizes the buffer to exactly that, so the empty rest checked below proves that
// measuring and encoding agree to the byte. A failed measurement is recorded and yields no bytes.
template <class Body>
Bytes encode(const Body& b, uint16_t obj_type) {
  NamedObjectContext ctx(obj_type, 0);
  auto n = b.raw_measure_with_context(ctx, std::nullopt);
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  if (!n.ok()) return {};
  Bytes out(*n);
  auto rest = b.raw_encode_with_context(out, ctx, std::nullopt);
  EXPECT_TRUE(rest.ok() && rest->empty());
  return out;
}

// rest_len is the number of bytes that must be left over after the body. On a decode error the
// caller gets a default body, so the test goes on instead of reading a missing result.
template <class Body>
Body decode(const Bytes& in, uint16_t obj_type, size_t rest_len = 0) {
  NamedObjectContext ctx(obj_type, 0x0002);
  auto d = Body::raw_decode_with_context(in, ctx);
  EXPECT_TRUE(d.ok()) << d.error().to_string();
  if (!d.ok()) return Body{};
  EXPECT_EQ(d->second.size(), rest_len);
  return std::move(d->first);
}

using test::chunk_of;

// The time 0x0102030405 as it stands in a body: eight bytes, high byte first.
const std::string kTime = "00 00 00 01 02 03 04 05";

TEST(RivoBodies, EmptyBodyIsTwelveBytes) {
  ChallengeBody b{std::nullopt, 0x0102030405, EmptyBodyContent{}, std::nullopt};
  // One flag byte, eight time bytes, then version, format and a content length of zero: 1 + 8 + 3
  // = 12.
  EXPECT_EQ(encode(b, kRivoChallengeObjType), hex("00" + kTime + "00 00 00"));
  // Announced content is skipped; the next object's bytes stay for the caller.
  auto d = decode<ChallengeBody>(hex("00" + kTime + "07 01 03 AA BB CC  EE"), kRivoChallengeObjType, 1);
  EXPECT_EQ(d, b);
  EXPECT_EQ(encode(d, kRivoChallengeObjType), hex("00" + kTime + "00 00 00"));
}

TEST(RivoBodies, ChunkListBodiesWriteFormatZero) {
  const std::string one = "0A 22 0A 20" + rep("01", 32);  // 36 bytes
  // An entry costs 34 bytes, so the list length is 0x44 = 68 and the whole is 70. That does not
  // fit the one-byte length used for 36 (24) and goes out as 40 46 below.
  const std::string two = "0A 44 0A 20" + rep("01", 32) + "0A 20" + rep("02", 32);  // 70 bytes
  HashValue::Bytes prev;
  prev.fill(0x99);
  ContractBody full{HashValue(prev), 0x0102030405, RivoContractBodyContent{std::vector<ChunkId>{chunk_of(1)}},
                    Bytes{0xD1, 0xD2}};
  // User data that is present but empty still sets flag 02 and writes its eight-byte length of
  // zero; absent user data, as in no_list, leaves out both.
  StateBody two_chunks{std::nullopt, 0x0102030405,
                       RivoContractStateBodyContent{std::vector<ChunkId>{chunk_of(1), chunk_of(2)}}, Bytes{}};
  StateBody no_list{std::nullopt, 0x0102030405, RivoContractStateBodyContent{}, std::nullopt};
  const struct {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"prev_and_user_data", encode(full, kRivoContractObjType),
       hex("03" + rep("99", 32) + kTime + "00 00 24" + one + "00 00 00 00 00 00 00 02 D1 D2")},
      {"two_byte_length_empty_user_data", encode(two_chunks, kRivoContractStateObjType),
       hex("02" + kTime + "00 00 40 46" + two + "00 00 00 00 00 00 00 00")},
      {"no_list", encode(no_list, kRivoContractStateObjType), hex("00" + kTime + "00 00 00")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(decode<ContractBody>(cases[0].want, kRivoContractObjType), full);
  EXPECT_EQ(decode<StateBody>(cases[1].want, kRivoContractStateObjType), two_chunks);
  // A body written with format 1 reads the same: the byte is not checked.
  auto other_format = cases[2].want;
  // Without a previous hash, byte 0 holds the flags, 1 to 8 the time and 9 the version, which puts
  // the format at index 10.
  other_format[10] = 0x01;
  EXPECT_EQ(decode<StateBody>(other_format, kRivoContractStateObjType), no_list);
}

}  // namespace
}  // namespace tolm_rivo_client
