// The contents of the four storage-guarantee objects: their conversions to
// and from their messages, byte for byte where the bytes are fixed, their
// debug texts and the ids of their descs.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_rivo_client/contracts/challenge.h"
#include "tolm_rivo_client/contracts/contract.h"
#include "tolm_rivo_client/contracts/contract_state.h"
#include "tolm_rivo_client/proof/proof.h"

namespace tolm_rivo_client {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::rep;

// A witness with a raw codec of its own: a text with a 16-bit length.
struct TestWitness {
  std::string order_id;
  // The text goes out behind a two-byte length: "ab" is 00 02 61 62 and the empty text 00 00. That
  // is why a default witness shows up as 52 02 00 00 in the expected messages.
  HALVO_RAW_FIELDS(order_id);
  std::string debug_string() const { return "TestWitness { order_id: \"" + order_id + "\" }"; }
  friend bool operator==(const TestWitness&, const TestWitness&) = default;
};
using ContractDesc = RivoContractDesc<TestWitness>;

using test::id_of;
using test::chunk_of;
using test::hash_of;

// The buffer has exactly the measured size, so a measurement that is too large leaves a rest and
// one that is too small fails the encoding; either way the check below reports it.
template <class C>
Bytes encode(const C& c) {
  auto n = c.raw_measure(std::nullopt);
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  if (!n.ok()) return {};
  Bytes out(*n);
  auto rest = c.raw_encode(out, std::nullopt);
  EXPECT_TRUE(rest.ok() && rest->empty());
  return out;
}

// The input must be used up completely. On failure a default C comes back, so the comparison in
// the calling test fails as well instead of touching an absent result.
template <class C>
C decode(const Bytes& in) {
  auto d = C::raw_decode(in);
  EXPECT_TRUE(d.ok()) << d.error().to_string();
  if (!d.ok()) return C{};
  EXPECT_TRUE(d->second.empty());
  return std::move(d->first);
}

// A conversion failure as the bridge reports it: InvalidFormat, the fixed
// prefix, then the underlying error with its own code and text.
template <class C>
void expect_conversion_failure(const Bytes& in, std::string_view inner_code, std::string_view inner_text,
                               const char* name) {
  // A fatal assertion leaves just this helper, so the remaining cases of the calling test still
  // run. It also has to come first, because error() is read right after it.
  auto d = C::raw_decode(in);
  ASSERT_FALSE(d.ok()) << name;
  EXPECT_EQ(d.error().code(), HalvoErrorCode::InvalidFormat) << name;
  const std::string& msg = d.error().msg();
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // check.
  EXPECT_EQ(msg.rfind("convert protobuf message to type error! ", 0), 0U) << name << ": " << msg;
  EXPECT_NE(msg.find(inner_code), std::string::npos) << name << ": " << msg;
  EXPECT_NE(msg.find(inner_text), std::string::npos) << name << ": " << msg;
}

const std::string kId11 = "0A 20" + rep("11", 32);  // revev or contract, field 1 or 7 below
// 3A is the tag of field 7 with a length-delimited value (7 * 8 + 2 = 58), and 20 is the length
// 32.
const std::string kRevev = "3A 20" + rep("11", 32);

TEST(RivoFamily, EmptyBodyAndChunkLists) {
  EmptyBodyContent empty;
  EXPECT_EQ(*empty.raw_measure(std::nullopt), 0U);
  // The filler makes a stray write visible: an empty body must return the whole buffer as rest and
  // leave all three bytes at EE.
  Bytes buf(3, 0xEE);
  auto rest = empty.raw_encode(buf, std::nullopt);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 3U);
  EXPECT_EQ(buf, Bytes(3, 0xEE));
  auto d = EmptyBodyContent::raw_decode(buf);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->second.size(), 3U);

  // One short entry fails the whole list, even though the entry before it is valid.
  auto short_entry = chunk_ids_from_entries({Bytes(32, 1), Bytes(31, 2)});
  ASSERT_FALSE(short_entry.ok());
  EXPECT_EQ(short_entry.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(short_entry.error().msg(), "not enough buffer for decode ChunkId, except=32, got=31");
  Bytes long_entry(40, 3);
  // Index 32 is the first byte past an id. Giving it a different value shows that the result comes
  // from the first 32 bytes and that the tail is dropped.
  long_entry[32] = 9;
  auto ids = chunk_ids_from_entries({long_entry});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<ChunkId>{chunk_of(3)});
  EXPECT_EQ(chunk_entries({chunk_of(4), chunk_of(5)}), (protos::ByteList{Bytes(32, 4), Bytes(32, 5)}));
}

// Covers both alternatives of the data source and of the storage. The expected bytes are not in
// field order: the plain fields come first, here 1, 4, 7, 8, 9, 10, and the optional ones follow,
// here 3 and 6.
TEST(RivoContractDesc, EncodesToItsMessage) {
  ContractDesc mut;
  mut.data_source = RivoMutableDataSource{7};
  mut.storage = RivoBackupStorage{9};
  mut.revev = id_of(0x11);
  mut.start_at = 1;
  mut.end_at = 2;
  mut.witness.order_id = "ab";

  ContractDesc immut;
  immut.data_source = RivoImmutableDataSource{{chunk_of(0x55)}};
  immut.storage = RivoCacheStorage{"h", true};
  immut.revev = id_of(0x11);
  immut.witness_dec_id = id_of(0x22);
  immut.body_hash = hash_of(0x33);

  // The backup storage goes out empty whatever it holds; the witness is its
  // raw form (16-bit length, text).
  EXPECT_EQ(encode(mut), hex("08 01 20 01" + kRevev + "40 01 48 02 52 04 00 02 61 62 18 07 32 00"));
  // Immutable and Cache are the zero values of their type fields, so neither 08 nor 20 appears,
  // and the zero start and end times are left out too. Inside the cache member the flag (10 01)
  // precedes the optional text (0A 01 68).
  EXPECT_EQ(encode(immut), hex(kRevev + "52 02 00 00  12 22 0A 20" + rep("55", 32) + "2A 05 10 01 0A 01 68  5A 20" +
                               rep("22", 32) + "62 20" + rep("33", 32)));
  EXPECT_EQ(decode<ContractDesc>(encode(immut)), immut);
  // The 9 set above was never written, so the value has to go back to the default before a round
  // trip can compare equal.
  mut.storage = RivoBackupStorage{};
  EXPECT_EQ(decode<ContractDesc>(encode(mut)), mut);
}

TEST(RivoContractDesc, DecodeFollowsTheEnumsAndChecksIds) {
  // Mutable names the member: an immutable member reads as Mutable 0.
  auto d = decode<ContractDesc>(hex("08 01 12 00" + kRevev + "52 02 00 00"));
  // The input has type 1 and an empty field 2, which belongs to the immutable source. The type
  // decides, and the missing mutable member counts as 0. With no storage type given, the storage
  // reads as Cache.
  EXPECT_EQ(d.data_source, RivoDataSource(RivoMutableDataSource{0}));
  EXPECT_EQ(d.storage, RivoContractStorage(RivoCacheStorage{}));
  // An undefined data source type keeps the default, Immutable.
  d = decode<ContractDesc>(hex("08 07 18 05" + kRevev + "52 02 00 00"));
  // The 18 05 in the input is a mutable member with the value 5; type 7 does not select it, so the
  // 5 is lost.
  EXPECT_EQ(d.data_source, RivoDataSource(RivoImmutableDataSource{}));
  // Backup with a reserved number reads as 0 and goes out as 0.
  d = decode<ContractDesc>(hex("20 01 32 02 08 05" + kRevev + "52 02 00 00"));
  EXPECT_EQ(d.storage, RivoContractStorage(RivoBackupStorage{0}));
  // The defaulted data source is written out as well: 12 00 is an immutable member with no chunks.
  EXPECT_EQ(encode(d), hex("20 01" + kRevev + "52 02 00 00 12 00 32 00"));
  // A longer miner id keeps its first 32 bytes.
  d = decode<ContractDesc>(hex("3A 21" + rep("11", 32) + "FF 52 02 00 00"));
  EXPECT_EQ(d.revev, id_of(0x11));

  // Ids are read from the front of their bytes, so a short one is OutOfLimit and a long one
  // passes. The body hash wants exactly 32 bytes, which is why both 31 and 33 fail below, with
  // InvalidData.
  const std::string id_short = "not enough buffer for decode ObjectId, except=32, got=";
  expect_conversion_failure<ContractDesc>(hex("08 01 18 01"), "OutOfLimit", id_short + "0", "no_revev");
  expect_conversion_failure<ContractDesc>(hex("3A 1F" + rep("11", 31)), "OutOfLimit", id_short + "31", "revev_31");
  expect_conversion_failure<ContractDesc>(hex(kRevev + "52 02 00 00 5A 01 00"), "OutOfLimit", id_short + "1",
                                          "witness_dec_id_1");
  expect_conversion_failure<ContractDesc>(hex(kRevev + "52 02 00 00 62 1F" + rep("33", 31)), "InvalidData",
                                          "HashValue expected bytes of length 32 but it was 31", "body_hash_31");
  expect_conversion_failure<ContractDesc>(hex(kRevev + "52 02 00 00 62 21" + rep("33", 33)), "InvalidData",
                                          "HashValue expected bytes of length 32 but it was 33", "body_hash_33");
  expect_conversion_failure<ContractDesc>(hex("12 12 0A 10" + rep("55", 16) + kRevev), "OutOfLimit",
                                          "not enough buffer for decode ChunkId, except=32, got=16", "chunk_16");
  // The witness decoder's own failure: a text length past its bytes.
  auto w = ContractDesc::raw_decode(hex(kRevev + "52 01 00"));
  // The witness field holds the single byte 00, while its length prefix alone takes two. Just the
  // code is checked here, not the message text.
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), HalvoErrorCode::InvalidFormat);
  // A message that does not parse names the parse stage.
  auto p = ContractDesc::raw_decode(hex("0A 00"));
  // 0A announces field 1 as length-delimited, but that field is a number written with tag 08, so
  // parsing stops before any conversion begins.
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().msg().rfind("decode protobuf::Message from stream error! ", 0), 0U) << p.error().msg();
}

TEST(RivoContractDesc, DebugText) {
  ContractDesc d;
  d.data_source = RivoImmutableDataSource{{chunk_of(0x55)}};
  d.storage = RivoCacheStorage{"h", true};
  d.revev = id_of(0x11);
  d.start_at = 1;
  d.end_at = 2;
  d.witness.order_id = "o";
  d.body_hash = hash_of(0x33);
  // The chunk and the miner id are put in through their own text functions, so this test does not
  // pin their format. The hash is spelled out: 32 bytes of 0x33 give 64 digits.
  EXPECT_EQ(d.debug_string(), "RivoContractDesc { data_source: Immutable([" + chunk_of(0x55).debug_string() +
                                  "]), storage: Cache(RivoCacheStorage { pub_http: Some(\"h\"), pub_tolm: true }), "
                                  "revev: " + id_of(0x11).to_string() +
                                  ", start_at: 1, end_at: 2, witness_dec_id: None, witness: TestWitness { order_id: "
                                  "\"o\" }, body_hash: Some(HashValue: " + std::string(64, '3') + ") }");
}

// An absent list writes nothing, while an empty one writes its field with length 0 (0A 00).
// Reading has to keep the two apart, or a body would change when it is written again.
TEST(RivoContractBody, AbsentAndEmptyListsDiffer) {
  RivoContractBodyContent none;
  RivoContractBodyContent empty{std::vector<ChunkId>{}};
  RivoContractBodyContent two{std::vector<ChunkId>{chunk_of(1), chunk_of(2)}};
  EXPECT_EQ(encode(none), Bytes{});
  EXPECT_EQ(encode(empty), hex("0A 00"));
  EXPECT_EQ(encode(two), hex("0A 44 0A 20" + rep("01", 32) + "0A 20" + rep("02", 32)));
  EXPECT_EQ(decode<RivoContractBodyContent>(hex("0A 00")), empty);
  EXPECT_EQ(decode<RivoContractBodyContent>({}), none);
  // The list is three bytes long and holds one entry of a single byte, too short for a chunk id.
  expect_conversion_failure<RivoContractStateBodyContent>(hex("0A 03 0A 01 00"), "OutOfLimit",
                                                          "except=32, got=1", "body_chunk_1");
}


using State = RivoContractState;

// The contract is fixed to the id of 0x11 bytes, so each encoded desc built here starts with kId11
// and the cases need to spell out just what follows. The other fields keep their defaults.
RivoContractStateDesc state_desc(State::Value v) {
  RivoContractStateDesc d;
  d.contract = id_of(0x11);
  d.state.value = std::move(v);
  return d;
}

TEST(RivoContractStateDesc, EncodesEveryKind) {
  RivoDataSourceChangedState changed;
  changed.chunks = {chunk_of(0x55)};
  changed.storage = RivoCacheStorage{std::nullopt, true};
  changed.witness = Bytes{0x61};
  changed.prev_change = id_of(0x22);
  changed.stored_hash = hash_of(0x33);
  // Leaves everything but the storage unset, to show that a change without chunks or optional
  // values writes nothing for them.
  RivoDataSourceChangedState bare;
  bare.storage = RivoBackupStorage{4};

  auto with_hash = state_desc(State::Initial{});
  with_hash.body_hash = hash_of(0x44);
  // The nested lengths follow from the parts. For "changed", the member is 34 + 4 + 2 + 3 + 34 +
  // 34 = 111 bytes (6F), and with its two-byte header and the two bytes of the state type the
  // state is 115 (73). Initial has type 0, which is left out, so its state is the empty 12 00.
  const struct {
    const char* name;
    RivoContractStateDesc desc;
    std::string want;
  } cases[] = {
      {"initial", state_desc(State::Initial{}), kId11 + "12 00"},
      {"initial_body_hash", with_hash, kId11 + "12 00 1A 20" + rep("44", 32)},
      {"reserve", state_desc(ReserveState{{chunk_of(0x55)}}), kId11 + "12 26 08 01 12 22 0A 20" + rep("55", 32)},
      {"reserve_empty", state_desc(ReserveState{}), kId11 + "12 04 08 01 12 00"},
      {"changed",
       state_desc(changed),
       kId11 + "12 73 08 02 1A 6F 0A 20" + rep("55", 32) + "2A 02 10 01 20 00 3A 01 61 42 20" + rep("22", 32) +
           "4A 20" + rep("33", 32)},
      {"changed_backup_no_storage_fields", state_desc(bare), kId11 + "12 08 08 02 1A 04 32 00 20 01"},
      {"syncing", state_desc(State::DataSourceSyncing{}), kId11 + "12 02 08 03"},
      {"stored", state_desc(State::DataSourceStored{}), kId11 + "12 02 08 04"},
      {"executed", state_desc(State::ContractExecuted{}), kId11 + "12 02 08 05"},
      {"broken", state_desc(State::ContractBroken{}), kId11 + "12 02 08 06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.desc), hex(c.want)) << c.name;
    auto back = decode<RivoContractStateDesc>(hex(c.want));
    // The reserved number 4 is not written and reads back as 0, so this case cannot equal its desc
    // and is checked on the storage alone.
    if (std::string_view(c.name) == "changed_backup_no_storage_fields") {
      EXPECT_EQ(std::get<RivoDataSourceChangedState>(back.state.value).storage,
                std::optional<RivoContractStorage>(RivoBackupStorage{0}));
    } else {
      EXPECT_EQ(back, c.desc) << c.name;
    }
  }
}

TEST(RivoContractStateDesc, KindFollowsTheStateTypeAlone) {
  // The same bytes serve twice: under ContractBroken they are ignored, and under Reserve, further
  // down, they make the conversion fail. A member is thus converted only when the state type
  // selects it.
  const std::string reserve_member = "12 03 0A 01 00";  // a reserve list with a 1-byte entry
  // Each input disagrees with itself or lacks a part, and reencoded shows what is left after one
  // pass. In the changed state a storage member without its type (field 4) gives no storage at
  // all, and with type 1 a cache member still yields an empty Backup.
  const struct {
    const char* name;
    std::string in;
    RivoContractState want;
    std::string reencoded;
  } cases[] = {
      {"no_state", kId11, {State::Initial{}}, kId11 + "12 00"},
      {"reserve_with_changed_member", kId11 + "12 04 08 01 1A 00", {ReserveState{}}, kId11 + "12 04 08 01 12 00"},
      {"changed_without_member", kId11 + "12 02 08 02", {RivoDataSourceChangedState{}}, kId11 + "12 04 08 02 1A 00"},
      {"broken_with_reserve_member", kId11 + "12 07 08 06" + reserve_member, {State::ContractBroken{}},
       kId11 + "12 02 08 06"},
      {"changed_cache_member_without_type", kId11 + "12 08 08 02 1A 04 2A 02 10 01", {RivoDataSourceChangedState{}},
       kId11 + "12 04 08 02 1A 00"},
      {"changed_backup_type_cache_member", kId11 + "12 0A 08 02 1A 06 2A 02 10 01 20 01",
       {RivoDataSourceChangedState{{}, RivoBackupStorage{0}, std::nullopt, std::nullopt, std::nullopt}},
       kId11 + "12 08 08 02 1A 04 32 00 20 01"},
      {"changed_stub_dropped", kId11 + "12 07 08 02 1A 03 12 01 09", {RivoDataSourceChangedState{}},
       kId11 + "12 04 08 02 1A 00"},
  };
  for (const auto& c : cases) {
    auto d = decode<RivoContractStateDesc>(hex(c.in));
    EXPECT_EQ(d.state, c.want) << c.name;
    EXPECT_EQ(encode(d), hex(c.reencoded)) << c.name;
  }

  // The state message is present, but the contract id is missing and counts as zero bytes, hence
  // got=0.
  expect_conversion_failure<RivoContractStateDesc>(hex("12 02 08 03"), "OutOfLimit",
                                                   "not enough buffer for decode ObjectId, except=32, got=0",
                                                   "no_contract");
  expect_conversion_failure<RivoContractStateDesc>(hex(kId11 + "12 27 08 02 1A 23 4A 21" + rep("33", 33)),
                                                   "InvalidData", "HashValue expected bytes of length 32 but it was 33",
                                                   "stored_hash_33");
  // prev_change is checked for its exact length and reports InvalidData, unlike the contract id,
  // which reports OutOfLimit when it is short.
  expect_conversion_failure<RivoContractStateDesc>(hex(kId11 + "12 24 08 02 1A 20 42 1E" + rep("22", 30)),
                                                   "InvalidData", "ObjectId expected bytes of length 32 but it was 30",
                                                   "prev_change_30");
  expect_conversion_failure<RivoContractStateDesc>(hex(kId11 + "12 07 08 01" + reserve_member), "OutOfLimit",
                                                   "except=32, got=1", "reserve_chunk_1");
  expect_conversion_failure<RivoContractStateDesc>(hex(kId11 + "1A 01 00"), "InvalidData",
                                                   "but it was 1", "body_hash_1");
}

TEST(RivoContractStateDesc, DebugText) {
  RivoDataSourceChangedState changed;
  changed.storage = RivoBackupStorage{};
  changed.witness = Bytes{1, 2};
  // Kinds without data print as their bare name; those with data wrap the text of their struct in
  // parentheses.
  EXPECT_EQ(State{State::Initial{}}.debug_string(), "Initial");
  EXPECT_EQ(State{State::ContractBroken{}}.debug_string(), "ContractBroken");
  EXPECT_EQ(State{ReserveState{}}.debug_string(), "Reserve(ReserveState { chunks: [] })");
  EXPECT_EQ(State{changed}.debug_string(),
            "DataSourceChanged(RivoDataSourceChangedState { chunks: [], storage: Some(Backup(RivoBackupStorage { "
            "_reserved: 0 })), witness: Some([1, 2]), prev_change: None, stored_hash: None })");
}

TEST(RivoChallengeDesc, EncodesAndReads) {
  RivoChallengeDesc d;
  d.contract = id_of(0x11);
  d.contract_state = id_of(0x22);
  // The samples cover the edges: a zero offset that is left out, a sample of zeros that shrinks to
  // 1A 00, and the largest 16-bit values beside an offset beyond 32 bits. The third takes 4 + 7 +
  // 4 = 15 bytes (0F); 1 << 40 needs five groups of seven bits and then 20, since 35 + 5 = 40.
  d.samples = {{1, 0, 16}, {0, 0, 0}, {65535, 1ULL << 40, 65535}};
  d.state_ref = 1;
  const std::string ids = kId11 + "12 20" + rep("22", 32);
  const Bytes want = hex(ids + "1A 04 08 01 18 10  1A 00  1A 0F 08 FF FF 03 10 80 80 80 80 80 20 18 FF FF 03  20 01");
  EXPECT_EQ(encode(d), want);
  EXPECT_EQ(decode<RivoChallengeDesc>(want), d);

  // Anything but 1 reads as 2, and 2 is what goes out again.
  const struct {
    const char* tail;
    uint32_t state_ref;
  } refs[] = {{"", 2}, {"20 00", 2}, {"20 01", 1}, {"20 02", 2}, {"20 03", 2}, {"20 81 80 80 80 10", 1}};
  // The last tail encodes 2^32 + 1. Its low 32 bits are 1, so it reads as 1 although the number on
  // the wire is larger.
  for (const auto& r : refs) {
    auto c = decode<RivoChallengeDesc>(hex(ids + r.tail));
    EXPECT_EQ(c.state_ref, r.state_ref) << r.tail;
    EXPECT_EQ(encode(c), hex(ids + (r.state_ref == 1 ? "20 01" : "20 02"))) << r.tail;
  }

  // The content keeps the low 16 bits of chunk_index and sample_len.
  auto wide = decode<RivoChallengeDesc>(hex(ids + "1A 08 08 F0 A2 04 18 80 80 04"));
  ASSERT_EQ(wide.samples.size(), 1U);
  // F0 A2 04 is 70000, which leaves 4464 after subtracting 65536; 80 80 04 is exactly 65536, so
  // sample_len becomes 0.
  EXPECT_EQ(wide.samples[0].chunk_index, 4464U);
  EXPECT_EQ(wide.samples[0].sample_len, 0U);

  // A longer id keeps its first 32 bytes; a shorter one fails.
  auto longer = decode<RivoChallengeDesc>(hex("0A 21" + rep("11", 32) + "AA 12 20" + rep("22", 32)));
  EXPECT_EQ(longer.contract, id_of(0x11));
  expect_conversion_failure<RivoChallengeDesc>(hex("0A 1F" + rep("11", 31) + "12 20" + rep("22", 32)), "OutOfLimit",
                                               "not enough buffer for decode ObjectId, except=32, got=31",
                                               "contract_31");
  expect_conversion_failure<RivoChallengeDesc>(hex(kId11), "OutOfLimit",
                                               "not enough buffer for decode ObjectId, except=32, got=0",
                                               "no_contract_state");
  EXPECT_EQ(samples_text({{1, 0, 16}, {2, 3, 4}}),
            "[RivoChallengeSample { chunk_index: 1, offset_in_chunk: 0, sample_len: 16 }, "
            "RivoChallengeSample { chunk_index: 2, offset_in_chunk: 3, sample_len: 4 }]");
}

TEST(RivoProofDesc, EncodesAndReads) {
  RivoProofDesc d{id_of(0x11), hash_of(0x33)};
  const Bytes want = hex(kId11 + "12 20" + rep("33", 32));
  EXPECT_EQ(encode(d), want);
  // Two fields, each with a tag, a length byte and 32 bytes of content: 2 * 34 = 68.
  EXPECT_EQ(want.size(), 68U);
  EXPECT_EQ(decode<RivoProofDesc>(want), d);
  // Both fields carry 33 bytes here and still give the same desc, as each is read from its first
  // 32.
  EXPECT_EQ(decode<RivoProofDesc>(hex("0A 21" + rep("11", 32) + "AA 12 21" + rep("33", 32) + "BB")), d);
  expect_conversion_failure<RivoProofDesc>(hex("12 20" + rep("33", 32)), "OutOfLimit",
                                           "not enough buffer for decode ObjectId, except=32, got=0", "no_challenge");
  // This hash is read like an id, so too few bytes are OutOfLimit, not the InvalidData that the
  // exact-length hashes of the contract and state descs report.
  expect_conversion_failure<RivoProofDesc>(hex(kId11 + "12 1F" + rep("33", 31)), "OutOfLimit",
                                           "not enough buffer for decode HashValue, except=32, got=31", "proof_31");
}

// The ids against descs written out by hand: the 4-byte context (type, then
// the flags of the present fields), no key-type byte, version 0, format 1,
// the content size and the message; SHA-256 of that with bytes 0 to 4 set to
// the family's type byte and no area.
ObjectId expected_id(const Bytes& hash_form, uint8_t type_byte) {
  ObjectId::Bytes b = tolm_base::hash_data(hash_form).as_array();
  // The hash bytes at the front are overwritten, not shifted, so the id keeps bytes 5 to 31 of the
  // digest.
  b[0] = type_byte;
  b[1] = b[2] = b[3] = b[4] = 0;
  return ObjectId(b);
}

TEST(RivoFamily, DescIdsFromHandEncodedDescs) {
  RivoChallengeDesc challenge;
  challenge.contract = id_of(0x11);
  challenge.contract_state = id_of(0x22);
  challenge.samples = {{1, 0, 16}};
  // 34 + 34 + 6 + 2 = 76 bytes, the 00 4C of the forms below. The test never sets state_ref, and
  // the closing 20 02 is what its default writes.
  const std::string challenge_msg = kId11 + "12 20" + rep("22", 32) + "1A 04 08 01 18 10 20 02";  // 76 bytes

  tolm_base::NamedObjectDesc<RivoChallengeDesc> plain(challenge);
  // The variants are copies that differ from plain in their optional fields alone, so any
  // difference in the form or the id comes from those fields.
  auto owned = plain;
  owned.owner = id_of(0x33);
  auto timed = plain;
  timed.create_time = 0x0102030405060708ULL;
  timed.expired_time = 0x1112131415161718ULL;

  // Bytes 2 and 3 hold the flags: 08 for the owner, and 06 = 02 + 04 for the two times. The values
  // follow directly after them, ahead of the version, with the times high byte first.
  const Bytes plain_form = hex("80 0B 00 00  00 01 00 4C" + challenge_msg);
  const Bytes owned_form = hex("80 0B 08 00" + rep("33", 32) + "00 01 00 4C" + challenge_msg);
  const Bytes timed_form =
      hex("80 0B 06 00  01 02 03 04 05 06 07 08  11 12 13 14 15 16 17 18  00 01 00 4C" + challenge_msg);
  EXPECT_EQ(*plain.raw_hash_encode(), plain_form);
  EXPECT_EQ(*owned.raw_hash_encode(), owned_form);
  EXPECT_EQ(*timed.raw_hash_encode(), timed_form);
  EXPECT_EQ(*plain.calculate_id(), expected_id(plain_form, 0xC0));
  // An owner turns the type byte from C0 into C4; the times leave it alone, though they do change
  // the hash.
  EXPECT_EQ(*owned.calculate_id(), expected_id(owned_form, 0xC4));
  EXPECT_EQ(*timed.calculate_id(), expected_id(timed_form, 0xC0));

  tolm_base::NamedObjectDesc<RivoContractStateDesc> state(state_desc(State::Initial{}));
  // The size 24 is 36 bytes: 34 for the contract id and two for the empty state.
  const Bytes state_form = hex("80 02 00 00  00 01 00 24" + kId11 + "12 00");
  EXPECT_EQ(*state.raw_hash_encode(), state_form);
  EXPECT_EQ(*state.calculate_id(), expected_id(state_form, 0xC0));

  tolm_base::NamedObjectDesc<RivoProofDesc> proof(RivoProofDesc{id_of(0x11), hash_of(0x44)});
  proof.owner = id_of(0x55);
  const Bytes proof_form = hex("80 0C 08 00" + rep("55", 32) + "00 01 00 44" + kId11 + "12 20" + rep("44", 32));
  EXPECT_EQ(*proof.calculate_id(), expected_id(proof_form, 0xC4));

  tolm_base::NamedObjectDesc<ContractDesc> contract;
  contract.desc_content.revev = id_of(0x11);
  // Immutable, no chunks, cache: revev, the empty witness text, 12 00, 2A 00.
  const Bytes contract_form = hex("80 01 00 00  00 01 00 2A" + kRevev + "52 02 00 00 12 00 2A 00");
  // The size 2A is 42 bytes: 34 for revev, 4 for the witness, and 2 each for the empty data source
  // and cache members.
  EXPECT_EQ(*contract.raw_hash_encode(), contract_form);
  EXPECT_EQ(*contract.calculate_id(), expected_id(contract_form, 0xC0));
}

}  // namespace
}  // namespace tolm_rivo_client
