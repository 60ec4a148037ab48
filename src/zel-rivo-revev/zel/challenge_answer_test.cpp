// The pure arithmetic of chain challenge answers, against values computed
// outside this code (sha256sum over the same bytes).
#include "zel_rivo_revev/zel/challenge_answer.h"

#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/table_types.h"

namespace zel_rivo_revev::zel {
namespace {

// The empty nonce pins the hash of the block alone. The second value shows that the nonce follows
// as bare bytes, with no length or terminator: 1024 + 5 = 1029 bytes hashed.
TEST(ReplyHashTest, BlockThenNonceBytes) {
  std::vector<uint8_t> block(1024, 0);
  // head -c 1024 /dev/zero | sha256sum
  EXPECT_EQ(reply_hash(block, "").to_hex_string(), "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef");
  // (head -c 1024 /dev/zero; printf hello) | sha256sum: 1029 bytes
  EXPECT_EQ(reply_hash(block, "hello").to_hex_string(),
            "88195f69177fa09f41f71d398a97cd84c5e5a845935c627b830a1660c9822229");
}

// The good rows include the one-leaf floor and a size with a dropped remainder. The bad rows have
// a leaf count of zero or one that is no power of two, such as 4097; their layer field isn't read.
TEST(ChunkRootLayerTest, FromTheChunkSize) {
  struct Case {
    uint32_t chunk_size;
    bool ok;
    uint32_t layer;
    const char* text;
  } cases[] = {
      {4194304, true, 12, ""},
      {1024, true, 0, ""},
      {1500, true, 0, ""},  // quotient 1
      {2048, true, 1, ""},
      {1048576, true, 10, ""},
      {3072, false, 0, "leafs count err 3"},
      {1023, false, 0, "leafs count err 0"},
      {0, false, 0, "leafs count err 0"},
      {4194304 + 1024, false, 0, "leafs count err 4097"},
  };
  // The capture must start before the calls, since the error text is checked in the log as well as
  // in the result.
  tolm_base::log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk_size);
    auto r = chunk_root_layer(c.chunk_size);
    // An ASSERT, because the lines below read either the value or the error and need the right one
    // to be present.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.layer);
    } else {
      EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::Failed);
      EXPECT_EQ(r.error().msg(), c.text);
      EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Error, "zel_rivo_revev::zel::zel", c.text));
    }
  }
}

// Each change is made alone: the count goes back to 1 before the nonce changes, so each inequality
// rests on one field.
TEST(ChallengeKeyTest, NewCountOrNonceIsANewChallenge) {
  auto row = zel_rivo_base::zel::ZELChallengeInfo{};
  row.order_id = 42;
  row.challenge_times = 1;
  row.nonce = "n1";
  auto a = ChallengeKey::of(row);
  // The numeric order id is held as text in the key.
  EXPECT_EQ(a.order, "42");
  auto same = a;
  EXPECT_EQ(a, same);
  row.challenge_times = 2;
  EXPECT_NE(ChallengeKey::of(row), a);
  row.challenge_times = 1;
  row.nonce = "n2";
  EXPECT_NE(ChallengeKey::of(row), a);
}

}  // namespace
}  // namespace zel_rivo_revev::zel
