/*
 * Compares the debug text of whole objects with complete expected strings, once on a single line
 * and once in the indented form. The expected text is put together from shared pieces for zero
 * ids, empty signs and the typeless desc, so a renamed, added or reordered field shows up in
 * several cases at once. Default objects show the unset fields, while sample_file fills some in to
 * reach the Some forms.
 */
#include <string>

#include <gtest/gtest.h>

#include "tolm_base/objects/any_named_object.h"

namespace tolm_base::objects::any {
namespace {

// The all-zero object id, unique id and hash in their debug texts.
const std::string kZeroId(32, '1');
// Base58 writes each leading zero byte as a 1, so the text has as many ones as the id has bytes:
// 16 here, 32 above.
const std::string kZeroUid(16, '1');
// The hash is printed in hex, two digits a byte, so 32 bytes take 64 zeros.
const std::string kZeroHash = "HashValue: " + std::string(64, '0');
const std::string kNoSigns = "ObjectSigns { desc_signs: None, body_signs: None }";

// None and SubDescNone differ: None is a field this desc type carries but has not set, such as
// owner, and SubDescNone one the type does not carry, such as author. The string is built from the
// constants above, which must stay defined before it.
const std::string kDevice =
    "Device(NamedObjectBase { desc: NamedObjectDesc { obj_type: 1, dec_id: None, ref_objects: None, prev: None, "
    "create_timestamp: None, create_time: None, expired_time: None, owner: None, area: None, author: SubDescNone, "
    "public_key: Invalid, desc_content: DeviceDescContent { unique_id: UniqueId: " + kZeroUid + " } }, "
    "body: None, signs: " + kNoSigns + ", nonce: None })";

// obj_type is given as decimal text, the way it is printed: 0x8001 appears as 32769.
std::string typeless_desc(const std::string& obj_type) {
  return "TypelessObjectDesc { obj_type: " + obj_type + ", dec_id: None, ref_objects: None, prev: None, "
         "create_timestamp: None, create_time: None, expired_time: None, owner: None, area: None, author: None, "
         "single_public_key: None, mn_public_key: None, version: 0, format: 0, desc_content_len: 0, "
         "desc_content_buf: [] }";
}

// The numbers differ so that each can be told apart in the text: 3 is the content length, 5 the
// update time and 9 the nonce.
File sample_file() {
  File f;
  f.desc.desc_content = FileDescContent{3, HashValue()};
  f.desc.owner = ObjectId();
  f.body = File::BodyType{std::nullopt, 5, FileBodyContent{}, std::nullopt};
  f.nonce = 9;
  return f;
}

// Sets obj_type and nothing else. The caller picks a number that fits the kind, as nothing here
// checks it.
template <class Obj>
Obj typeless(uint16_t obj_type) {
  Obj o;
  o.desc.obj_type = obj_type;
  return o;
}

TEST(AnyNamedObjectDebugTest, KindAndVariantNameAroundTheHeldText) {
  const struct {
    const char* what;
    AnyNamedObject obj;
    std::string text;
  } cases[] = {
      {"device", {StandardObject{Device()}}, "Standard(" + kDevice + ")"},
      {"file with body and nonce",
       {StandardObject{sample_file()}},
       "Standard(File(NamedObjectBase { desc: NamedObjectDesc { obj_type: 8, dec_id: None, ref_objects: None, "
       "prev: None, create_timestamp: None, create_time: None, expired_time: None, owner: Some(" + kZeroId + "), "
       "area: SubDescNone, author: None, public_key: SubDescNone, desc_content: FileDescContent { len: 3, hash: " +
           kZeroHash + " } }, body: Some(ObjectMutBody:{ prev_version:None, update_time:5, version=0, format=1, "
           "content:FileBodyContent { chunk_list: ChunkInList([]) }, user_data: ... }), signs: " + kNoSigns +
           ", nonce: Some(9) }))"},
      // A chunk is held as its id, under the variant name ChunkId.
      {"chunk", {StandardObject{ChunkId()}}, "Standard(ChunkId(ChunkId: " + kZeroId + "))"},
      {"core",
       {typeless<TypelessCoreObject>(32)},
       "Core(NamedObjectBase { desc: " + typeless_desc("32") + ", body: None, signs: " + kNoSigns +
           ", nonce: None })"},
      {"dec app",
       {typeless<TypelessDECAppObject>(0x8001)},
       "DECApp(NamedObjectBase { desc: " + typeless_desc("32769") + ", body: None, signs: " + kNoSigns +
           ", nonce: None })"},
  };
  // Spacing and punctuation count too: the body text has prev_version:None without a space and
  // version=0 with an equals sign.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.obj), c.text) << c.what;
    // A standard object alone prints without the kind around it.
    if (const auto* s = c.obj.standard()) {
      EXPECT_EQ("Standard(" + debug_text(*s) + ")", c.text) << c.what;
    }
  }
}

// Each level adds four spaces and each item ends in a comma, the last one included, while an empty
// list stays [] on its line.
TEST(AnyNamedObjectDebugTest, AlternateFormIndentsEachWrapperLevel) {
  EXPECT_EQ(debug_text(AnyNamedObject{StandardObject{ChunkId()}}, true),
            "Standard(\n"
            "    ChunkId(\n"
            "        ChunkId: " + kZeroId + ",\n"
            "    ),\n"
            ")");
  EXPECT_EQ(debug_text(AnyNamedObject{typeless<TypelessCoreObject>(32)}, true),
            "Core(\n"
            "    NamedObjectBase {\n"
            "        desc: TypelessObjectDesc {\n"
            "            obj_type: 32,\n"
            "            dec_id: None,\n"
            "            ref_objects: None,\n"
            "            prev: None,\n"
            "            create_timestamp: None,\n"
            "            create_time: None,\n"
            "            expired_time: None,\n"
            "            owner: None,\n"
            "            area: None,\n"
            "            author: None,\n"
            "            single_public_key: None,\n"
            "            mn_public_key: None,\n"
            "            version: 0,\n"
            "            format: 0,\n"
            "            desc_content_len: 0,\n"
            "            desc_content_buf: [],\n"
            "        },\n"
            "        body: None,\n"
            "        signs: ObjectSigns {\n"
            "            desc_signs: None,\n"
            "            body_signs: None,\n"
            "        },\n"
            "        nonce: None,\n"
            "    },\n"
            ")");
}

}  // namespace
}  // namespace tolm_base::objects::any
