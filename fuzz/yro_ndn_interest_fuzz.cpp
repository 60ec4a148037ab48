// The default event handler's answer to new Interests: arbitrary Interests
// from arbitrary remotes against a store of three chunks. Every answer goes
// to the channel the Interest came on, an Interest that names another
// sender starts no upload, an unknown chunk leaves no view, and the views
// the Interests make stay within the store and each remote's bound.
//
// Input: records of 8 bytes: the remote (byte 0 % 4), the `from` (byte 1:
// 0 none, 1 the remote itself, else another device), the chunk (byte 2 % 5:
// the three stored, one unknown, one past the maximum length), the piece
// type (byte 3: 0 Stream, 1 Raptor, 2 Unknown), the session id (bytes 4-7).
//
// Speed: the Debug and Trace records of the channel and the views format
// device and chunk ids in base58 for every Interest, a tenth of the time
// for records that go nowhere: those levels are off here. What remains is
// libFuzzer's bookkeeping of the 11,000 features an input reaches (two
// fifths) and the Info records of the code under test, which name the ids
// too (about 260 inputs a second under load).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro_testing/ndn_test_host.h"

namespace {

using namespace tolm_yro;
using namespace tolm_yro::ndn;
using tolm_base::ChunkId;
using tolm_base::DeviceId;

// The id of a device whose desc is told apart by `n`.
DeviceId device(uint8_t n) {
  static std::map<uint8_t, DeviceId> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  std::array<uint8_t, 16> u{};
  u.fill(n);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .build();
  static const auto key = *tolm_base::crypto::PrivateKey::generate_secp256k1();
  d.desc.public_key = *key.public_key();
  auto id = tolm_base::device_id(d.desc);
  if (!id.ok()) std::abort();
  return made.emplace(n, *id).first->second;
}

class MemStore final : public chunk::ChunkStore {
 public:
  explicit MemStore(std::shared_ptr<std::map<ChunkId, chunk::ChunkContent>> chunks) : chunks_(std::move(chunks)) {}
  std::unique_ptr<chunk::ChunkStore> clone_as_reader() const override { return std::make_unique<MemStore>(chunks_); }
  boost::asio::awaitable<bool> exists(ChunkId chunk) override { co_return chunks_->count(chunk) > 0; }
  chunk::Task<chunk::ChunkContent> get(ChunkId chunk) override {
    auto it = chunks_->find(chunk);
    if (it == chunks_->end()) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::NotFound, "chunk not exists");
    co_return it->second;
  }

 private:
  std::shared_ptr<std::map<ChunkId, chunk::ChunkContent>> chunks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log_info();
  auto store = std::make_shared<std::map<ChunkId, chunk::ChunkContent>>();
  std::vector<ChunkId> chunks;
  for (uint32_t n : {0u, 1u, 3000u}) {
    std::vector<uint8_t> bytes(n, uint8_t(n));
    chunks.push_back(*ChunkId::calculate(bytes));
    store->emplace(chunks.back(), chunk::ChunkContent(std::move(bytes)));
  }
  chunks.push_back(*ChunkId::calculate(std::vector<uint8_t>{1, 2, 3}));        // unknown
  chunks.push_back(ChunkId::create(tolm_base::HashValue{}, 0xFFFFFFFFu));      // past the maximum
  constexpr uint32_t kBound = 2;
  // The transport's chunk-transfer test host, over these chunks.
  ndn::test::TestRig rig;
  auto host = rig.add(0, {}, chunk::ChunkManagerSettings{kBound}, std::make_unique<MemStore>(store));
  for (size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
    const uint8_t* r = data + at;
    const DeviceId remote = device(uint8_t(1 + r[0] % 4));
    auto c = *host->create_channel(remote);
    channel::Interest i;
    i.session_id = channel::TempSeq(uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7]);
    i.chunk = chunks[r[2] % chunks.size()];
    i.prefer_type = r[3] % 3 == 0   ? channel::PieceSessionType::stream()
                    : r[3] % 3 == 1 ? channel::PieceSessionType::raptor()
                                    : channel::PieceSessionType::unknown();
    if (r[1] == 1) i.from = remote;
    if (r[1] > 1) i.from = device(uint8_t(100 + r[1] % 8));
    const size_t sent_before = rig.net.sent_grams.size();
    const uint32_t uploads_before = c->upload_session_count();
    boost::asio::co_spawn(rig.ioc, chunk::DefaultNdnEventHandler::handle_interest(host, i, c),
                          boost::asio::detached);
    rig.ioc.restart();
    rig.ioc.run();
    // Answers go to the channel it came on, and nowhere else.
    for (size_t k = sent_before; k < rig.net.sent_grams.size(); ++k) {
      if (rig.net.sent_grams[k].to != remote) std::abort();
    }
    // Another device named as the sender: nothing served.
    if (i.from && *i.from != remote && c->upload_session_count() != uploads_before) std::abort();
    // Only stored chunks have views.
    if (host->chunk_manager().view_count() > 3) std::abort();
    if (host->chunk_manager().find_view(chunks[3]) || host->chunk_manager().find_view(chunks[4])) std::abort();
  }
  // The rig's end closes the channels, ends the sessions and lets the host go.
  return 0;
}
