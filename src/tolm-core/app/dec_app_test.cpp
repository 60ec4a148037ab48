/*
 * Pins application ids and the content encoding to fixed bytes, so a change in the hashed form
 * shows up as a failed comparison. The id tests compare the built-in ids with literal hashes,
 * spell out the hash input, and vary owner and name one at a time. The content test runs shared
 * vectors through measure, encode and decode, then tries a short buffer and bad text. The last
 * test follows a created object through its bytes and back.
 */
#include "tolm_core/app/dec_app.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test/test_util.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"

namespace tolm_core::app {
namespace {

using test::Bytes;
using test::hex;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// SHA-256 of the desc hash input (context 0190 0800, the zero owner, version
// 0, format 1, content size, 0a + name length + name) with byte 0 = 0x84 (a
// core type with an owner) and bytes 1-4 zero.
const char* kSystemId = "8400000000 59535f04abf9a5b400edc83a9dc1fd6d24bf072e0c40498695448e";
const char* kAnonymousId = "8400000000 60a3ca555762c4a74d105855967e2e1d13f4f1ef233d1e5996a34b";

// First in the file: in a fresh process this test makes the first use.
TEST(DecAppIdTest, BuiltInIdsAreComputedOnceForAllThreads) {
  // The capture is in place before the threads start, so it can see the log line of a first use.
  ScopedCapture cap;
  std::vector<const DecAppId*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is not resized meanwhile, so no lock is
    // needed.
    threads.emplace_back([&seen, i] { seen[i] = &system_dec_app_id(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->object_id(), test::id_of(kSystemId));
  size_t inits = 0;
  for (const auto& e : cap->entries()) inits += e.message.rfind("init system dec app id: ", 0) == 0;
  // At most one, not exactly one: if another test in this process used the id earlier, its log
  // line came before this capture and the count is 0.
  EXPECT_LE(inits, 1u);
  EXPECT_EQ(anonymous_dec_app_id().object_id(), test::id_of(kAnonymousId));
}

TEST(DecAppIdTest, DescHashInputIsOwnerAndName) {
  const auto desc = DecApp::desc(tolm_base::ObjectId(), kSystemDecAppName);
  // The name has 19 bytes (0x13); with its tag and length byte the content is 21 bytes (0x15).
  EXPECT_EQ(*desc.raw_hash_encode(),
            hex("0190 0800" + test::fill(0) + "00 01 0015 0a13" + test::ascii("tolm-system-service")));
  EXPECT_EQ(*DecApp::generate_id(tolm_base::ObjectId(), "tolm-anonymous-service"), anonymous_dec_app_id());
}

TEST(DecAppIdTest, SameInputsSameIdOtherwiseDifferent) {
  const auto owner = test::id_of(test::fill(0x33));
  const auto a = *DecApp::generate_id(owner, "app");
  EXPECT_EQ(*DecApp::generate_id(owner, "app"), a);
  EXPECT_NE(*DecApp::generate_id(owner, "app2"), a);
  EXPECT_NE(*DecApp::generate_id(test::id_of(test::fill(0x34)), "app"), a);
  EXPECT_EQ(a.object_id().as_array()[0], 0x84);
}

TEST(DecAppIdTest, DisplayNames) {
  EXPECT_EQ(dec_id_display_name(system_dec_app_id()), "system");
  EXPECT_EQ(dec_id_display_name(anonymous_dec_app_id()), "anonymous");
  const auto other = *DecApp::generate_id(tolm_base::ObjectId(), "tolm-system-service2");
  EXPECT_EQ(dec_id_display_name(other), other.to_string());
}

// A length of 128 no longer fits in seven bits and is written 80 01, so the last message takes 1 +
// 2 + 128 = 131 bytes.
TEST(DecAppDescContentTest, ByteVectors) {
  const struct {
    const char* name;
    std::string app;
    Bytes want;
  } cases[] = {
      {"empty_name_no_bytes", "", {}},
      {"short", "ab", hex("0a02 6162")},
      {"length_128_two_byte_varint", std::string(128, 'x'), hex("0a8001" + test::fill('x', 128))},
  };
  for (const auto& c : cases) {
    const DecAppDescContent content{c.app};
    ASSERT_EQ(*content.raw_measure(std::nullopt), c.want.size()) << c.name;
    Bytes out(c.want.size());
    ASSERT_TRUE(content.raw_encode(out, std::nullopt).ok()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
    auto back = DecAppDescContent::raw_decode(c.want);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->first, content) << c.name;
  }
  ScopedCapture cap;
  // The message would be 0a 02 61 62, four bytes, so a buffer of one is refused and the text
  // carries both sizes.
  Bytes one(1);
  auto r = DecAppDescContent{"ab"}.raw_encode(one, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "raw_encode failed.err 1 except 4");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kDecAppTarget, "raw_encode failed.err 1 except 4"));
  EXPECT_FALSE(DecAppDescContent::raw_decode(hex("0a01 ff")).ok());  // not UTF-8
}

}  // namespace
}  // namespace tolm_core::app

namespace tolm_core::app {
namespace {

TEST(DecAppTest, CreateBuildsTheObjectOfTheId) {
  const auto owner = test::id_of(test::fill(0x33));
  const DecAppObject app = DecApp::create(owner, "app");
  EXPECT_EQ(app.desc, DecApp::desc(owner, "app"));
  EXPECT_EQ(app.desc.create_time, std::nullopt);
  ASSERT_TRUE(app.body.has_value());
  EXPECT_GT(app.body->update_time, 0u);
  // The object has a clock-stamped body while generate_id works from a desc alone; equal ids show
  // that the body stays out of the id.
  EXPECT_EQ(*app.calculate_id(), DecApp::generate_id(owner, "app")->object_id());

  auto bytes = tolm_base::codec::raw::to_vec(app);
  ASSERT_TRUE(bytes.ok());
  // Read without naming its type, the object must still show the same type code, owner and id.
  auto any = tolm_base::AnyNamedObject::raw_decode(*bytes);
  ASSERT_TRUE(any.ok()) << any.error().to_string();
  EXPECT_EQ(any->first.kind(), tolm_base::AnyNamedObject::Kind::Core);
  EXPECT_EQ(any->first.obj_type(), 400);
  EXPECT_EQ(any->first.owner(), owner);
  EXPECT_EQ(*any->first.object_id(), *app.calculate_id());
  auto back = DecAppObject::raw_decode(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, app);
}

}  // namespace
}  // namespace tolm_core::app
