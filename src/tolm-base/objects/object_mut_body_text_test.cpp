/*
 * Pins the exact debug text and JSON form of object bodies by comparing whole strings, so a
 * changed space, field order or quote fails a case. Two helpers supply a fixed hash and a fixed
 * device id. The first test covers the wrapper line that ObjectMutBody prints around its content,
 * the second mostly the content types on their own, and the third the JSON produced by
 * format_json. Expected strings are joined from literals and from the text of the ids used, so a
 * case checks the layout around an id and not the id's own spelling.
 */
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tolm_base_testing/body_test_support.h"
#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/diff.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/object_mut_body.h"
#include "tolm_base/objects/object_mut_body_json.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"
#include "tolm_base/objects/tx.h"
#include "tolm_base/objects/union_account.h"

namespace {

using tolm_base::HashValue;
using tolm_base::ObjectId;
using tolm_base::ObjectMutBody;
using tolm_base::ObjectTypeNumber;
using namespace tolm_base::objects::body_test;
using Bytes = std::vector<uint8_t>;

using UnionBody = ObjectMutBody<tolm_base::UnionAccountBodyContent, ObjectTypeNumber<6>>;
using DeviceBody = ObjectMutBody<tolm_base::DeviceBodyContent, ObjectTypeNumber<1>>;
using ProofBody = ObjectMutBody<tolm_base::ProofOfServiceBodyContent, ObjectTypeNumber<11>>;
using TypelessBody = ObjectMutBody<tolm_base::TypelessObjectBodyContent, Typeless>;

// Fills the hash with 0, 1, 2 and so on up to 31, so a swapped or dropped byte shows up in the
// printed hex. The array starts uninitialised and the loop writes each byte of it. The uint8_t
// counter is enough because the hash has 32 bytes; a size of 256 or more would make it wrap and
// never finish.
HashValue text_counting_hash() {
  HashValue::Bytes b;
  for (uint8_t i = 0; i < b.size(); ++i) b[i] = i;
  return HashValue(b);
}
// Two lowercase digits per byte of text_counting_hash(), 64 in total; the debug and JSON tests
// both expect this spelling, so it has to follow any change to that helper.
const std::string kTextHashHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The first byte has to carry the Device category and type, because the result of try_from is
// dereferenced without a check. The other bytes are zero except the last, which makes the id easy
// to tell from an empty one.
tolm_base::DeviceId device_id() {
  ObjectId::Bytes b{};
  b[0] = 0x44;  // a Device id: category bits 01, type code 1
  b[31] = 7;
  return *tolm_base::DeviceId::try_from(ObjectId(b));
}

// User data must not leak into the text: bodies with no user data, with an empty buffer and with
// two bytes are compared against the same string.
TEST(ObjectMutBodyTextTest, DebugTextIsOneLineWithoutTheUserData) {
  // Prefix shared by the cases that have no previous version, update time 0, and version and
  // format 0. The device case spells out its own prefix because its format prints as 1.
  const std::string none_prev = "ObjectMutBody:{ prev_version:None, update_time:0, version=0, format=0, ";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Baseline body. Its text is about 120 characters, well under the width of 200 asked for in the
  // "any fmt options" case, so padding would show if the formatter honoured the width.
  const UnionBody plain{std::nullopt, 0, {}, std::nullopt};
  tolm_base::DeviceBodyContent device;
  // The embedded quotes check escaping: the name has to come out as "pc \"one\"" inside Some(...),
  // with a backslash before each inner quote.
  device.name = "pc \"one\"";
  device.yro_version = 2;
  // Version and format are printed from the content. For the typeless body they come from the
  // stored values 2 and 7, which therefore appear twice: once in the wrapper and again inside the
  // content.
  const std::vector<Case> cases = {
      {"empty content", plain.debug_string(), none_prev + "content:UnionAccountBodyContent, user_data: ... }"},
      {"previous version", UnionBody{text_counting_hash(), 5, {}, std::nullopt}.debug_string(),
       "ObjectMutBody:{ prev_version:Some(HashValue: " + kTextHashHex +
           "), update_time:5, version=0, format=0, content:UnionAccountBodyContent, user_data: ... }"},
      {"empty user data", UnionBody{std::nullopt, 0, {}, Bytes{}}.debug_string(), plain.debug_string()},
      {"user data", UnionBody{std::nullopt, 0, {}, Bytes{1, 2}}.debug_string(), plain.debug_string()},
      {"protobuf content", DeviceBody{std::nullopt, 0, device, std::nullopt}.debug_string(),
       "ObjectMutBody:{ prev_version:None, update_time:0, version=0, format=1, content:DeviceBodyContent { "
       "endpoints: [], sn_list: [], passive_pn_list: [], name: Some(\"pc \\\"one\\\"\"), yro_version: Some(2) }, "
       "user_data: ... }"},
      {"raw content", ProofBody{std::nullopt, 0, {Bytes{1, 255}}, std::nullopt}.debug_string(),
       none_prev + "content:ProofOfServiceBodyContent { data: [1, 255] }, user_data: ... }"},
      {"stored framing", TypelessBody{std::nullopt, 0, {2, 7, {9}}, std::nullopt}.debug_string(),
       "ObjectMutBody:{ prev_version:None, update_time:0, version=2, format=7, content:TypelessObjectBodyContent { "
       "version: 2, format: 7, content_buf: [9] }, user_data: ... }"},
      {"any fmt options", fmt::format("{:>200}", plain), plain.debug_string()},
      {"plain format", fmt::format("{}", plain), plain.debug_string()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

// Calls debug_string() directly on most content types, which leaves out the wrapper; the Action
// and Tx cases at the end go through ObjectMutBody and include it.
TEST(ObjectMutBodyTextTest, ContentDebugTexts) {
  const auto dev = device_id();
  const std::string id = dev.to_string();
  const tolm_base::ChunkId chunk = *tolm_base::ChunkId::calculate(Bytes{1, 2, 3});
  const std::string chunk_text = "ChunkId: " + chunk.to_string();

  tolm_base::PeopleBodyContent people;
  people.ood_work_mode = tolm_base::OODWorkMode::ActiveStandby;
  // The same device is listed twice on purpose: the list must print both entries in order, without
  // merging duplicates.
  people.ood_list = {dev, dev};
  tolm_base::SimpleGroupBodyContent group;
  group.members = {dev.object_id()};
  tolm_base::OrgBodyContent org;
  // The member holds id, right and shares in that order, while a director has only id and right;
  // the expected text names the fields, so swapping right 1 and shares 100 would be noticed.
  org.members = {{dev.object_id(), 1, 100}};
  org.directors = {{dev.object_id(), 2}};
  org.total_equity = 100;
  tolm_base::FileBodyContent in_list;
  in_list.chunk_list.value = tolm_base::objects::file::ChunkInList{{chunk, chunk}};
  tolm_base::FileBodyContent in_bundle;
  // The nested braces build the bundle and, inside it, its chunk list. The hash method is not
  // given, and the expected text shows that it then prints as Serial.
  in_bundle.chunk_list.value = tolm_base::objects::file::ChunkInBundle{{{chunk}}};
  // The two directory forms print as a bare Chunk(...) or ObjList({...}), with no DirBodyContent
  // name around them, unlike the file content above.
  tolm_base::DirBodyContent dir_chunk{chunk};
  tolm_base::DirBodyContent dir_list{tolm_base::DirBodyContent::ObjList{{dev.object_id(), Bytes{4}}}};

  const std::vector<std::pair<std::string, std::string>> cases = {
      {people.debug_string(), "PeopleBodyContent { ood_work_mode: Some(ActiveStandby), ood_list: [" + id + ", " + id +
                                  "], name: None, icon: None }"},
      {group.debug_string(),
       "SimpleGroupBodyContent { members: [" + id + "], ood_list: [], ood_work_mode: None }"},
      {org.debug_string(), "OrgBodyContent { members: [OrgMember { id: " + id +
                               ", right: 1, shares: 100 }], directors: [Director { id: " + id +
                               ", right: 2 }], total_equity: 100 }"},
      {in_list.debug_string(),
       "FileBodyContent { chunk_list: ChunkInList([" + chunk_text + ", " + chunk_text + "]) }"},
      {in_bundle.debug_string(), "FileBodyContent { chunk_list: ChunkInBundle(ChunkBundle { list: [" + chunk_text +
                                     "], hash_method: Serial }) }"},
      {dir_chunk.debug_string(), "Chunk(" + chunk_text + ")"},
      {dir_list.debug_string(), "ObjList({" + id + ": [4]})"},
      {tolm_base::ContractBodyContent{Bytes{}}.debug_string(), "ContractBodyContent { data: [] }"},
      {tolm_base::AppGroupBodyContent{}.debug_string(), "AppGroupBodyContent"},
      {tolm_base::DiffBodyContent{}.debug_string(), "DiffBodyContent"},
      {ObjectMutBody<tolm_base::ActionBodyContent, ObjectTypeNumber<13>>{}.debug_string(),
       "ObjectMutBody:{ prev_version:None, update_time:0, version=0, format=0, content:ActionBodyContent, "
       "user_data: ... }"},
      {ObjectMutBody<tolm_base::TxBodyContent, ObjectTypeNumber<12>>{std::nullopt, 0, {Bytes{7}}, std::nullopt}
           .debug_string(),
       "ObjectMutBody:{ prev_version:None, update_time:0, version=0, format=1, content:TxBodyContent { data: [7] }, "
       "user_data: ... }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Keys come out in alphabetical order. An unset name, yro_version, previous version or user data
// leaves its key out, whereas an empty list is still written as [].
TEST(ObjectMutBodyTextTest, JsonFormOfADeviceBody) {
  namespace json = tolm_base::codec::json;
  tolm_base::DeviceBodyContent device;
  device.sn_list = {device_id()};
  const std::string content =
      R"({"endpoints":[],"passive_pn_list":[],"sn_list":[")" + device_id().to_string() + R"("]})";

  // An update time of 0 is written as plain "0", with no date in front of it.
  EXPECT_EQ(json::to_text(format_json(DeviceBody{std::nullopt, 0, device, std::nullopt})),
            R"({"content":)" + content + R"(,"update_time":"0"})");
  // Empty user data is not the same as none here: it gives "user_data":"", although the debug text
  // treats the two alike. A nonzero time is written as a date, a comma and the raw number.
  EXPECT_EQ(json::to_text(format_json(DeviceBody{std::nullopt, 5, device, Bytes{}})),
            R"({"content":)" + content + R"(,"update_time":"1970-01-01T00:00:00+00:00,5","user_data":""})");
  tolm_base::DeviceBodyContent named;
  named.name = "pc";
  named.yro_version = 3;
  // The raw time counts microseconds from the start of 1601. Here 13359032430 s minus the
  // 11644473600 s between 1601 and 1970 leaves 1714558830 s, which is 2024-05-01 10:20:30, and the
  // remaining 123000 µs give .123. The value 5 in the previous case lies before 1970 on that scale
  // and is shown as the start of 1970. The bytes 0xAB and 1 become "ab01".
  EXPECT_EQ(json::to_text(format_json(DeviceBody{text_counting_hash(), 13'359'032'430'123'000ull, named, Bytes{0xAB, 1}})),
            R"({"content":{"endpoints":[],"name":"pc","passive_pn_list":[],"sn_list":[],"yro_version":3},)"
            R"("prev_version":")" + kTextHashHex +
                R"(","update_time":"2024-05-01T10:20:30.123+00:00,13359032430123000","user_data":"ab01"})");
}

}  // namespace
