/*
 * Builds contracts in temporary owner folders and checks the result against the files on disk. The
 * first test writes data, runs build_contract, then loads each object back by its id, so the ids
 * returned in memory and the stored objects must agree. It then builds again from the same folder
 * and sends the summary through its text form and back. The second test goes from an absent folder
 * to one with a device and then to one with data, so that each refusal has a single cause.
 */
#include "local_zel_revev/owner/rivo_owner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_test/temp_dir.h"
#include "zel_rivo_revev/contract_store/contract_store.h"
#include "zel_rivo_testing/stack_folders.h"

namespace local_zel_revev::owner {
namespace {

namespace fs = std::filesystem;
namespace owner_folder = tolm_mini::stack::owner_folder;
using tolm_base::HalvoErrorCode;

// Byte i is seed + 31 * i + i / 1024, cut to eight bits: with seed 3, byte 0 is 3, byte 1 is 34
// and byte 1024 is 4. Without the last term the pattern would repeat every 256 bytes and whole 64
// KiB chunks could be equal, which would hide chunks that were swapped.
void owner_write_file(const fs::path& p, size_t n, uint8_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(seed + i * 31 + (i >> 10)));
}

// A failed read or decode marks the test as failed but does not stop it: the caller gets an empty
// T, and its own checks then fail too.
template <class T>
T load(const fs::path& folder, const tolm_base::ObjectId& id) {
  std::vector<uint8_t> raw;
  EXPECT_TRUE(tolm_base::objects::object_file::read_file_into(owner_folder::object_path(folder, id).string(), raw).ok());
  auto d = tolm_base::codec::raw::decode<T>(raw);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
  return d.ok() ? std::move(d->first) : T{};
}

TEST(RivoOwnerTest, BuildsTheContractOverTheFolderData) {
  tolm_test::TestTempDir tmp;
  const fs::path folder = tmp.path() / "owner";
  auto stack_folder = zel_rivo_testing::make_stack_folder(folder, {});
  ASSERT_TRUE(stack_folder.ok()) << stack_folder.error().to_string();
  owner_write_file(owner_folder::data_dir(folder) / "a.bin", 70 * 1024, 3);
  owner_write_file(owner_folder::data_dir(folder) / "b.bin", 10 * 1024, 5);
  OwnerBuildParams p{folder, "7", "minerlocal1", 64 * 1024, 600};
  auto built = build_contract(p);
  ASSERT_TRUE(built.ok()) << built.error().to_string();

  auto pieces = owner_folder::split_data(folder, 64 * 1024);
  ASSERT_TRUE(pieces.ok());
  // 70 KiB and 10 KiB make two chunks of 64 KiB only when the files are joined before the cut; cut
  // file by file they would make three.
  ASSERT_EQ(built->chunks.size(), 2u);
  EXPECT_EQ(built->chunks[0], (*pieces)[0].id);
  EXPECT_EQ(built->chunks[1], (*pieces)[1].id);
  EXPECT_EQ(built->data_size, 80u * 1024);
  // The tree the chain checks answers against: the meta pieces, then both
  // chunks, each padded to the chunk size.
  EXPECT_EQ(built->meta_pieces, 1u);
  EXPECT_EQ(fs::file_size(tree_path(folder)), 3u * 64 * 1024);

  // The objects are in the folder, name one another and the owner, and are
  // signed.
  auto contract = load<zel_rivo_revev::contract_store::RivoContract>(folder, built->contract);
  EXPECT_EQ(contract.desc.owner, built->owner);
  EXPECT_EQ(contract.desc.desc_content.witness.order_id, "7");
  EXPECT_EQ(contract.desc.desc_content.witness.revev_zel_account, "minerlocal1");
  EXPECT_EQ(contract.desc.desc_content.witness.chunk_size, 64u * 1024);
  ASSERT_TRUE(contract.signs.desc_signs().has_value());
  EXPECT_EQ(contract.signs.desc_signs()->size(), 1u);
  auto state = load<zel_rivo_revev::contract_store::RivoContractStateObject>(folder, built->state);
  EXPECT_EQ(state.desc.desc_content.contract, built->contract);
  auto challenge = load<zel_rivo_revev::contract_store::RivoChallengeObject>(folder, built->challenge);
  EXPECT_EQ(challenge.contract(), built->contract);
  EXPECT_EQ(challenge.contract_state(), built->state);
  EXPECT_TRUE(challenge.expire_at().ok());
  // The folder's stack device is the owner's.
  EXPECT_EQ(built->device, stack_folder->device_id.object_id());
  EXPECT_EQ(built->owner, stack_folder->owner_id);
  auto device = load<tolm_base::Device>(folder, built->device);
  EXPECT_EQ(device.desc.owner, built->owner);

  // The same data gives the same root; the summary reads back.
  auto again = build_contract(p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->device, built->device);
  EXPECT_EQ(again->data_block_count, built->data_block_count);
  auto parsed = parse_summary(summary_text(*built));
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->challenge, built->challenge);
  EXPECT_EQ(parsed->device, built->device);
  EXPECT_EQ(parsed->owner, built->owner);
  EXPECT_EQ(parsed->chunk_size, 64u * 1024);
  // A summary that has only an owner line is refused rather than read with empty fields.
  EXPECT_FALSE(parse_summary("owner=x\n").ok());
}

TEST(RivoOwnerTest, RefusesWhatTheMinerWouldRefuse) {
  tolm_test::TestTempDir tmp;
  const fs::path folder = tmp.path() / "owner";
  OwnerBuildParams empty{folder, "7", "m", 64 * 1024, 600};
  // A folder without a device names the file it lacks.
  auto r = build_contract(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_NE(r.error().msg().find((folder / "etc" / "desc" / "device.desc").string()), std::string::npos);
  ASSERT_TRUE(zel_rivo_testing::make_stack_folder(folder, {}).ok());
  // The same parameters again: the folder now has its device but no data file has been written, so
  // the error code changes.
  r = build_contract(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
  owner_write_file(owner_folder::data_dir(folder) / "a.bin", 1000, 3);
  // Data is present now, so only the size can be refused. None of these is a positive multiple of
  // 64 KiB: 32 and 33 KiB are below it, 96 KiB is 1.5 times it, and 1024000 bytes are 15.625 times
  // it.
  for (uint32_t size : {0u, 32u * 1024, 65u * 1024 + 1, 1024000u, 33u * 1024, 96u * 1024}) {
    OwnerBuildParams p{folder, "7", "m", size, 600};
    auto bad = build_contract(p);
    ASSERT_FALSE(bad.ok()) << size;
    EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidParam);
  }
}

}  // namespace
}  // namespace local_zel_revev::owner
