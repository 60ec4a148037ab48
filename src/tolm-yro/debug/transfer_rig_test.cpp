// The transfer commands over two chunk-transfer parts joined in memory (the
// stub tests run them in two opened stacks): what put_chunk and put_file make
// known on one device, get_chunk and get_file fetch on the other.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "debug/commands.h"
#include "tolm_yro_testing/ndn_test_host.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_test/temp_dir.h"

namespace tolm_yro::debug {
namespace {

namespace fs = std::filesystem;

// Collects the progress text a command writes, in order. A failure's text is not here: it comes
// back as the command's outcome.
class Replies final : public ReplyWriter {
 public:
  boost::asio::awaitable<void> write(std::string t) override {
    text += t;
    co_return;
  }
  std::string text;
};

// Byte i is (i * 131 + seed) mod 256, so seed 3 gives 3, 134, 9. As 131 is odd, 256 bytes in a row
// are all different, and a shifted or swapped piece shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) & 0xFF);
  return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before a
  // command opens the file.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::error_code ec;
  std::vector<uint8_t> out(fs::file_size(p, ec));
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// Members are built in this order, so rig must stand before the two hosts added to it, and the
// folder is removed only after they are gone.
struct Rig {
  tolm_test::TestTempDir dir;
  ndn::test::TestRig rig;
  std::shared_ptr<ndn::test::TestHost> a = rig.add(1);
  std::shared_ptr<ndn::test::TestHost> b = rig.add(2);
  // Both devices get the same folder and scheduler; only the host and its own chunk limit differ.
  commands::TransferHost on(const std::shared_ptr<ndn::test::TestHost>& h) {
    return commands::TransferHost{h, rig.scheduler, dir.path(), h->ndn_config().max_chunk_len};
  }
  fs::path path(const std::string& name) const { return dir.path() / name; }
};

TEST(DebugTransferRigTest, AFilePutOnOneDeviceIsFetchedByteForByteOnTheOther) {
  Rig r;
  const auto bytes = pattern(5000, 3);
  write_file(r.path("src"), bytes);
  Replies put;
  auto outcome = ndn::test::run(r.rig, commands::put_file(r.on(r.a), put, {r.path("src").string()}));
  ASSERT_FALSE(outcome) << *outcome;
  const std::string head = "calculate chunkid by file..\r\nput file sucess. file_id: ";
  ASSERT_EQ(put.text.rfind(head, 0), 0u) << put.text;
  ASSERT_TRUE(put.text.ends_with("\r\n"));
  // The 2 is the closing "\r\n" checked above; what remains is the hex of the encoded file.
  const std::string hex = put.text.substr(head.size(), put.text.size() - head.size() - 2);
  auto encoded = tolm_base::base::text::hex_decode(hex, nullptr);
  ASSERT_TRUE(encoded);
  auto file = tolm_base::codec::raw::decode_all<tolm_base::File>(*encoded);
  ASSERT_TRUE(file.ok());

  Replies get;
  const DebugCommand::GetFile cmd{{r.a->local_device_id()}, 5, file->clone(), r.path("copy").string()};
  // Runs on b and names a as the source, so the content has to cross between the devices.
  outcome = ndn::test::run(r.rig, commands::get_file(r.on(r.b), get, cmd));
  ASSERT_FALSE(outcome) << *outcome;
  EXPECT_EQ(get.text, "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  EXPECT_EQ(read_file(r.path("copy")), bytes);
}

TEST(DebugTransferRigTest, AChunkPutOnOneDeviceIsFetchedOnTheOtherAndAnUnknownOneIsNotFound) {
  Rig r;
  const auto bytes = pattern(3000, 9);
  write_file(r.path("c"), bytes);
  const auto id = *tolm_base::ChunkId::calculate(bytes);
  Replies put;
  auto outcome = ndn::test::run(r.rig, commands::put_chunk(r.on(r.a), put, {r.path("c").string()}));
  ASSERT_FALSE(outcome) << *outcome;
  EXPECT_EQ(put.text, "put chunk success. chunk_id: " + id.to_string() + "\r\n");

  Replies get;
  const DebugCommand::GetChunk cmd{{r.a->local_device_id()}, 5, id, r.path("c2").string()};
  outcome = ndn::test::run(r.rig, commands::get_chunk(r.on(r.b), get, cmd));
  ASSERT_FALSE(outcome) << *outcome;
  // 3000 bytes show as 0 MB because the size is cut to whole units. The measured time and speed
  // follow, so only the beginning is compared.
  const std::string head = "start downloading chunk..\r\nwaiting..\r\ndownload chunk finish.\r\nsize: 0 MB\r\ncost: ";
  EXPECT_EQ(get.text.rfind(head, 0), 0u) << get.text;
  EXPECT_EQ(read_file(r.path("c2")), bytes);

  Replies missing;
  // This content was put on neither device, so its id is well formed but a has nothing to serve.
  const auto nowhere = *tolm_base::ChunkId::calculate(pattern(100, 1));
  const DebugCommand::GetChunk ask{{r.a->local_device_id()}, 5, nowhere, r.path("c3").string()};
  outcome = ndn::test::run(r.rig, commands::get_chunk(r.on(r.b), missing, ask));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "download err, code: NotFound\r\n");
  // The progress lines are written before the failure is known and stay in the reply.
  EXPECT_EQ(missing.text, "start downloading chunk..\r\nwaiting..\r\n");
}

}  // namespace
}  // namespace tolm_yro::debug
