// The JSON form of the Device desc and of a whole device, as the object
// stack logs the local device.
#include <gtest/gtest.h>

#include <set>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_object_json.h"

namespace tolm_base {
namespace {

namespace json = codec::json;
using log::LogLevel;
using log::ScopedCapture;
using objects::desc_test::id_of;
using objects::desc_test::test_key;

// The unique id bytes run 0, 1, 2 and so on, so a reordered or shortened id would change the
// expected text. The key is set because without one the id cannot be calculated, and every
// optional field stays unset.
DeviceDesc bare_desc() {
  UniqueId::Bytes uid;
  for (uint8_t i = 0; i < uid.size(); ++i) uid[i] = i;
  DeviceDesc d(DeviceDescContent{UniqueId(uid)});
  d.public_key = test_key();
  return d;
}

// The result is a set, so comparisons check which members exist and not their order. as_object()
// throws if v is not an object, which fails the test.
std::set<std::string> keys_of(const boost::json::value& v) {
  std::set<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace(kv.key());
  return out;
}

const std::string kKeyJson =
    R"({"raw_data":"0a0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","type":"secp256k1"})";

TEST(DeviceDescJsonTest, BareDescHasItsSevenMembers) {
  const DeviceDesc d = bare_desc();
  // Comparing the member set first shows a missing or extra member by name, before the full text
  // comparison below fixes the order and values too.
  const auto v = format_json(d);
  EXPECT_EQ(keys_of(v), (std::set<std::string>{"object_type", "object_id", "object_category", "object_type_code",
                                               "create_time", "public_key", "content"}));
  const std::string id = d.calculate_id()->to_string();
  // The members come in alphabetical order. An unset create_time still appears, as "0", while
  // object_type is a number.
  EXPECT_EQ(json::to_text(v), R"({"content":{"unique_id":")" + d.desc_content.unique_id.to_string() +
                                  R"("},"create_time":"0","object_category":"standard","object_id":")" + id +
                                  R"(","object_type":1,"object_type_code":"Device","public_key":)" + kKeyJson + "}");
}

TEST(DeviceDescJsonTest, EveryOptionalMemberWhenSet) {
  // Of the eight fields set here, create_time is already among the seven bare members. The other
  // seven are new, so 7 + 7 = 14.
  DeviceDesc d = bare_desc();
  d.dec_id = id_of(1);
  d.ref_objects = std::vector<ObjectLink>{ObjectLink{id_of(2), std::nullopt}};
  d.prev = id_of(3);
  HashValue::Bytes h;
  h.fill(0xAB);
  d.create_timestamp = HashValue(h);
  d.create_time = 5;
  // Times print as a date followed by the raw value in microseconds. These 13359032430.123 s less
  // 11644473600 s, the span from 1601 to 1970, are Unix time 1714558830.123. The value 5 lies
  // before 1970 and prints as the start of 1970.
  d.expired_time = 13'359'032'430'123'000ull;
  d.owner = id_of(4);
  d.area = *Area::create(156, 2, 3, 7);
  const auto v = format_json(d);
  const auto& o = v.as_object();
  EXPECT_EQ(keys_of(v).size(), 14u);
  EXPECT_EQ(o.at("dec_id").as_string(), id_of(1).to_string());
  EXPECT_EQ(json::to_text(o.at("ref_objects")), R"([{"object_id":")" + id_of(2).to_string() + R"("}])");
  EXPECT_EQ(o.at("prev").as_string(), id_of(3).to_string());
  EXPECT_EQ(o.at("create_timestamp").as_string(), "abababababababababababababababababababababababababababababababab");
  EXPECT_EQ(o.at("create_time").as_string(), "1970-01-01T00:00:00+00:00,5");
  EXPECT_EQ(o.at("expired_time").as_string(), "2024-05-01T10:20:30.123+00:00,13359032430123000");
  EXPECT_EQ(o.at("owner").as_string(), id_of(4).to_string());
  EXPECT_EQ(json::to_text(o.at("area")), R"({"carrier":2,"city":3,"country":156,"inner":7})");
  // The id is the one computed now, owner and area included.
  EXPECT_EQ(o.at("object_id").as_string(), d.calculate_id()->to_string());
  // The check above would also pass if calculate_id() ignored the optional fields. A result unlike
  // the bare desc's rules that out.
  EXPECT_NE(o.at("object_id").as_string(), bare_desc().calculate_id()->to_string());
  EXPECT_EQ(o.at("object_category").as_string(), "standard");
  EXPECT_EQ(o.at("object_type_code").as_string(), "Device");
}

TEST(DeviceDescJsonTest, DescWithoutKeyShowsTheErrorInsteadOfAborting) {
  // The capture must exist before format_json() runs, since the error is logged during that call.
  ScopedCapture cap;
  DeviceDesc d = bare_desc();
  d.public_key = crypto::PublicKey::default_none();
  const auto v = format_json(d);
  const auto& o = v.as_object();
  // The failure text takes the place of the id, and the two members checked next are left out. The
  // key itself is still shown, with type "invalid".
  EXPECT_EQ(o.at("object_id").as_string(), "err: (InvalidFormat, invalid publicKey!, None)");
  EXPECT_FALSE(o.contains("object_category"));
  EXPECT_FALSE(o.contains("object_type_code"));
  EXPECT_EQ(json::to_text(o.at("public_key")), R"({"raw_data":"","type":"invalid"})");
  EXPECT_TRUE(cap->contains(LogLevel::Error, "tolm_base::objects::object_impl",
                            "NamedObjectDesc<T>::raw_measure_with_context/public_key error:err: (InvalidFormat, "
                            "invalid publicKey!, None), obj_type:1, obj_type_code:Device"));
}

TEST(DeviceDescJsonTest, WholeDeviceHasDescAndWhatIsPresent) {
  Device dev;
  dev.desc = bare_desc();
  EXPECT_EQ(keys_of(format_json(dev)), (std::set<std::string>{"desc"}));
  EXPECT_EQ(json::to_text(format_json(dev).as_object().at("desc")), json::to_text(format_json(dev.desc)));
  dev.body.emplace();
  // The value needs more than 64 bits: cut to 64 it would print as 2. It is expected as a string,
  // not a number.
  dev.nonce = (codec::raw::u128{1} << 64) + 2;  // 18446744073709551618
  // A list that is present but empty prints as [], while the absent body list leaves no member at
  // all.
  dev.signs = crypto::ObjectSigns(std::vector<crypto::Signature>{}, std::nullopt);
  const auto v = format_json(dev);
  EXPECT_EQ(keys_of(v), (std::set<std::string>{"desc", "body", "signs", "nonce"}));
  EXPECT_EQ(v.as_object().at("nonce").as_string(), "18446744073709551618");
  EXPECT_EQ(json::to_text(v.as_object().at("signs")), R"({"desc_signs":[]})");
  EXPECT_EQ(json::to_text(v.as_object().at("body")),
            R"({"content":{"endpoints":[],"passive_pn_list":[],"sn_list":[]},"update_time":"0"})");
}

}  // namespace
}  // namespace tolm_base
