/*
 * Compares the JSON text built for keys, links, signatures, areas and device descriptions with
 * exact strings. Small helpers make ids, keys and signatures from fixed bytes, so the expected
 * text can be put together from the same values. The expected members are in sorted key order,
 * because the formatters collect them in a sorted map. Further tests check the length of raw data
 * and the rules of the insert helpers.
 */
#include "tolm_base/codec/json_format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/test_support.h"

namespace tolm_base::codec::json {
namespace {

using crypto::MNPublicKey;
using crypto::ObjectPublicKey;
using crypto::ObjectSigns;
using crypto::PublicKey;
using crypto::SignatureSource;
using crypto::SignData;
using crypto::Signature;
using crypto::test::hex;

// These are 66 hex digits, or 33 bytes, the length of a compressed secp256k1 point.
const char* kGeneratorHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// All bytes are the same, so ids with different fill values can be told apart in the output.
ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

PublicKey generator() { return *PublicKey::from_secp256k1(hex(kGeneratorHex)); }

// This is the hex text of the 64 bytes of 0xAA that ecc_sig puts in its signature, so the two must
// be changed together.
std::string ecc_hex() { return std::string(128, 'a'); }
Signature ecc_sig(SignatureSource src, uint64_t time) {
  return Signature(std::move(src), 0, time, *SignData::create(SignData::Kind::Ecc, std::vector<uint8_t>(64, 0xAA)));
}

TEST(JsonFormatTest, Texts) {
  // The raw form has one byte, 0a, before the 33 bytes of the point, so raw_data is 68 digits
  // long.
  const std::string g_json = std::string(R"({"raw_data":"0a)") + kGeneratorHex + R"(","type":"secp256k1"})";
  const std::string id1 = id_of(0x11).to_string();
  const std::string id2 = id_of(0x22).to_string();
  struct Case {
    const char* name;
    boost::json::value value;
    std::string expect;
  };
  // The two rows with a desc_signs or no list at all show that an empty list prints as [] and a
  // missing one prints nothing. The signs_body row uses a default source, which prints as
  // ref_index 0, and the largest uint64_t as its time, which must appear whole and in quotes. The
  // single and mn rows show that only the second form wraps its keys in an object.
  const Case cases[] = {
      {"link_no_owner", format_json(ObjectLink{id_of(0x11), std::nullopt}), R"({"object_id":")" + id1 + R"("})"},
      {"link_owner", format_json(ObjectLink{id_of(0x11), id_of(0x22)}),
       R"({"object_id":")" + id1 + R"(","owner":")" + id2 + R"("})"},
      {"secp_key", format_json(generator()), g_json},
      {"invalid_key", format_json(PublicKey()), R"({"raw_data":"","type":"invalid"})"},
      {"single_key_value", format_json(ObjectPublicKey(generator())), g_json},
      {"mn_key_value", format_json(ObjectPublicKey(MNPublicKey{2, {generator(), generator(), generator()}})),
       R"({"index":2,"value":[)" + g_json + "," + g_json + "," + g_json + "]}"},
      {"ref_index_sig", format_json(ecc_sig(SignatureSource::ref_index(0), 1)),
       R"({"sign":{"raw_data":")" + ecc_hex() +
           R"(","type":"ecc"},"sign_key_index":0,"sign_source":{"type":"ref_index","value":0},"sign_time":"1"})"},
      {"object_source", format_json(SignatureSource::object(ObjectLink{id_of(0x11), std::nullopt})),
       R"({"type":"object","value":{"object_id":")" + id1 + R"("}})"},
      {"key_source", format_json(SignatureSource::key(ObjectPublicKey(generator()))),
       R"({"type":"key","value":)" + g_json + "}"},
      {"signs_empty_desc", format_json(ObjectSigns(ObjectSigns::List{}, std::nullopt)), R"({"desc_signs":[]})"},
      {"signs_none", format_json(ObjectSigns()), "{}"},
      {"signs_body", format_json(ObjectSigns(std::nullopt, ObjectSigns::List{ecc_sig(SignatureSource(), 18446744073709551615ull)})),
       R"({"body_signs":[{"sign":{"raw_data":")" + ecc_hex() +
           R"(","type":"ecc"},"sign_key_index":0,"sign_source":{"type":"ref_index","value":0},"sign_time":"18446744073709551615"}]})"},
      {"area", format_json(*objects::area::Area::create(1, 2, 3, 4)),
       R"({"carrier":2,"city":3,"country":1,"inner":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.value), c.expect) << c.name;
}

TEST(JsonFormatTest, DeviceDescContent) {
  // The id has no fixed text here: the expected string uses the id's own to_string, so the test
  // pins the field name and that the id is shown in that form.
  objects::unique_id::UniqueId::Bytes b{};
  b.fill(0x42);
  objects::device::DeviceDescContent content{objects::unique_id::UniqueId(b)};
  EXPECT_EQ(to_text(format_json(content)), R"({"unique_id":")" + content.unique_id.to_string() + R"("})");
}

TEST(JsonFormatTest, SignDataKindsAndLengths) {
  const std::pair<SignData::Kind, const char*> kinds[] = {{SignData::Kind::Rsa1024, "rsa1024"},
                                                          {SignData::Kind::Rsa2048, "rsa2048"},
                                                          {SignData::Kind::Rsa3072, "rsa3072"},
                                                          {SignData::Kind::Ecc, "ecc"}};
  for (auto [kind, name] : kinds) {
    // The buffer gets exactly the size that belongs to its kind, as create's result is
    // dereferenced without a check.
    auto v = format_json(*SignData::create(kind, std::vector<uint8_t>(SignData::size_of(kind), 0x0F)));
    EXPECT_EQ(v.at("type").as_string(), name);
    EXPECT_EQ(v.at("raw_data").as_string().size(), 2 * SignData::size_of(kind));
  }
}

TEST(JsonFormatTest, RsaKeyShowsItsWholeRawForm) {
  auto pub = *crypto::test::rsa_key(2048).public_key();
  auto v = format_json(pub);
  EXPECT_EQ(v.at("type").as_string(), "rsa");
  std::string raw(v.at("raw_data").as_string());
  // The raw form of a 2048-bit key is 295 bytes, which gives 590 hex digits, and its first byte is
  // 01.
  EXPECT_EQ(raw.size(), 2 * 295u);
  EXPECT_EQ(raw.substr(0, 2), "01");
}

// Keys are inserted out of order, and "alpha" is set twice, first as a number and then as text.
// The result must be sorted, hold only the later "alpha", keep the empty string and the empty
// list, and lack the two missing optionals.
TEST(JsonFormatTest, FieldOperationsKeepKeysSortedAndReplace) {
  JsonMap m;
  json_insert_text(m, "zeta", "last");
  json_insert_number(m, "alpha", 7);
  json_insert_optional_text(m, "name", std::nullopt);
  json_insert_optional_number(m, "version", std::nullopt);
  json_insert_optional_text(m, "empty", std::string());
  // The display helper writes each element as text, so the numbers 1 and 2 come out as "1" and
  // "2".
  json_insert_display_array(m, "ids", std::vector<uint64_t>{1, 2});
  json_insert_json_array(m, "links", std::vector<ObjectLink>{});
  json_insert_text(m, "alpha", "replaced");
  EXPECT_EQ(to_text(to_value(std::move(m))), R"({"alpha":"replaced","empty":"","ids":["1","2"],"links":[],"zeta":"last"})");
}

}  // namespace
}  // namespace tolm_base::codec::json
