// Encoding edges shared by the family: exact buffers, and what enters an id.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_rivo_client/contracts/objects.h"

namespace tolm_rivo_client {
namespace {

using test::Bytes;

using test::id_of;

// Has a body, so the tests can alter body fields as well as desc fields.
RivoContractStateObject sample_state() {
  RivoContractStateObject o;
  o.desc.desc_content.contract = id_of(0x11);
  o.desc.desc_content.state.value = RivoContractState::DataSourceStored{};
  o.body.emplace();
  o.body->update_time = 9;
  return o;
}

TEST(RivoEncodeEdges, BufferOneShortOrOneLong) {
  const auto o = sample_state();
  const Bytes whole = *o.to_vec();
  // The 0xEE fill exposes stray writes: a buffer one byte short must be refused before a single
  // byte is touched.
  Bytes shorter(whole.size() - 1, 0xEE);
  auto r = o.raw_encode(shorter, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "[raw_encode] not enough buffer for NamedObjectBase, obj_type:32770, obj_type_code:Custom");
  EXPECT_EQ(shorter, Bytes(whole.size() - 1, 0xEE));
  Bytes longer(whole.size() + 1, 0xEE);
  auto rest = o.raw_encode(longer, std::nullopt);
  ASSERT_TRUE(rest.ok());
  // The encoder returns the unused tail, here the one surplus byte, and does not demand an exact
  // fit.
  EXPECT_EQ(rest->size(), 1U);
  EXPECT_EQ(Bytes(longer.begin(), longer.end() - 1), whole);
}

TEST(RivoEncodeEdges, IdFollowsTheDescAlone) {
  const auto base = sample_state();
  const ObjectId id = *base.id();
  // Update time, the body's chunk list and the nonce all change at once, yet the id must hold.
  auto body_changed = base;
  body_changed.body->update_time = 10;
  body_changed.body->content.extra_chunks = std::vector<ChunkId>{};
  body_changed.nonce = 1;
  EXPECT_EQ(*body_changed.id(), id);
  auto timed = base;
  timed.desc.create_time = 1;
  auto expiring = base;
  expiring.desc.expired_time = 1;
  auto other_content = base;
  other_content.desc.desc_content.contract = id_of(0x12);
  // Each copy differs from base in one desc field, so each shows on its own that the field enters
  // the hash. The leading byte stays 0xC0 throughout.
  for (const auto* o : {&timed, &expiring, &other_content}) {
    const ObjectId changed = *o->id();
    EXPECT_NE(changed, id);
    EXPECT_EQ(changed.as_array()[0], 0xC0);
  }
}

}  // namespace
}  // namespace tolm_rivo_client
