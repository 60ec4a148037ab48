/*
 * Checks the debug text of descs, whole objects, keys, links and signatures against complete
 * expected strings. Small helpers build an Org and its expected desc text, which are used both
 * alone and inside a whole object. Both layouts are covered: the one-line form, and the alternate
 * form that debug_text gives when its second argument is true. Because whole strings are compared,
 * a renamed, moved or added field fails here.
 */
#include "tolm_base/objects/object_debug.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/objects/named_objects.h"

namespace {

using namespace tolm_base;  // NOLINT(google-build-using-namespace)
using objects::desc_test::hex;
using objects::desc_test::kKeyHex;
using objects::desc_test::test_key;
using List = crypto::ObjectSigns::List;

// The all-zero id and unique id in base58.
const std::string kZeroId(32, '1');
// Base58 writes each leading zero byte as the digit '1', so 16 zero bytes become 16 ones, and 32
// become 32.
const std::string kZeroUid(16, '1');

// Joins n copies of one byte value as decimal text: (171, 3) gives "171, 171, 171", and n = 0
// gives an empty string. The brackets are left to the caller.
std::string bytes_text(uint8_t b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(b);
  return out;
}

// The reference list is present but empty, so that the text must show Some([]) and not None.
Org org_with_owner() {
  Org org;
  org.desc.owner = ObjectId();
  org.desc.ref_objects = std::vector<ObjectLink>{};
  org.desc.create_time = 5;
  return org;
}

// This is built from kZeroId during static initialisation, so it must stay below it in the file.
// The area, author and public_key fields read SubDescNone because an Org desc has none; unset
// optionals read None.
const std::string kOrgDesc =
    "NamedObjectDesc { obj_type: 4, dec_id: None, ref_objects: Some([]), prev: None, create_timestamp: None, "
    "create_time: Some(5), expired_time: None, owner: Some(" + kZeroId + "), area: SubDescNone, author: SubDescNone, "
    "public_key: SubDescNone, desc_content: OrgDescContent }";

TEST(ObjectDebugTest, DescGoldens) {
  Device d;
  // Four different numbers make a swap of any two area fields visible.
  d.desc.area = *Area::create(300, 9, 4000, 7);
  d.desc.public_key = test_key();
  EXPECT_EQ(debug_text(d.desc),
            "NamedObjectDesc { obj_type: 1, dec_id: None, ref_objects: None, prev: None, create_timestamp: None, "
            "create_time: None, expired_time: None, owner: None, area: Some(Area { country: 300, carrier: 9, "
            "city: 4000, inner: 7 }), author: SubDescNone, public_key: Secp256k1(" + std::string(kKeyHex) +
                "), desc_content: DeviceDescContent { unique_id: UniqueId: " + kZeroUid + " } }");
  EXPECT_EQ(debug_text(org_with_owner().desc), kOrgDesc);

  // Here even the owner reads SubDescNone, since this desc type has no owner, while the Org above
  // shows Some for the same field.
  NamedObjectDesc<TxDescContent> tx;
  tx.desc_content.caller = objects::tx::TxCaller::id(ObjectId());
  tx.desc_content.body.body = {7};
  EXPECT_EQ(debug_text(tx),
            "NamedObjectDesc { obj_type: 12, dec_id: None, ref_objects: None, prev: None, create_timestamp: None, "
            "create_time: None, expired_time: None, owner: SubDescNone, area: SubDescNone, author: SubDescNone, "
            "public_key: SubDescNone, desc_content: TxDescContent { nonce: 0, caller: Id(" + kZeroId + "), "
            "gas_coin_id: 0, gas_price: 0, max_fee: 0, condition: None, body: TxBody { body: [7] } } }");

  File f;
  // Despite its name, create_timestamp holds a hash, and it must print as hex within Some, not as
  // a time or a list of bytes.
  f.desc.create_timestamp = hash_data(hex(""));
  f.desc.author = ObjectId();
  const std::string text = debug_text(f.desc);
  // Only the two fields set above matter, so the test looks for them in the text and prints the
  // whole text on failure.
  EXPECT_NE(text.find("create_timestamp: Some(e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)"),
            std::string::npos)
      << text;
  // Searching for the author together with the next field also fixes their order.
  EXPECT_NE(text.find("author: Some(" + kZeroId + "), public_key: SubDescNone"), std::string::npos) << text;
}

TEST(ObjectDebugTest, ObjectGoldens) {
  EXPECT_EQ(debug_text(org_with_owner()),
            "NamedObjectBase { desc: " + kOrgDesc +
                ", body: None, signs: ObjectSigns { desc_signs: None, body_signs: None }, nonce: None }");

  TypelessDECAppObject t;
  // 0x8001 is 32769, the number expected in the text.
  t.desc.obj_type = 0x8001;
  t.desc.format = 1;
  t.desc.desc_content_buf = hex("0a02");
  // The user data is set to one byte, yet the text shows only "...": its content is left out. The
  // version and format appear twice, once for the body and once within the content.
  t.body = TypelessDECAppObject::BodyType{std::nullopt, 5, TypelessObjectBodyContent{0, 1, hex("aabb")}, hex("01")};
  // The argument 3 is the key index and 1 the signing time, as the expected text shows.
  t.signs = crypto::ObjectSigns(List{crypto::Signature(crypto::SignatureSource::ref_index(2), 3, 1,
                                                       *crypto::SignData::create(crypto::SignData::Kind::Ecc,
                                                                                 std::vector<uint8_t>(64, 171)))},
                                std::nullopt);
  t.nonce = 1;
  EXPECT_EQ(debug_text(t),
            "NamedObjectBase { desc: TypelessObjectDesc { obj_type: 32769, dec_id: None, ref_objects: None, prev: None, "
            "create_timestamp: None, create_time: None, expired_time: None, owner: None, area: None, author: None, "
            "single_public_key: None, mn_public_key: None, version: 0, format: 1, desc_content_len: 2, "
            "desc_content_buf: [10, 2] }, body: Some(ObjectMutBody:{ prev_version:None, update_time:5, version=0, "
            "format=1, content:TypelessObjectBodyContent { version: 0, format: 1, content_buf: [170, 187] }, "
            "user_data: ... }), signs: ObjectSigns { desc_signs: Some([Signature { sign_source: RefIndex(2), "
            "sign_key_index: 3, sign_time: 1, sign: Ecc([" + bytes_text(171, 64) +
                "]) }]), body_signs: None }, nonce: Some(1) }");
}

TEST(ObjectDebugTest, AlternateFormPutsEachFieldOnItsOwnLine) {
  // Each level indents by four spaces and each item ends in a comma, the last one too. Empty lists
  // and names without fields stay on one line, but Some always opens a new level.
  EXPECT_EQ(debug_text(org_with_owner().desc, true),
            "NamedObjectDesc {\n"
            "    obj_type: 4,\n"
            "    dec_id: None,\n"
            "    ref_objects: Some(\n"
            "        [],\n"
            "    ),\n"
            "    prev: None,\n"
            "    create_timestamp: None,\n"
            "    create_time: Some(\n"
            "        5,\n"
            "    ),\n"
            "    expired_time: None,\n"
            "    owner: Some(\n"
            "        " + kZeroId + ",\n"
            "    ),\n"
            "    area: SubDescNone,\n"
            "    author: SubDescNone,\n"
            "    public_key: SubDescNone,\n"
            "    desc_content: OrgDescContent,\n"
            "}");
  crypto::ObjectSigns s(List{}, std::nullopt);
  EXPECT_EQ(debug_text(s, true),
            "ObjectSigns {\n"
            "    desc_signs: Some(\n"
            "        [],\n"
            "    ),\n"
            "    body_signs: None,\n"
            "}");
  // A tuple without a name starts with the bare parenthesis and still puts each item on its own
  // line.
  EXPECT_EQ(debug_text(crypto::MNPublicKey{2, {}}, true), "(\n    2,\n    [],\n)");
  EXPECT_EQ(debug_text(std::vector<int>{1, 2}, true), "[\n    1,\n    2,\n]");
}

TEST(ObjectDebugTest, LinksKeysAndSources) {
  EXPECT_EQ(debug_text(ObjectLink{ObjectId(), ObjectId()}),
            "ObjectLink { obj_id: " + kZeroId + ", obj_owner: Some(" + kZeroId + ") }");
  EXPECT_EQ(debug_text(crypto::PublicKey()), "Invalid");
  EXPECT_EQ(debug_text(crypto::MNPublicKey{2, {test_key()}}), "(2, [Secp256k1(" + std::string(kKeyHex) + ")])");
  // Three wrappers nest here: the source kind, the single or MN form, and the key type.
  EXPECT_EQ(debug_text(crypto::SignatureSource::key(crypto::ObjectPublicKey(test_key()))),
            "Key(Single(Secp256k1(" + std::string(kKeyHex) + ")))");
  EXPECT_EQ(debug_text(crypto::SignatureSource::object(ObjectLink{ObjectId(), std::nullopt})),
            "Object(ObjectLink { obj_id: " + kZeroId + ", obj_owner: None })");
}

}  // namespace
