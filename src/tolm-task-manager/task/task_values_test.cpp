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

// Checks the round trip of an id's text and the two ways a text is refused, which differ in
// message and in whether a line is logged.
TEST(TaskIdTest, TextFormRoundTripsAndRefusesBadTexts) {
  const TaskId id = task_id_of(3);
  auto back = TaskId::from_str(id.to_string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(id.debug_string(), "TaskId(" + id.to_string() + ")");
  // 32 bytes need at most 44 base58 digits, since 32 × log(256) / log(58) is about 43.7.
  EXPECT_LE(id.to_string().size(), 44u);

  // 31 and 33 bytes encode to valid base58, so these texts get past the decoder and must fail on
  // length alone, one on each side of 32.
  std::vector<uint8_t> b31(31, 0x5A);
  const std::string text31 = tolm_base::base::text::base58_encode(b31);
  std::vector<uint8_t> b33(33, 0x5A);
  const std::string text33 = tolm_base::base::text::base58_encode(b33);
  struct Case {
    std::string text;
    std::string message;
    bool logged;
  };
  // Base58 has no 0, no l and no space, so the first two texts fail in decoding. The empty text
  // decodes to zero bytes and therefore fails on length, without a log line.
  const std::vector<Case> cases = {
      {"0abc", "convert base58 str to object id failed, str=0abc", true},
      {"abc l", "convert base58 str to object id failed, str=abc l", true},
      {text31, "convert base58 str to object id failed, len unmatch: str=" + text31, false},
      {text33, "convert base58 str to object id failed, len unmatch: str=" + text33, false},
      {"", "convert base58 str to object id failed, len unmatch: str=", false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's log line from satisfying the next.
    tolm_base::log::ScopedCapture cap;
    auto r = TaskId::from_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << c.text;
    EXPECT_EQ(r.error().msg(), c.message);
    EXPECT_EQ(cap->contains("convert base58 str to TaskId failed, str:" + c.text), c.logged) << c.text;
  }
}

TEST(TaskStatusTest, ConversionsAndRawCodec) {
  // 4 is the highest status and 5 the first value refused, so the pair pins the upper bound.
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

  // Each status is a single raw byte equal to its number; stored and sent bytes depend on these
  // numbers staying as they are.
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
  // 65538 is 0x10002, whose low 16 bits are 2.
  EXPECT_EQ(task_category_from_stored(65536 + 2), 2);
}

TEST(DecInfoTest, SixtyFiveBytesAndItsRefusals) {
  const DecInfo d{object_id_of(0x11), device_of(0x22)};
  // The expected layout is the version byte at 0, the application id at 1 to 32 and the source
  // device at 33 to 64, which makes 65 bytes.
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
  // Everything but the version is still valid, so the refusal can come from the version check
  // alone.
  v1[0] = 0x01;
  auto r1 = raw::decode<DecInfo>(v1);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().code(), HalvoErrorCode::NotSupport);

  auto not_device = expect;
  const ObjectId file_id = tolm_base::FileId().object_id();
  const auto file = file_id.as_slice();
  // Overwrites the source, which starts at 1 + 32 = 33, with the id of a file. The length stays
  // right, so it is the kind of the id that gets refused.
  std::copy(file.begin(), file.end(), not_device.begin() + 33);
  auto r2 = raw::decode<DecInfo>(not_device);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code(), HalvoErrorCode::InvalidParam);

  // One byte short: the version and the application id still decode, and the source lacks its last
  // byte.
  const std::vector<uint8_t> short_buf(expect.begin(), expect.begin() + 64);
  auto r3 = raw::decode<DecInfo>(short_buf);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().code(), HalvoErrorCode::OutOfLimit);
}

TEST(DecInfoTest, TheStoredFormCarriesTheKeyAfterTheSixtyFiveBytes) {
  DecInfo d{object_id_of(0x11), device_of(0x22), std::nullopt};
  auto plain = d.to_stored();
  ASSERT_TRUE(plain.ok());
  auto raw_form = raw::to_vec(d);
  ASSERT_TRUE(raw_form.ok());
  EXPECT_EQ(*plain, *raw_form);  // a row without a key is the raw form alone
  d.key = object_id_of(0x33);
  auto keyed = d.to_stored();
  ASSERT_TRUE(keyed.ok());
  std::vector<uint8_t> expect = *raw_form;
  // The key adds its 32 bytes at the end, giving 65 + 32 = 97.
  expect.insert(expect.end(), 32, 0x33);
  EXPECT_EQ(*keyed, expect);
  EXPECT_EQ(raw::to_vec(d).value(), *raw_form);  // the raw form never holds the key

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::optional<ObjectId> key;
    HalvoErrorCode code;
  };
  // The refused lengths lie just past the two accepted ones: 66 bytes leave 1 after the requester,
  // and 98 leave 33.
  std::vector<uint8_t> one_more = *raw_form;
  one_more.push_back(0);
  std::vector<uint8_t> key_and_more = expect;
  key_and_more.push_back(0);
  const std::vector<Case> cases = {
      {"no key", *raw_form, std::nullopt, HalvoErrorCode::Ok},
      {"a key", expect, object_id_of(0x33), HalvoErrorCode::Ok},
      {"one byte after", one_more, std::nullopt, HalvoErrorCode::InvalidData},
      {"a key and one byte", key_and_more, std::nullopt, HalvoErrorCode::InvalidData},
      {"short", std::vector<uint8_t>(raw_form->begin(), raw_form->begin() + 64), std::nullopt,
       HalvoErrorCode::OutOfLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = DecInfo::from_stored(c.bytes);
    // Ok marks the cases that must decode; the others carry the exact error code expected.
    if (c.code != HalvoErrorCode::Ok) {
      ASSERT_FALSE(back.ok());
      EXPECT_EQ(back.error().code(), c.code);
      continue;
    }
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->dec_id, d.dec_id);
    EXPECT_EQ(back->key, c.key);
  }
}

// a, a1 and a2 share application and device and differ only in the key, so they must count as
// three requesters. A list that compared without the key would merge them, and one removal would
// then drop another request's hold on the task.
TEST(DecInfoListTest, EachRequesterOnceAndTheKeyIsPartOfIt) {
  const DecInfo a{object_id_of(1), device_of(1), std::nullopt};
  const DecInfo b{object_id_of(2), device_of(1), std::nullopt};
  const DecInfo a1{object_id_of(1), device_of(1), object_id_of(9)};
  const DecInfo a2{object_id_of(1), device_of(1), object_id_of(10)};
  DecInfoList l;
  EXPECT_TRUE(l.add(a));
  EXPECT_TRUE(l.add(b));
  EXPECT_FALSE(l.add(a));  // a repeated create
  EXPECT_TRUE(l.add(a1));
  EXPECT_TRUE(l.add(a2));
  EXPECT_FALSE(l.add(a1));
  EXPECT_EQ(l.size(), 4u);
  EXPECT_TRUE(l.remove(a1));
  EXPECT_FALSE(l.remove(a1));
  EXPECT_TRUE(l.contains(a) && l.contains(a2));
  // Left are a, b and a2; the assertion also guards the index used below.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l.list()[1], b);  // order kept

  // Equal stored rows (an earlier version counted creates) are one.
  DecInfoList stored({a, a, a1, a});
  // a appears three times and a1 once, which leaves two entries.
  EXPECT_EQ(stored.size(), 2u);
  // A single removal must be enough to clear a, however many equal rows were read.
  EXPECT_TRUE(stored.remove(a));
  EXPECT_FALSE(stored.contains(a));
}

}  // namespace
}  // namespace tolm_task_manager::task
