// The four objects as whole named objects, against layouts written out by
// hand: type codes, flags, refused fields, skipped blocks, canonical
// re-encoding, ids and texts.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_rivo_client/contracts/objects.h"
#include "tolm_rivo_client/proof/proof_object.h"

namespace tolm_rivo_client {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::rep;

using test::id_of;
using test::chunk_of;

// A witness type that is nothing but its bytes. It has no length prefix, so raw_decode takes the
// entire buffer and leaves an empty rest; the enclosing field must supply the bounds.
struct OpaqueWitness {
  std::vector<uint8_t> bytes;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return bytes.size(); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    // Copies without checking the room, so the caller must pass at least the size raw_measure
    // reports.
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return buf.subspan(bytes.size());
  }
  static HalvoResult<raw::Decoded<OpaqueWitness>> raw_decode(raw::ConstBytes buf) {
    return raw::Decoded<OpaqueWitness>{OpaqueWitness{{buf.begin(), buf.end()}}, buf.subspan(buf.size())};
  }
  std::string debug_string() const { return "OpaqueWitness"; }
  friend bool operator==(const OpaqueWitness&, const OpaqueWitness&) = default;
};
using Contract = RivoContractObject<OpaqueWitness>;

// gtest's fatal ASSERT macros need a function returning void, so a failed decode is recorded with
// EXPECT and a default object is returned. rest_len is the number of input bytes that must be left
// unread.
template <class O>
O object_decode(const Bytes& in, size_t rest_len = 0) {
  auto d = O::raw_decode(in);
  EXPECT_TRUE(d.ok()) << d.error().to_string();
  if (!d.ok()) return O{};
  EXPECT_EQ(d->second.size(), rest_len);
  return std::move(d->first);
}

template <class O>
Bytes object_encode(const O& o) {
  auto v = o.to_vec();
  EXPECT_TRUE(v.ok()) << v.error().to_string();
  return v.ok() ? *v : Bytes{};
}

// Compares the code exactly but the message by substring. The ASSERT leaves just this helper, so a
// table loop goes on to its next case.
template <class O>
void expect_failure(const Bytes& in, HalvoErrorCode code, std::string_view text, const char* name) {
  auto d = O::raw_decode(in);
  ASSERT_FALSE(d.ok()) << name;
  EXPECT_EQ(d.error().code(), code) << name << ": " << d.error().to_string();
  EXPECT_NE(d.error().msg().find(text), std::string::npos) << name << ": " << d.error().msg();
}

// Challenge desc {contract 11.., state 22.., one sample {1, 0, 16}, state_ref 2}: 76 bytes.
const std::string kChallengeMsg = "0A 20" + rep("11", 32) + "12 20" + rep("22", 32) + "1A 04 08 01 18 10 20 02";
// Ahead of the message stand a version byte, a format byte and a two-byte big-endian length, 00 4C
// = 76. The sample {1, 0, 16} is the four bytes 08 01 18 10: its zero offset is not written.
const std::string kChallengeDesc = "00 01 00 4C" + kChallengeMsg;
const std::string kE = "00 00 00 00 00 00 03 E8";   // expired_time 1000
const std::string kT = "00 00 00 00 00 00 00 07";   // a time 7

// Each input opens with the type code, 80 0B = 32779, and 16 flag bits. In these cases 0x0400
// announces an expiry, 0x0800 an owner, 0x0002 a body, 0x0010 a nonce and 0x8000 an extension
// block with its own two-byte length.
TEST(RivoChallengeObject, DecodesAndReencodesCanonically) {
  const struct {
    const char* name;
    std::string in;
    std::string canonical;  // empty: the input itself
    size_t rest;
  } cases[] = {
      {"bare", "80 0B 00 00" + kChallengeDesc, "", 0},
      {"expiry_and_body", "80 0B 04 02" + kE + kChallengeDesc + "00" + kT + "00 00 00", "", 0},
      {"owner_and_nonce", "80 0B 08 10" + rep("33", 32) + kChallengeDesc + rep("44", 16), "", 0},
      {"flag_0001_dropped", "80 0B 00 01" + kChallengeDesc, "80 0B 00 00" + kChallengeDesc, 0},
      {"ext_block_skipped", "80 0B 80 00 00 03 AA BB CC" + kChallengeDesc, "80 0B 00 00" + kChallengeDesc, 0},
      {"desc_version_7_format_0", "80 0B 00 00 07 00 00 4C" + kChallengeMsg, "80 0B 00 00" + kChallengeDesc, 0},
      {"body_content_skipped", "80 0B 00 02" + kChallengeDesc + "00" + kT + "00 00 03 AA BB CC",
       "80 0B 00 02" + kChallengeDesc + "00" + kT + "00 00 00", 0},
      {"trailing_bytes_are_the_rest", "80 0B 00 00" + kChallengeDesc + "EE EE", "80 0B 00 00" + kChallengeDesc, 2},
  };
  // Re-encoding must drop what the decoder merely tolerates. For example, the extension block 00
  // 03 AA BB CC disappears together with its flag, and desc version 7 with format 0 comes back as
  // 00 01.
  for (const auto& c : cases) {
    auto o = object_decode<RivoChallengeObject>(hex(c.in), c.rest);
    EXPECT_EQ(object_encode(o), hex(c.canonical.empty() ? c.in : c.canonical)) << c.name;
  }
  // Repeats one case to check values and not just bytes: 03 E8 is the expiry 1000, and the 7 after
  // the body's flag byte is its update_time.
  auto o = object_decode<RivoChallengeObject>(hex("80 0B 04 02" + kE + kChallengeDesc + "00" + kT + "00 00 00"));
  EXPECT_EQ(o.contract(), id_of(0x11));
  EXPECT_EQ(o.contract_state(), id_of(0x22));
  EXPECT_EQ(o.samples(), (std::vector<RivoChallengeSample>{{1, 0, 16}}));
  EXPECT_EQ(o.state_ref(), 2U);
  EXPECT_EQ(*o.expire_at(), 1000U);
  ASSERT_TRUE(o.body.has_value());
  EXPECT_EQ(o.body->update_time, 7U);
}

// The header cases fix the order of refusal. Flags 30 00 set area and author and the area is
// reported; 60 00 set author and public key and the author is reported. The type code is compared
// too: 80 0C is 32780, not 32779.
TEST(RivoChallengeObject, DecodeFailures) {
  // The content cases break one layer at a time. Length 00 4D promises 77 bytes where 76 follow;
  // 0F is a tag with wire type 7, which protobuf does not have; and 0A 1F is a well-formed field
  // whose 31 bytes are too few for an id, so it fails in conversion instead of parsing.
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    const char* text;
  } cases[] = {
      {"proof_bytes", "80 0C 00 00" + kChallengeDesc, HalvoErrorCode::Unmatch,
       "obj_type_code not match! required=32779, got=32780"},
      {"short_context", "80 0B 00", HalvoErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"area", "80 0B 10 00" + kChallengeDesc, HalvoErrorCode::InvalidData, "area field not support for object type=32779"},
      {"area_and_author", "80 0B 30 00" + kChallengeDesc, HalvoErrorCode::InvalidData, "area field not support"},
      {"author_and_key", "80 0B 60 00" + kChallengeDesc, HalvoErrorCode::InvalidData,
       "author field not support for object type=32779"},
      {"public_key", "80 0B 40 00" + kChallengeDesc, HalvoErrorCode::InvalidData,
       "public key field not support for object type=32779"},
      {"ext_past_the_input", "80 0B 80 00 00 03 AA BB", HalvoErrorCode::OutOfLimit, ""},
      {"content_past_the_input", "80 0B 00 00 00 01 00 4D" + kChallengeMsg, HalvoErrorCode::OutOfLimit,
       "invalid desc content buffer size: expect=77, buf=76"},
      {"content_not_a_message", "80 0B 00 00 00 01 00 01 0F", HalvoErrorCode::InvalidFormat,
       "decode protobuf::Message from stream error! "},
      {"contract_id_31_bytes", "80 0B 00 00 00 01 00 21 0A 1F" + rep("11", 31), HalvoErrorCode::InvalidFormat,
       "convert protobuf message to type error! "},
      {"body_content_past_the_input", "80 0B 00 02" + kChallengeDesc + "00" + kT + "00 00 05 AA", 
       HalvoErrorCode::OutOfLimit, "invalid body content buffer size: expect=5, buf=1"},
      {"user_data_past_the_input", "80 0B 00 02" + kChallengeDesc + "02" + kT + "00 00 00  00 00 00 00 00 00 00 09 AA",
       HalvoErrorCode::InvalidData, "user_data len overflow"},
      {"user_data_len_cut", "80 0B 00 02" + kChallengeDesc + "02" + kT + "00 00 00  00 00",
       HalvoErrorCode::InvalidData, "user_data len error:"},
  };
  // In the body cases, flag byte 02 announces user data behind an eight-byte length. One case
  // claims 9 bytes with a single one left, the other ends after two bytes of the length itself.
  for (const auto& c : cases) expect_failure<RivoChallengeObject>(hex(c.in), c.code, c.text, c.name);
}

TEST(RivoChallengeObject, DescContentLimit) {
  // 68 id bytes, state_ref 2, a 5-byte sample and 32730 empty ones: 65535.
  RivoChallengeObject o;
  o.desc.desc_content.contract = id_of(0x11);
  o.desc.desc_content.contract_state = id_of(0x22);
  o.desc.desc_content.samples.assign(32730, RivoChallengeSample{});
  // Offset 128 needs a two-byte varint, so this sample takes 5 bytes: tag, length, field tag and
  // two for the value. The other parts add up to an even number, so an odd-sized one is needed to
  // land exactly on 65535.
  o.desc.desc_content.samples.push_back({0, 128, 0});
  auto fits = o.to_vec();
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  // Four bytes of type code and flags, then four of version, format and length, precede the
  // content.
  EXPECT_EQ(fits->size(), 4 + 4 + 65535U);
  // An empty sample costs two bytes, tag and zero length, which takes the content from 65535 to
  // 65537.
  o.desc.desc_content.samples.push_back({});
  auto over = o.to_vec();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(over.error().msg(), "desc content encode length extend max limit! len=65537, max=65535");
  // The id is computed from the encoded desc, so a desc that cannot be encoded has no id either.
  EXPECT_FALSE(o.id().ok());
}

TEST(RivoChallengeObject, TextAndExpiry) {
  // Flags 06 00 announce both times, with create_time first, so 7 and 1000 would swap in the text
  // if the order were mixed up.
  auto o = object_decode<RivoChallengeObject>(hex("80 0B 06 00" + kT + kE + kChallengeDesc));
  EXPECT_EQ(o.to_string(), "RivoChallengeObject{id=" + o.id()->to_string() + ", contract=" + id_of(0x11).to_string() +
                               ", state=" + id_of(0x22).to_string() +
                               ", create_at=7, expire_at=1000, samples=[RivoChallengeSample { chunk_index: 1, "
                               "offset_in_chunk: 0, sample_len: 16 }]}");
  auto bare = object_decode<RivoChallengeObject>(hex("80 0B 00 00" + kChallengeDesc));
  EXPECT_NE(bare.to_string().find(", create_at=0, expire_at=0, "), std::string::npos) << bare.to_string();
  auto no_expiry = bare.expire_at();
  ASSERT_FALSE(no_expiry.ok());
  EXPECT_EQ(no_expiry.error().code(), HalvoErrorCode::InvalidData);

  // A challenge received without state_ref is stored with state_ref 2, and
  // its id is that of the desc as stored.
  const std::string no_ref_msg = "0A 20" + rep("11", 32) + "12 20" + rep("22", 32);
  // The content arrives with 0x44 = 68 bytes, the two ids alone, and is stored with 0x46 = 70,
  // because 20 02 is added.
  auto received = object_decode<RivoChallengeObject>(hex("80 0B 00 00 00 01 00 44" + no_ref_msg));
  const Bytes stored = object_encode(received);
  EXPECT_EQ(stored, hex("80 0B 00 00 00 01 00 46" + no_ref_msg + "20 02"));
  // Hashing the whole stored form works here because the object has no body or nonce. The first
  // five bytes of the hash are then overwritten, with 0xC0 and four zeros.
  ObjectId::Bytes want = tolm_base::hash_data(stored).as_array();
  want[0] = 0xC0;
  want[1] = want[2] = want[3] = want[4] = 0;
  EXPECT_EQ(*received.id(), ObjectId(want));
}

// Contract desc: revev 11.., witness "ab", immutable without chunks, cache.
const std::string kContractMsg = "3A 20" + rep("11", 32) + "52 02 61 62 12 00 2A 00";  // 42 bytes

// The message puts fields 7 and 10 ahead of 2 and 5, so the expected bytes follow the encoder's
// own order and not ascending field numbers.
TEST(RivoContractObject, LayoutIdAndText) {
  Contract c;
  c.desc.desc_content.revev = id_of(0x11);
  c.desc.desc_content.witness.bytes = {0x61, 0x62};
  c.desc.owner = id_of(0x33);
  c.body.emplace();
  c.body->update_time = 7;
  // Set but empty on purpose: the body content then has length 2 and holds 0A 00, while an unset
  // list would give length 0.
  c.body->content.extra_chunks = std::vector<ChunkId>{};
  const Bytes want = hex("80 01 08 02" + rep("33", 32) + "00 01 00 2A" + kContractMsg + "00" + kT + "00 00 02 0A 00");
  EXPECT_EQ(object_encode(c), want);
  EXPECT_EQ(object_decode<Contract>(want), c);

  // The id hashes the context and desc alone, flags cut to the desc's.
  const Bytes hash_form = hex("80 01 08 00" + rep("33", 32) + "00 01 00 2A" + kContractMsg);
  ObjectId::Bytes id = tolm_base::hash_data(hash_form).as_array();
  // This contract has an owner and its id starts with 0xC4; the ownerless objects in these tests
  // start with 0xC0.
  id[0] = 0xC4;
  id[1] = id[2] = id[3] = id[4] = 0;
  EXPECT_EQ(*c.id(), ObjectId(id));
  Contract other_body = c;
  other_body.body->update_time = 8;
  other_body.nonce = 5;
  EXPECT_EQ(*other_body.id(), *c.id());

  EXPECT_EQ(c.to_string(), "RivoContractObject{id=" + ObjectId(id).to_string() + ", desc=" +
                               c.desc.desc_content.debug_string() + "}");
  expect_failure<Contract>(hex("80 02 00 00 00 01 00 24 0A 20" + rep("11", 32) + "12 00"), HalvoErrorCode::Unmatch,
                           "obj_type_code not match! required=32769, got=32770", "state_as_contract");
  // Area, author and public key are tried one flag at a time. The owner flag, 08 00, is accepted
  // for contracts, as the layout above shows.
  for (const char* flags : {"10 00", "20 00", "40 00"}) {
    expect_failure<Contract>(hex(std::string("80 01 ") + flags + "00 01 00 2A" + kContractMsg),
                             HalvoErrorCode::InvalidData, "field not support for object type=32769", flags);
  }
}

// Separates three situations: a body with a list, a body whose list is unset (nullopt), and no
// body at all. With with_body false, body_list is ignored.
RivoContractStateObject state_object(RivoContractState::Value v, std::optional<std::vector<ChunkId>> body_list,
                                     bool with_body = true) {
  RivoContractStateObject o;
  o.desc.desc_content.contract = id_of(0x11);
  o.desc.desc_content.state.value = std::move(v);
  if (with_body) {
    o.body.emplace();
    o.body->content.extra_chunks = std::move(body_list);
  }
  return o;
}

TEST(RivoContractStateObject, LayoutAndRefusedOwner) {
  auto o = state_object(RivoContractState::Initial{}, std::nullopt, false);
  // The content length 0x24 = 36 is 34 bytes for the contract id plus 12 00, the empty message of
  // the Initial state.
  const Bytes want = hex("80 02 00 00 00 01 00 24 0A 20" + rep("11", 32) + "12 00");
  EXPECT_EQ(object_encode(o), want);
  EXPECT_EQ(object_decode<RivoContractStateObject>(want), o);
  const auto id = *o.id();
  EXPECT_EQ(Bytes(id.as_slice().begin(), id.as_slice().begin() + 5), hex("C0 00 00 00 00"));
  // Flag 08 00 with 32 owner bytes is valid for a contract but refused for a state.
  expect_failure<RivoContractStateObject>(hex("80 02 08 00" + rep("33", 32) + "00 01 00 24 0A 20" + rep("11", 32) +
                                              "12 00"),
                                          HalvoErrorCode::InvalidData, "owner field not support for object type=32770",
                                          "owner");
}

TEST(RivoContractStateObject, ChunkListCompletedFromTheBody) {
  const std::vector<ChunkId> three{chunk_of(1), chunk_of(2), chunk_of(3)};
  RivoDataSourceChangedState changed;
  changed.storage = RivoBackupStorage{};
  changed.witness = Bytes{9};
  const struct {
    const char* name;
    RivoContractStateObject object;
    std::vector<ChunkId> want;
  } cases[] = {
      {"reserve_from_body", state_object(ReserveState{}, three), three},
      {"reserve_body_without_list", state_object(ReserveState{}, std::nullopt), {}},
      {"reserve_without_body", state_object(ReserveState{}, std::nullopt, false), {}},
      {"reserve_desc_list_wins", state_object(ReserveState{{chunk_of(9)}}, three), {chunk_of(9)}},
      {"changed_from_body", state_object(changed, three), three},
  };
  for (const auto& c : cases) {
    const RivoContractState s = c.object.state();
    // A Reserve or DataSourceChanged state has a list even when nothing fills it, so null would be
    // wrong in the cases that expect an empty one too.
    ASSERT_NE(s.chunks(), nullptr) << c.name;
    EXPECT_EQ(*s.chunks(), c.want) << c.name;
  }
  // The other fields of a changed state come from the desc.
  const RivoContractState changed_state = cases[4].object.state();
  // This refers into changed_state, which must therefore be a named local; a temporary from
  // state() would leave it dangling. Index 4 is the changed_from_body row and has to follow any
  // reordering of the table.
  const auto& got = std::get<RivoDataSourceChangedState>(changed_state.value);
  EXPECT_EQ(got.witness, changed.witness);
  EXPECT_EQ(got.storage, changed.storage);
  // Kinds without a list are returned as they are.
  EXPECT_EQ(state_object(RivoContractState::ContractBroken{}, three).state().value,
            RivoContractState::Value(RivoContractState::ContractBroken{}));
}

TEST(RivoContractStateObject, ListOfStates) {
  std::vector<RivoContractStateObject> none;
  // An empty list is only its count, one zero byte, so one byte is enough and an empty buffer is
  // not.
  Bytes one(1, 0xEE);
  auto rest = raw::encode(none, one);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(one, hex("00"));
  auto empty_buf = raw::encode(none, raw::MutBytes{});
  ASSERT_FALSE(empty_buf.ok());
  EXPECT_EQ(empty_buf.error().msg(), "not enough buffer for vec");

  std::vector<RivoContractStateObject> three(3, state_object(RivoContractState::Initial{}, std::nullopt, false));
  const Bytes each = hex("80 02 00 00 00 01 00 24 0A 20" + rep("11", 32) + "12 00");
  // Each state takes 44 bytes. After the count and two states, 10 bytes remain, too few for the
  // third.
  Bytes buf(1 + 2 * each.size() + 10);
  auto short_buf = raw::encode(three, buf);
  ASSERT_FALSE(short_buf.ok());
  EXPECT_EQ(short_buf.error().msg(), "[raw_encode] not enough buffer for NamedObjectBase, obj_type:32770, obj_type_code:Custom");
  // A failed list encode does not undo its work: the count 03 and the first two states stay in the
  // buffer, so its contents mean nothing unless the call succeeds.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1 + 2 * static_cast<long>(each.size())), cat({hex("03"), each, each}));
  auto list = raw::to_vec(three);
  ASSERT_TRUE(list.ok());
  auto back = raw::decode<std::vector<RivoContractStateObject>>(*list);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->first, three);
}

}  // namespace
}  // namespace tolm_rivo_client
