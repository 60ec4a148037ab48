/*
 * Pins the exact texts, JSON and error results of the object protocol definitions, mostly through
 * tables of cases compared by string equality. Expected texts are built from the to_string of the
 * same ids the case uses, so the tests fix the layout around an id and not its own spelling. Tests
 * that provoke parse or decode failures open a ScopedCapture before the failing calls, then look
 * for the logged line by level and target. The object info test works on an encoded device,
 * because decoding and id checks need bytes that really decode.
 */
#include "tolm_lib/non/def.h"

#include <gtest/gtest.h>

#include "test_objects.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_core/app/dec_app.h"
#include "tolm_lib/non/global_state_path.h"

namespace tolm_lib {
namespace {

using test::device_id_of;
using test::id_of;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Each pair is checked both ways, since printing and parsing share one table: a misplaced entry
// would still round-trip, and only the literal text next to the enum value catches it.
TEST(NonDefTest, WireTextsReadBackAndNothingElse) {
  const std::pair<NONAction, const char*> actions[] = {{NONAction::PutObject, "put-object"},
                                                        {NONAction::GetObject, "get-object"},
                                                        {NONAction::PostObject, "post-object"},
                                                        {NONAction::SelectObject, "select-object"},
                                                        {NONAction::DeleteObject, "delete-object"}};
  for (const auto& [a, text] : actions) {
    EXPECT_EQ(to_string(a), text);
    EXPECT_EQ(*non_action_from_str(text), a);
  }
  const std::pair<NONAPILevel, const char*> levels[] = {
      {NONAPILevel::NOC, "noc"}, {NONAPILevel::NON, "non"}, {NONAPILevel::Router, "router"}};
  for (const auto& [l, text] : levels) {
    EXPECT_EQ(to_string(l), text);
    EXPECT_EQ(*non_api_level_from_str(text), l);
  }
  // The default level is pinned twice, through the function and through a default-constructed
  // request, so the two can't drift apart.
  EXPECT_EQ(default_non_api_level(), NONAPILevel::Router);
  EXPECT_EQ(NONInputRequestCommon{}.level, NONAPILevel::Router);

  // Must exist before the failing calls below, because the log check at the end of the test reads
  // what was captured in between.
  ScopedCapture cap;
  // Near misses: wrong case, a trailing space, nothing at all, and the enum's debug name. Each
  // must fail, and the message must repeat the input unchanged.
  for (const char* bad : {"Post-Object", "post-object ", "", "PostObject"}) {
    auto r = non_action_from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), std::string("unknown non action: ") + bad);
  }
  // "NOC" and "Router" are valid debug names but not wire texts, so they show that the parser
  // doesn't consult the other table.
  for (const char* bad : {"NOC", "Router", "router ", ""}) {
    auto r = non_api_level_from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::UnSupport);
    EXPECT_EQ(r.error().msg(), std::string("unknown non api level: ") + bad);
  }
  // The substring is enough here; the code and the full message were compared in the loop.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNonDefTarget, "unknown non api level: NOC"));
}

TEST(NonDefTest, InputProtocolTexts) {
  const char* texts[] = {"native",     "meta",            "sync",         "http-yro",
                         "http-local", "http-local-auth", "datagram-yro", "data-yro"};
  // Goes by number, not by enumerator, so it also pins the enum's values: 0 must be "native" and 7
  // "data-yro". A protocol inserted in the middle would shift the later ones and fail here.
  for (uint8_t i = 0; i < 8; ++i) {
    const auto p = static_cast<NONInputProtocol>(i);
    EXPECT_EQ(to_string(p), texts[i]);
    EXPECT_EQ(*non_input_protocol_from_str(texts[i]), p);
  }
  // The debug name follows the enumerator's spelling, unlike the hyphenated wire text
  // "http-local-auth".
  EXPECT_EQ(debug_name(NONInputProtocol::HttpLocalAuth), "HttpLocalAuth");
  ScopedCapture cap;
  // Parsing is exact for protocols too: upper case, a trailing space and an unlisted name are each
  // refused, with code Unknown rather than the codes used for actions and levels.
  for (const char* bad : {"HTTP-YRO", "http-yro ", "http-bdt"}) {
    auto r = non_input_protocol_from_str(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::Unknown);
    EXPECT_EQ(r.error().msg(), std::string("unknown non input protocol: ") + bad);
  }
  // Protocol failures are logged under their own target, kProtocolTarget, not the one the action
  // and level parsers use.
  EXPECT_TRUE(cap->contains(LogLevel::Error, kProtocolTarget, "unknown non input protocol: http-bdt"));
}

// Covers each constructor with either a given DEC id or none; where none is given, the anonymous
// app's id is expected in its place.
TEST(NonDefTest, SourceInfoConstructorsAndTexts) {
  const ObjectId sys = tolm_core::app::system_dec_app_id().object_id();
  const ObjectId anon = tolm_core::app::anonymous_dec_app_id().object_id();
  struct Case {
    RequestSourceInfo info;
    ObjectId dec;
    DeviceZoneCategory category;
    bool current;
  };
  const Case cases[] = {
      {RequestSourceInfo::new_local_system(), sys, DeviceZoneCategory::CurrentDevice, true},
      {RequestSourceInfo::new_local_dec(std::nullopt), anon, DeviceZoneCategory::CurrentDevice, true},
      {RequestSourceInfo::new_zone_dec(id_of(4)), id_of(4), DeviceZoneCategory::CurrentZone, true},
      {RequestSourceInfo::new_other_zone_dec(std::nullopt), anon, DeviceZoneCategory::OtherZone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.protocol, NONInputProtocol::Native);
    EXPECT_EQ(c.info.dec, c.dec);
    EXPECT_EQ(c.info.zone.zone_category, c.category);
    // The constructors must leave device, zone and verified all unset. One assertion covers the
    // three, as any set one makes the condition true.
    EXPECT_FALSE(c.info.zone.device || c.info.zone.zone || c.info.verified);
    EXPECT_EQ(c.info.is_current_zone(), c.current);
  }
  // The category is overwritten by hand to reach FriendZone, which none of the constructors used
  // here produces. A friend's zone must not count as the current one.
  RequestSourceInfo friendly = RequestSourceInfo::new_other_zone_dec(std::nullopt);
  friendly.zone.zone_category = DeviceZoneCategory::FriendZone;
  EXPECT_FALSE(friendly.is_current_zone());

  // The built-in apps print by name instead of by id, which makes these two lines fully literal.
  EXPECT_EQ(RequestSourceInfo::new_local_dec(std::nullopt).to_string(),
            "protocol=native, zone=(CurrentDevice-None-None), dec=anonymous, verified=None");
  EXPECT_EQ(RequestSourceInfo::new_local_system().to_string(),
            "protocol=native, zone=(CurrentDevice-None-None), dec=system, verified=None");
  // Fills every optional field with a different id, so a swap of two fields in either text would
  // show up. An ordinary DEC id has no short name and prints in full.
  RequestSourceInfo full = RequestSourceInfo::new_other_zone_dec(id_of(4));
  full.protocol = NONInputProtocol::HttpYro;
  full.zone.device = device_id_of(3);
  full.zone.zone = id_of(5);
  full.verified = id_of(6);
  const std::string d = device_id_of(3).to_string(), z = id_of(5).to_string(), dec = id_of(4).to_string(),
                    v = id_of(6).to_string();
  EXPECT_EQ(full.to_string(), "protocol=http-yro, zone=(OtherZone-Some(" + d + ")-Some(" + z + ")), dec=" + dec +
                                  ", verified=Some(" + v + ")");
  EXPECT_EQ(full.debug_string(), "RequestSourceInfo { protocol: HttpYro, zone: DeviceZoneInfo { device: Some(" + d +
                                     "), zone: Some(" + z + "), zone_category: OtherZone }, dec: " + dec +
                                     ", verified: Some(" + v + ") }");
}

TEST(NonDefTest, RequestTexts) {
  NONInputRequestCommon common;
  // The quote inside the path shows the escaping: the value /a"b is printed with surrounding
  // quotes and a backslash before the inner one.
  common.req_path = "/a\"b";
  common.source = RequestSourceInfo::new_local_dec(std::nullopt);
  common.level = NONAPILevel::NON;
  common.flags = 7;
  const std::string src = "protocol=native, zone=(CurrentDevice-None-None), dec=anonymous, verified=None";
  EXPECT_EQ(common.to_string(), "req_path: Some(\"/a\\\"b\"), " + src + ", level: non, flags: 7");
  // Flips both optionals: the path now reads None but stays in the text, while the target, left
  // out entirely before, appears between level and flags.
  common.req_path.reset();
  common.target = id_of(9);
  EXPECT_EQ(common.to_string(), "req_path: None, " + src + ", level: non, target: " + id_of(9).to_string() +
                                    ", flags: 7");
  EXPECT_EQ(common.debug_string(),
            "NONInputRequestCommon { req_path: None, source: " + common.source.debug_string() +
                ", level: NON, target: Some(" + id_of(9).to_string() + "), flags: 7 }");

  // The three bytes need not be a valid object, since printing doesn't decode them. With no
  // decoded object the text stops at "len: 3" and has no type.
  NONPostObjectInputRequest post{common, NONObjectInfo(id_of(1), {1, 2, 3})};
  EXPECT_EQ(post.object.to_string(), "object_id: " + id_of(1).to_string() + ", len: 3");
  EXPECT_EQ(post.to_string(), "common: " + common.to_string() + ", object: " + post.object.to_string());

  NDNOutputRequestCommon ndn;
  // The inner path "x" has no leading slash, yet the referer prints with one, as the separator is
  // added regardless.
  ndn.referer_object = {RefererObject{id_of(1), "x", std::nullopt}};
  EXPECT_EQ(ndn.debug_string(), "NDNOutputRequestCommon { req_path: None, dec_id: None, level: NDC, target: None, "
                                "referer_object: [" + id_of(1).to_string() + "/x], flags: 0 }");
  // A default result must be invalid, so a result that nobody filled in can't be taken for a
  // successful check.
  VerifySignResult none;
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.debug_string(), "VerifySignResult { valid: false, desc_signs: [], body_signs: [] }");
  // Both has to answer yes to each question, while Desc and Body answer yes only to their own.
  EXPECT_TRUE(verifies_desc(VerifySignType::Both) && verifies_body(VerifySignType::Both));
  EXPECT_TRUE(verifies_desc(VerifySignType::Desc) && !verifies_body(VerifySignType::Desc));
  EXPECT_TRUE(!verifies_desc(VerifySignType::Body) && verifies_body(VerifySignType::Body));
}

// The cases separate an absent inner path, which adds nothing, from an empty one or one of slashes
// only, which leaves a single "/". "//a/b/" loses just the extra leading slash and keeps the
// trailing one.
TEST(NonDefTest, RefererTexts) {
  const std::string obj = id_of(1).to_string(), dec = id_of(2).to_string();
  struct Case {
    RefererObject r;
    std::string text;
  };
  const Case cases[] = {
      {{id_of(1), std::nullopt, std::nullopt}, obj},
      {{id_of(1), "//a/b/", std::nullopt}, obj + "/a/b/"},
      {{id_of(1), "//a", id_of(2)}, dec + ":" + obj + "/a"},
      {{id_of(1), "", std::nullopt}, obj + "/"},
      {{id_of(1), "///", std::nullopt}, obj + "/"},
      {{id_of(1), std::nullopt, id_of(2)}, dec + ":" + obj},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.to_string(), c.text);
}

TEST(NonDefTest, DataRequestParamJson) {
  DataRequestParam p;
  p.object_id = id_of(1);
  // With nothing optional set, flags appear even at 0 and the empty referer list has no key.
  EXPECT_EQ(p.encode_string(), R"({"flags":0,"object_id":")" + id_of(1).to_string() + R"("})");
  p.target = id_of(2);
  p.inner_path = "/in \"q\"";
  p.dec_id = id_of(3);
  p.req_path = "/r";
  // The largest 32-bit unsigned value; it must come out as 4294967295 and not turn negative
  // through a signed conversion.
  p.flags = 4294967295u;
  p.referer_object = {RefererObject{id_of(4), std::nullopt, std::nullopt}, RefererObject{id_of(5), "/p", id_of(6)}};
  // Compared as a whole string, so the key order counts as well as the values. Fields were
  // assigned in a different order above, which shows that the output order doesn't depend on it.
  // Referers are written as plain strings in their "<dec>:<object>/<path>" form, not as nested
  // objects.
  EXPECT_EQ(p.encode_string(), R"({"dec_id":")" + id_of(3).to_string() + R"(","flags":4294967295,"inner_path":"/in \"q\"","object_id":")" +
                                   id_of(1).to_string() + R"(","referer_object":[")" + id_of(4).to_string() + R"(",")" +
                                   id_of(6).to_string() + ":" + id_of(5).to_string() + R"(/p"],"req_path":"/r","target":")" +
                                   id_of(2).to_string() + R"("})");
}

TEST(NonDefTest, GlobalStatePathTexts) {
  const std::string x = id_of(1).to_string(), d = id_of(2).to_string();
  using Root = GlobalStateRoot;
  struct Case {
    GlobalStatePath p;
    std::string text;
  };
  // Cases differ in which segments are present. An empty req_path after a category gives
  // "/root-state/", while an absent one after a category gives "/local-cache" with no trailing
  // slash. Only leading slashes of the path go: "///a//b/" becomes "/a//b/".
  const Case cases[] = {
      {{}, "/"},
      {{"///a//b/", std::nullopt, std::nullopt, std::nullopt}, "/a//b/"},
      {{"", std::nullopt, std::nullopt, std::nullopt}, "/"},
      {{"///", std::nullopt, std::nullopt, std::nullopt}, "/"},
      {{"", GlobalStateCategory::RootState, std::nullopt, std::nullopt}, "/root-state/"},
      {{std::nullopt, std::nullopt, Root{Root::Kind::Root, id_of(1)}, std::nullopt}, "/root:" + x},
      {{std::nullopt, std::nullopt, Root{Root::Kind::DecRoot, id_of(1)}, std::nullopt}, "/dec-root:" + x},
      {{"rivo/x", std::nullopt, std::nullopt, id_of(2)}, "/" + d + "/rivo/x"},
      {{"/P", GlobalStateCategory::LocalCache, Root{Root::Kind::DecRoot, id_of(1)}, id_of(2)},
       "/local-cache/dec-root:" + x + "/" + d + "/P"},
      {{std::nullopt, GlobalStateCategory::LocalCache, std::nullopt, std::nullopt}, "/local-cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.format_string(), c.text);
    // Formatting the path directly must give the same text as format_string, which the formatter
    // calls.
    EXPECT_EQ(fmt::format("{}", c.p), c.text);
  }
}

TEST(NonObjectInfoTest, DecodeAndVerify) {
  const auto device = test::make_device(1);
  const auto raw = test::encode(device);
  const ObjectId id = device_id_of(device);

  NONObjectInfo good(id, raw);
  EXPECT_FALSE(good.is_empty());
  // verify_id is const and checks the bytes without storing a decoded object, so the object must
  // still be unset afterwards; only decode_and_verify fills it.
  ASSERT_TRUE(good.verify_id().ok());  // a temporary decode, nothing kept
  EXPECT_FALSE(good.object);
  ASSERT_TRUE(good.decode_and_verify().ok());
  ASSERT_TRUE(good.object);
  EXPECT_EQ(good.to_string(), "object_id: " + id.to_string() + ", len: " + std::to_string(raw.size()) +
                                  ", obj_type: " + std::to_string(good.object->obj_type()));
  const NONObjectInfo copy = good;
  // Compares the pointers and not the contents: a copy shares the decoded object instead of
  // decoding or cloning it.
  EXPECT_EQ(copy.object.get(), good.object.get());
  // Taking the object hands over the pointer and leaves this info without one; the copy made above
  // keeps its own reference.
  EXPECT_TRUE(good.take_object());
  EXPECT_FALSE(good.object);

  // Bytes past the object are ignored.
  auto longer = raw;
  // One extra byte after a complete object; the id is computed from the decoded object, so it
  // still matches.
  longer.push_back(0xee);
  EXPECT_TRUE(NONObjectInfo(id, longer).decode_and_verify().ok());

  ScopedCapture cap;
  // Valid bytes under an id that isn't theirs: decoding succeeds, so the failure must come from
  // the id comparison and name both ids, the claimed one first.
  NONObjectInfo other(id_of(7), raw);
  auto r = other.decode_and_verify();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), "unmatch object id: " + id_of(7).to_string() + ", calc=" + id.to_string());
  EXPECT_TRUE(other.object);  // kept after the mismatch
  EXPECT_TRUE(other.to_string().ends_with(", obj_type: " + std::to_string(other.object->obj_type())));
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNonDefTarget, "unmatch object id: "));

  NONObjectInfo empty(id, {});
  EXPECT_TRUE(empty.is_empty());
  auto e = empty.decode_and_verify();
  ASSERT_FALSE(e.ok());
  // Empty bytes must fail in the decoder, before any id is compared, and leave no object behind.
  EXPECT_NE(e.error().code(), HalvoErrorCode::Unmatch);
  EXPECT_FALSE(empty.object);
  EXPECT_TRUE(cap->contains(LogLevel::Error, kNonDefTarget, "decode object from object_raw error: obj=" + id.to_string()));

  // A partial info that carries only an id has nothing to contradict it, so verification succeeds.
  NONPartialObjectInfo nothing{id, std::nullopt, nullptr};
  EXPECT_TRUE(nothing.decode_and_verify().ok());
  // Present but empty bytes are not the same as absent ones: they are decoded, and that fails.
  NONPartialObjectInfo none_bytes{id, std::vector<uint8_t>{}, nullptr};
  EXPECT_FALSE(none_bytes.decode_and_verify().ok());
  NONPartialObjectInfo partial{id_of(7), raw, nullptr};
  EXPECT_EQ(partial.decode_and_verify().error().code(), HalvoErrorCode::Unmatch);
  // As with the full info, the decoded object stays in place after a mismatch.
  EXPECT_TRUE(partial.object);
}

}  // namespace
}  // namespace tolm_lib
