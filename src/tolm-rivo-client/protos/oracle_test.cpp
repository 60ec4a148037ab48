// Differential checks against the protobuf library: random messages written
// by the library read back through our codecs and are written again by ours;
// the library reads our bytes as the same message and agrees on the size.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <random>
#include <string>

#include "protos/oracle/challenge.pb.h"
#include "protos/oracle/contracts.pb.h"
#include "tolm_rivo_client/protos/challenge.h"
#include "tolm_rivo_client/protos/contracts.h"

namespace tolm_rivo_client::protos {
namespace {

namespace gpb = google::protobuf;

uint64_t random_number(std::mt19937_64& rng) {
  // Mostly small values, with zeros and the ends of the range often enough
  // to meet the presence and varint-length rules.
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 200;
    case 2: return ~uint64_t{0} >> (rng() % 64);
    default: return rng();
  }
}

// Fills every field by reflection: some plain fields left at their default,
// optional fields set or not, at most one member per oneof, 0 to 3 elements
// per repeated field.
void fill(gpb::Message& m, std::mt19937_64& rng) {
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gpb::FieldDescriptor* f = d->field(i);
    const gpb::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof != nullptr) {
      if (r->HasOneof(m, oneof) || rng() % (oneof->field_count() + 1) == 0) continue;
    } else if (rng() % 3 == 0) {
      continue;
    }
    const int count = f->is_repeated() ? static_cast<int>(rng() % 4) : 1;
    for (int k = 0; k < count; ++k) {
      switch (f->cpp_type()) {
        case gpb::FieldDescriptor::CPPTYPE_UINT32: {
          const auto v = static_cast<uint32_t>(random_number(rng));
          f->is_repeated() ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_UINT64: {
          const uint64_t v = random_number(rng);
          f->is_repeated() ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(&m, f, rng() % 2 == 1);
          break;
        case gpb::FieldDescriptor::CPPTYPE_ENUM: {
          const gpb::EnumDescriptor* e = f->enum_type();
          r->SetEnum(&m, f, e->value(static_cast<int>(rng() % e->value_count())));
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_STRING: {
          std::string s(rng() % 40, '\0');
          for (auto& c : s) c = static_cast<char>(f->type() == gpb::FieldDescriptor::TYPE_STRING ? 'a' + rng() % 26 : rng());
          f->is_repeated() ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
          fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), rng);
          break;
        default:
          FAIL() << "field type not in the schema: " << f->full_name();
      }
    }
  }
}

template <class Ours, class Lib>
void expect_agree(const char* name) {
  std::mt19937_64 rng(0x5EED);
  for (int i = 0; i < 300; ++i) {
    Lib lib;
    fill(lib, rng);
    const std::string theirs = lib.SerializeAsString();
    auto ours = Ours::parse(Bytes(theirs.begin(), theirs.end()));
    ASSERT_TRUE(ours.ok()) << name << " #" << i << ": " << ours.error().to_string();
    EXPECT_EQ(ours->compute_size(), lib.ByteSizeLong()) << name << " #" << i;
    const Bytes written = ours->write_to_bytes();
    Lib back;
    ASSERT_TRUE(back.ParseFromArray(written.data(), static_cast<int>(written.size()))) << name << " #" << i;
    EXPECT_TRUE(gpb::util::MessageDifferencer::Equals(back, lib))
        << name << " #" << i << "\nlibrary: " << lib.ShortDebugString() << "\nours:    " << back.ShortDebugString();
  }
}

TEST(RivoMessagesOracle, RandomMessagesAgree) {
  expect_agree<CacheStorage, rivo_oracle::CacheStorage>("CacheStorage");
  expect_agree<BackupStorage, rivo_oracle::BackupStorage>("BackupStorage");
  expect_agree<ImmutableDataSource, rivo_oracle::ImmutableDataSource>("ImmutableDataSource");
  expect_agree<ContractDesc, rivo_oracle::ContractDesc>("ContractDesc");
  expect_agree<RivoContractBody, rivo_oracle::RivoContractBody>("RivoContractBody");
  expect_agree<DataSourceChangedState, rivo_oracle::DataSourceChangedState>("DataSourceChangedState");
  expect_agree<ContractState, rivo_oracle::ContractState>("ContractState");
  expect_agree<ContractStateDesc, rivo_oracle::ContractStateDesc>("ContractStateDesc");
  expect_agree<ChallengeSample, rivo_oracle::ChallengeSample>("ChallengeSample");
  expect_agree<ChallengeDesc, rivo_oracle::ChallengeDesc>("ChallengeDesc");
  expect_agree<ProofDesc, rivo_oracle::ProofDesc>("ProofDesc");
}

TEST(RivoMessagesOracle, UnknownFieldsSurviveBothWays) {
  rivo_oracle::ChallengeDesc lib;
  lib.set_contract(std::string(32, '\x11'));
  lib.set_state_ref(1);
  auto* unknown = lib.GetReflection()->MutableUnknownFields(&lib);
  unknown->AddVarint(9, 1);
  unknown->AddFixed32(10, 2);
  unknown->AddFixed64(11, 3);
  unknown->AddLengthDelimited(12, "x");
  const std::string theirs = lib.SerializeAsString();
  auto ours = ChallengeDesc::parse(Bytes(theirs.begin(), theirs.end()));
  ASSERT_TRUE(ours.ok()) << ours.error().to_string();
  const Bytes written = ours->write_to_bytes();
  // One value per number, numbers ascending: the library's order too.
  EXPECT_EQ(std::string(written.begin(), written.end()), theirs);
}

TEST(RivoMessagesOracle, MalformedToBothReaders) {
  const Bytes cases[] = {
      {0x0A, 0x05, 'a'},        // length past the end
      {0x2A, 0x02, 0x0A, 0x03, 0x08, 0x01, 0x00},  // nested length past its message
      {0x2A, 0x03, 0x0A, 0x01, 0xFF},  // pub_http not UTF-8
      {0x0C},                   // end group without a start
      {0x0F},                   // wire type 7
      {0x40, 0x80},             // truncated varint
  };
  for (const auto& in : cases) {
    rivo_oracle::ContractDesc m;
    EXPECT_FALSE(m.ParseFromArray(in.data(), static_cast<int>(in.size()))) << ::testing::PrintToString(in);
    EXPECT_FALSE(ContractDesc::parse(in).ok()) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace tolm_rivo_client::protos
