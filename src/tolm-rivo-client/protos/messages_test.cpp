// The storage-guarantee messages against byte vectors written out by hand.
#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_rivo_client/protos/challenge.h"
#include "tolm_rivo_client/protos/contracts.h"

namespace tolm_rivo_client::protos {
namespace {

using test::hex;
using test::rep;

// Records a failure but returns a default message, so the calling test carries on and the result
// need not be checked for an error.
template <class M>
M parsed(const Bytes& in) {
  auto m = M::parse(in);
  EXPECT_TRUE(m.ok()) << m.error().to_string();
  return m.ok() ? std::move(*m) : M{};
}

TEST(RivoMessages, EncodeInEmissionOrder) {
  // Both fields are set, one of them to an empty string, to show that field 2 precedes field 1 and
  // that the empty string is kept.
  CacheStorage cache_empty_http;
  cache_empty_http.pub_http = "";
  cache_empty_http.pub_tolm = true;

  // The zero source and the default backup storage must still appear, as 18 00 and 32 00, since
  // each is a selected oneof member.
  ContractDesc mutable_backup;
  mutable_backup.data_source_type = ContractDesc::DataSourceType::Mutable;
  mutable_backup.data_source.emplace<uint64_t>(0);
  mutable_backup.storage_type = StorageType::Backup;
  mutable_backup.storage.emplace<BackupStorage>();

  // Both type fields stay at their defaults and vanish from the output, leaving only the two empty
  // members, 12 00 and 2A 00.
  ContractDesc immutable_cache;
  immutable_cache.data_source.emplace<ImmutableDataSource>();
  immutable_cache.storage.emplace<CacheStorage>();

  ContractState syncing;
  syncing.state_type = ContractState::ContractStateType::DataSourceSyncing;

  // Cache has the number 0, but storage_type is optional here, so 20 00 is expected after the
  // storage.
  DataSourceChangedState changed;
  changed.storage.emplace<CacheStorage>().pub_tolm = true;
  changed.storage_type = StorageType::Cache;

  ContractStateDesc state_desc;
  state_desc.contract = Bytes(32, 0x11);
  // Creates a present, default state, which must be encoded as 12 00 and not dropped.
  state_desc.state.emplace();

  ContractDesc full;
  // Setting the default explicitly changes nothing: the expected bytes begin with field 7, not
  // field 1.
  full.data_source_type = ContractDesc::DataSourceType::Immutable;
  full.data_source.emplace<ImmutableDataSource>().chunks = {Bytes{0xAA}, Bytes{}};
  full.storage.emplace<CacheStorage>().pub_http = "h";
  full.revev = Bytes{0x01};
  // 300 needs two varint bytes: its low seven bits with the continuation bit give AC, and the
  // remaining 2 gives 02.
  full.start_at = 300;
  full.end_at = 1;
  full.witness = Bytes{0x02, 0x03};
  full.witness_dec_id = Bytes{};
  full.body_hash = Bytes{0x04};

  DataSourceChangedState changed_full;
  changed_full.chunks = {Bytes{0x05}};
  changed_full.storage.emplace<BackupStorage>();
  changed_full.data_source_stub = Bytes{};
  changed_full.storage_type = StorageType::Backup;
  changed_full.witness = Bytes{0x06};
  changed_full.prev_change = Bytes{0x07};
  changed_full.stored_hash = Bytes{0x08};

  ChallengeDesc challenge;
  challenge.contract = Bytes(32, 0x11);
  challenge.contract_state = Bytes(32, 0x22);
  challenge.state_ref = 2;

  // The first sample takes four bytes and the second, all defaults, is kept as 1A 00. A state_ref
  // of 0 is still written, while the empty contract and contract_state are left out.
  ChallengeDesc sampled;
  sampled.samples = {ChallengeSample{}, ChallengeSample{}};
  sampled.samples[0].chunk_index = 1;
  sampled.samples[0].sample_len = 16;
  sampled.state_ref = 0;

  ProofDesc proof;
  proof.challenge = Bytes(32, 0x33);
  proof.proof = Bytes(32, 0x44);

  // Spaces in the hex text separate fields for the reader. The order of the fields within each
  // string is part of what is tested.
  const struct {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"cache_storage_2_before_1", cache_empty_http.write_to_bytes(), hex("10 01 0A 00")},
      {"contract_mutable_backup", mutable_backup.write_to_bytes(), hex("08 01 20 01 18 00 32 00")},
      {"contract_immutable_cache", immutable_cache.write_to_bytes(), hex("12 00 2A 00")},
      {"contract_full",
       full.write_to_bytes(),
       hex("3A 01 01  40 AC 02  48 01  52 02 02 03  12 05 0A 01 AA 0A 00  2A 03 0A 01 68  5A 00  62 01 04")},
      {"state_initial", ContractState{}.write_to_bytes(), Bytes{}},
      {"state_syncing", syncing.write_to_bytes(), hex("08 03")},
      {"changed_optional_zero_written", changed.write_to_bytes(), hex("2A 02 10 01 20 00")},
      {"changed_full",
       changed_full.write_to_bytes(),
       hex("0A 01 05  32 00  12 00  20 01  3A 01 06  42 01 07  4A 01 08")},
      {"state_desc_initial", state_desc.write_to_bytes(), hex("0A 20" + rep("11", 32) + "12 00")},
      {"challenge_no_samples",
       challenge.write_to_bytes(),
       hex("0A 20" + rep("11", 32) + "12 20" + rep("22", 32) + "20 02")},
      {"challenge_samples", sampled.write_to_bytes(), hex("1A 04 08 01 18 10  1A 00  20 00")},
      {"proof_68_bytes", proof.write_to_bytes(), hex("0A 20" + rep("33", 32) + "12 20" + rep("44", 32))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Each 32-byte field costs one key byte, one length byte and its content, so two of them make 2
  // * 34 = 68.
  EXPECT_EQ(proof.compute_size(), 68U);
}

TEST(RivoMessages, UndefinedPlainEnumIsKeptAndWrittenLast) {
  auto m = parsed<ContractDesc>(hex("08 07 18 05"));
  // The undefined 7 in field 1 leaves the type at its default, and field 3 is still read after it.
  EXPECT_EQ(m.data_source_type, ContractDesc::DataSourceType::Immutable);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(m.data_source));
  EXPECT_EQ(std::get<uint64_t>(m.data_source), 5U);
  EXPECT_EQ(m.write_to_bytes(), hex("18 05 08 07"));

  // A negative number comes back sign-extended to ten bytes; a defined one
  // read from a longer varint takes its low 32 bits.
  auto neg = parsed<ContractState>(hex("08 FF FF FF FF 0F"));
  // The five-byte varint holds 2^32 - 1, which is -1 as a signed 32-bit number and so lies outside
  // the defined range.
  EXPECT_EQ(neg.state_type, ContractState::ContractStateType::Initial);
  EXPECT_EQ(neg.write_to_bytes(), hex("08 FF FF FF FF FF FF FF FF FF 01"));
  // This varint is 2^32 + 1, whose low half is 1, the number of Backup.
  EXPECT_EQ(parsed<ContractDesc>(hex("20 81 80 80 80 10")).storage_type, StorageType::Backup);
  // Here the value is exactly 2^32, so the low half is zero and the flag reads as false.
  EXPECT_FALSE(parsed<CacheStorage>(hex("10 80 80 80 80 10")).pub_tolm);
  // F0 A2 04 decodes as 112 + 34 * 128 + 4 * 16384 = 70000, which checks an index wider than 16
  // bits.
  EXPECT_EQ(parsed<ChallengeSample>(hex("08 F0 A2 04  18 80 80 04")).chunk_index, 70000U);
}

TEST(RivoMessages, LastOccurrenceWinsAndMessagesAreNotMerged) {
  auto two_sources = parsed<ContractDesc>(hex("12 03 0A 01 AA  12 03 0A 01 BB"));
  ASSERT_TRUE(std::holds_alternative<ImmutableDataSource>(two_sources.data_source));
  // Merging the two occurrences would have given AA and BB; only the second message may remain.
  EXPECT_EQ(std::get<ImmutableDataSource>(two_sources.data_source).chunks, ByteList{Bytes{0xBB}});

  auto three = parsed<ImmutableDataSource>(hex("0A 01 01  0A 00  0A 01 02"));
  // The empty middle element must hold its place, in contrast to repeated occurrences of a single
  // field, where the last one wins.
  EXPECT_EQ(three.chunks, (ByteList{Bytes{0x01}, Bytes{}, Bytes{0x02}}));

  // The later state replaces the first whole: its reserve list is gone.
  auto state = parsed<ContractStateDesc>(hex("12 07 08 01 12 03 0A 01 AA  12 02 08 03"));
  ASSERT_TRUE(state.state.has_value());
  EXPECT_EQ(state.state->state_type, ContractState::ContractStateType::DataSourceSyncing);
  // The second state carries only its type, so the member chosen by the first must not linger.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state.state->state));

  // Another oneof member replaces the one selected before.
  auto switched = parsed<ContractDesc>(hex("12 00  18 09"));
  // 12 00 selects the immutable source, then 18 09 selects the number.
  EXPECT_TRUE(std::holds_alternative<uint64_t>(switched.data_source));
}

TEST(RivoMessages, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
  // Field 3 is not defined in DataSourceChangedState: it follows field 9.
  auto changed = parsed<DataSourceChangedState>(hex("1A 01 FF  4A 01 09"));
  EXPECT_EQ(changed.write_to_bytes(), hex("4A 01 09  1A 01 FF"));

  // Within one number: fixed32, fixed64, varints, then length-delimited,
  // each in the order read; numbers ascending; groups are dropped.
  const Bytes in = hex(
      "7A 01 41  78 05  7D 01 02 03 04  79 01 02 03 04 05 06 07 08  78 06  7A 00"
      "  7B 08 01 7C  70 01  08 02");
  auto backup = parsed<BackupStorage>(in);
  // The value comes from the closing 08 02, read after all the unknown fields.
  EXPECT_EQ(backup.reserved, 2U);
  // Field 14 moves ahead of field 15 although it was read later, and the group between 7B and 7C
  // is gone.
  EXPECT_EQ(backup.write_to_bytes(),
            hex("08 02  70 01  7D 01 02 03 04  79 01 02 03 04 05 06 07 08  78 05  78 06  7A 01 41  7A 00"));

  // Kept fields of a nested message come back inside it.
  auto desc = parsed<ContractStateDesc>(hex("12 04 08 03 38 07"));
  // 38 07 is field 7, unknown to ContractState. It stays inside the nested message, whose length
  // of 4 still counts it.
  EXPECT_EQ(desc.write_to_bytes(), hex("12 04 08 03 38 07"));
}

// Every field is optional on the wire, so zero bytes must parse without error and equal a freshly
// constructed message.
TEST(RivoMessages, EmptyInputIsTheDefault) {
  EXPECT_EQ(parsed<CacheStorage>({}), CacheStorage{});
  EXPECT_EQ(parsed<BackupStorage>({}), BackupStorage{});
  EXPECT_EQ(parsed<ImmutableDataSource>({}), ImmutableDataSource{});
  EXPECT_EQ(parsed<ContractDesc>({}), ContractDesc{});
  EXPECT_EQ(parsed<RivoContractBody>({}), RivoContractBody{});
  EXPECT_EQ(parsed<DataSourceChangedState>({}), DataSourceChangedState{});
  EXPECT_EQ(parsed<ContractState>({}), ContractState{});
  EXPECT_EQ(parsed<ContractStateDesc>({}), ContractStateDesc{});
  EXPECT_EQ(parsed<ChallengeSample>({}), ChallengeSample{});
  EXPECT_EQ(parsed<ChallengeDesc>({}), ChallengeDesc{});
  EXPECT_EQ(parsed<ProofDesc>({}), ProofDesc{});
}

// Discards the parsed message and keeps only the status, so that one function pointer type in the
// table below can serve different message types.
template <class M>
HalvoResult<void> parse_status(const Bytes& in) {
  auto m = M::parse(in);
  if (!m.ok()) return m.error();
  return {};
}

TEST(RivoMessages, DecodeFailures) {
  // The text column is a fragment of the expected error. For a nested failure it names the inner
  // message, as with CacheStorage.pub_http inside a ContractDesc. In the nested length case, 2A 02
  // limits the inner message to 0A 03, so the bytes that follow in the outer input must not be
  // used to satisfy the length of 3.
  const struct {
    const char* name;
    HalvoResult<void> (*parse)(const Bytes&);
    Bytes in;
    const char* text;
  } cases[] = {
      {"field_number_0", parse_status<ContractDesc>, hex("00 00"), "invalid field number 0"},
      {"wire_type_6", parse_status<ContractDesc>, hex("0E"), "invalid wire type 6"},
      {"wire_type_7", parse_status<ProofDesc>, hex("0F"), "invalid wire type 7"},
      {"contract_type_as_len", parse_status<ContractDesc>, hex("0A 00"), "ContractDesc.data_source_type"},
      {"known_field_as_group", parse_status<ContractDesc>, hex("13 14"), "ContractDesc.immut_data_source"},
      {"revev_as_varint", parse_status<ContractDesc>, hex("38 01"), "ContractDesc.revev"},
      {"state_ref_as_len", parse_status<ChallengeDesc>, hex("22 00"), "ChallengeDesc.state_ref"},
      {"sample_as_varint", parse_status<ChallengeDesc>, hex("18 01"), "ChallengeDesc.samples"},
      {"sample_len_as_fixed32", parse_status<ChallengeSample>, hex("1D 00 00 00 00"), "ChallengeSample.sample_len"},
      {"proof_as_fixed64", parse_status<ProofDesc>, hex("11 00 00 00 00 00 00 00 00"), "ProofDesc.proof"},
      {"varint_11_bytes", parse_status<ChallengeSample>, hex("10 80 80 80 80 80 80 80 80 80 80 00"), "longer than 10"},
      {"ends_in_key", parse_status<ContractDesc>, hex("80"), "truncated tag"},
      {"ends_in_varint", parse_status<ContractDesc>, hex("40 80"), "truncated varint"},
      {"ends_in_bytes", parse_status<ProofDesc>, hex("0A 05 01 02"), "past the end"},
      {"nested_length_past_its_message", parse_status<ContractDesc>, hex("2A 02 0A 03  08 01 00"), "past the end"},
      {"nested_past_input", parse_status<ContractStateDesc>, hex("12 05 08 01"), "past the end"},
      {"pub_http_not_utf8", parse_status<CacheStorage>, hex("0A 02 C3 28"), "CacheStorage.pub_http"},
      {"pub_http_not_utf8_nested", parse_status<ContractDesc>, hex("2A 03 0A 01 FF"), "CacheStorage.pub_http"},
      {"changed_storage_type_2", parse_status<DataSourceChangedState>, hex("20 02"), "undefined value 2"},
      {"changed_storage_type_negative", parse_status<ContractStateDesc>,
       hex("12 0D 1A 0B 20 FF FF FF FF FF FF FF FF FF 01"), "undefined value -1"},
      {"end_group_alone", parse_status<BackupStorage>, hex("0C"), "end of group outside"},
      {"group_unclosed", parse_status<BackupStorage>, hex("7B 08 01"), "truncated tag"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.in);
    // An assertion, not an expectation, because the lines below read the error and a successful
    // result has none.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidFormat) << c.name;
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << c.name << ": " << r.error().msg();
  }
}

TEST(RivoMessages, ClearAndCachedSizes) {
  ContractStateDesc d = parsed<ContractStateDesc>(hex("0A 01 01  12 06 08 02 1A 02 0A 00  1A 01 02  58 01"));
  // The parts are 3 bytes for the contract, 8 for the state with its key and length, 3 for the
  // body hash and 2 for the unknown field 11, which makes 16.
  EXPECT_EQ(d.compute_size(), 16U);
  // The nested sizes the writer uses are those the size pass left.
  EXPECT_EQ(d.state->cached_size(), 6U);
  // One empty chunk, 0A 00, is the whole content; with its type and the member's key and length,
  // the enclosing state reaches 6.
  EXPECT_EQ(std::get<DataSourceChangedState>(d.state->state).cached_size(), 2U);
  // The buffer has exactly the computed size, so writing even one byte more would show up as an
  // overflow.
  Bytes out(16);
  Writer w(out);
  // This relies on the compute_size call above. Changing the message between the two calls would
  // leave the nested lengths out of date.
  d.write_to_with_cached_sizes(w);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(out, hex("0A 01 01  12 06 08 02 1A 02 0A 00  1A 01 02  58 01"));
  // Clearing must also drop the unknown field 11, or the message would still write bytes.
  d.clear();
  EXPECT_EQ(d, ContractStateDesc{});
  EXPECT_TRUE(d.write_to_bytes().empty());
}

}  // namespace
}  // namespace tolm_rivo_client::protos
