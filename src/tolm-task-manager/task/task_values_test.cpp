// Task ids, status values and the requester record against hand-written bytes.
#include "tolm_task_manager/task/task_values.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_task_manager::task {
namespace {

using test::device_of;
using test::object_id_of;
using test::task_id_of;

TEST(TaskIdTest, TextFormRoundTripsAndRefusesBadTexts) {
  const TaskId id = task_id_of(3);
  auto back = TaskId::from_str(id.to_string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(id.debug_string(), "TaskId(" + id.to_string() + ")");
  EXPECT_LE(id.to_string().size(), 44u);

  std::vector<uint8_t> b31(31, 0x5A);
  const std::string text31 = tolm_base::base::text::base58_encode(b31);
  std::vector<uint8_t> b33(33, 0x5A);
  const std::string text33 = tolm_base::base::text::base58_encode(b33);
  struct Case {
    std::string text;
    std::string message;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"0abc", "convert base58 str to object id failed, str=0abc", true},
      {"abc l", "convert base58 str to object id failed, str=abc l", true},
      {text31, "convert base58 str to object id failed, len unmatch: str=" + text31, false},
      {text33, "convert base58 str to object id failed, len unmatch: str=" + text33, false},
      {"", "convert base58 str to object id failed, len unmatch: str=", false},
  };
  for (const auto& c : cases) {
    tolm_base::log::ScopedCapture cap;
    auto r = TaskId::from_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << c.text;
    EXPECT_EQ(r.error().msg(), c.message);
    EXPECT_EQ(cap->contains("convert base58 str to TaskId failed, str:" + c.text), c.logged) << c.text;
  }
}

TEST(TaskStatusTest, ConversionsAndRawCodec) {
  auto four = task_status_from_u32(4);
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(*four, TaskStatus::Failed);
  tolm_base::log::ScopedCapture cap;
  auto five = task_status_from_u32(5);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_EQ(five.error().msg(), "unsupport task type 5");
  EXPECT_TRUE(cap->contains("unsupport task type 5"));
  EXPECT_FALSE(task_status_from_stored(-1).ok());

  for (uint8_t v = 0; v <= 4; ++v) {
    auto bytes = raw::to_vec(static_cast<TaskStatus>(v));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, std::vector<uint8_t>{v});
  }
  const std::vector<uint8_t> bad{0x05};
  auto r = raw::decode<TaskStatus>(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotSupport);
  EXPECT_NE(r.error().msg().find("NotSupport"), std::string::npos);
  // A stored type or category keeps its low 16 bits.
  EXPECT_EQ(task_type_from_stored(0x12345), 0x2345);
  EXPECT_EQ(task_category_from_stored(65536 + 2), 2);
}

TEST(DecInfoTest, SixtyFiveBytesAndItsRefusals) {
  const DecInfo d{object_id_of(0x11), device_of(0x22)};
  std::vector<uint8_t> expect{0x00};
  const auto dec = d.dec_id.as_slice();
  const auto src = d.source.object_id().as_slice();
  expect.insert(expect.end(), dec.begin(), dec.end());
  expect.insert(expect.end(), src.begin(), src.end());
  auto bytes = raw::to_vec(d);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 65u);
  EXPECT_EQ(*bytes, expect);
  auto back = raw::decode<DecInfo>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, d);

  auto v1 = expect;
  v1[0] = 0x01;
  auto r1 = raw::decode<DecInfo>(v1);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().code(), HalvoErrorCode::NotSupport);

  auto not_device = expect;
  const ObjectId file_id = tolm_base::FileId().object_id();
  const auto file = file_id.as_slice();
  std::copy(file.begin(), file.end(), not_device.begin() + 33);
  auto r2 = raw::decode<DecInfo>(not_device);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code(), HalvoErrorCode::InvalidParam);

  const std::vector<uint8_t> short_buf(expect.begin(), expect.begin() + 64);
  auto r3 = raw::decode<DecInfo>(short_buf);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().code(), HalvoErrorCode::OutOfLimit);
}

TEST(DecInfoListTest, CountsCreatesAndRemovesTheFirstEqual) {
  const DecInfo a{object_id_of(1), device_of(1)};
  const DecInfo b{object_id_of(2), device_of(1)};
  DecInfoList l;
  l.add(a);
  l.add(b);
  l.add(a);
  EXPECT_EQ(l.size(), 3u);
  EXPECT_TRUE(l.remove(a));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.list()[0], b);
  EXPECT_TRUE(l.contains(a));
  EXPECT_TRUE(l.remove(a));
  EXPECT_FALSE(l.remove(a));
  EXPECT_FALSE(l.contains(a));
}

}  // namespace
}  // namespace tolm_task_manager::task
