#pragma once
// Two full stacks on loopback for the chunk-transfer tests: stacks opened on
// kernel ports (over the in-memory tracker, or over stores the test gives),
// a file put on one with its chunks tracked there, its download on another
// by download_file into a LocalChunkListWriter, and the table of files that
// must arrive byte-exact.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_sn.h"
#include "tolm_yro/interface/net_listener.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/ndn_stack.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"
#include "tolm_yro/assembly/open.h"

namespace tolm_yro::ndn::test {

inline constexpr uint32_t kRigChunkLen = 4 << 20;

inline std::vector<uint8_t> file_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// A file object over `bytes` cut into chunks of kRigChunkLen.
inline tolm_base::File file_of(const std::vector<uint8_t>& bytes) {
  std::vector<tolm_base::ChunkId> chunks;
  for (size_t at = 0; at < bytes.size(); at += kRigChunkLen) {
    const size_t n = std::min<size_t>(kRigChunkLen, bytes.size() - at);
    chunks.push_back(*tolm_base::ChunkId::calculate(std::span<const uint8_t>(bytes.data() + at, n)));
  }
  return tolm_base::new_file(tolm_base::ObjectId(), bytes.size(), tolm_base::HashValue{},
                             tolm_base::ChunkList{tolm_base::objects::file::ChunkInList{chunks}})
      .build();
}

// The stores a stack is opened over; none given: its own in-memory tracker.
struct RigStores {
  std::shared_ptr<tolm_util::cache::ndc_store::NdcStore> ndc;
  std::shared_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker;
};

class TwoStackRig {
 public:
  explicit TwoStackRig(tolm_yro::test::IoThreads& io) : io_(io) {}
  ~TwoStackRig() {
    for (const auto& g : guards_) kill(g);
  }
  TwoStackRig(const TwoStackRig&) = delete;
  TwoStackRig& operator=(const TwoStackRig&) = delete;

  stack::StackGuard open(const protocol::test::Identity& id, std::vector<tolm_base::Device> known = {},
                         std::chrono::milliseconds resend_interval = std::chrono::milliseconds(500),
                         std::chrono::seconds resend_timeout = std::chrono::seconds(5), RigStores stores = {}) {
    auto r = try_open(id, std::move(known), resend_interval, resend_timeout, std::move(stores), 0);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return *r;
  }
  // The device again on the UDP port its killed stack had, once the port
  // is free (the killed stack's last holders let go of it a moment later).
  stack::StackGuard reopen_on(const protocol::test::Identity& id, uint16_t udp_port) {
    tolm_base::HalvoResult<stack::StackGuard> r =
        tolm_base::HalvoError(tolm_base::HalvoErrorCode::AddrInUse, "not opened yet");
    (void)tolm_test::eventually(
        [&] {
          r = try_open(id, {}, std::chrono::milliseconds(500), std::chrono::seconds(5), {}, udp_port);
          return r.ok() || r.error().code() != tolm_base::HalvoErrorCode::AddrInUse;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return *r;
  }
  static void kill(const stack::StackGuard& g) {
    g.stack()->net_manager()->listener().stop();
    g.ndn()->close();
    g.release_for_test();
  }
  // Kills the stack and lets go of it.
  void kill_and_forget(const stack::StackGuard& g) {
    kill(g);
    std::erase_if(guards_, [&](const stack::StackGuard& o) { return o.stack() == g.stack(); });
  }
  static std::shared_ptr<NdnStack> ndn(const stack::StackGuard& g) { return g.ndn(); }

  // Puts `bytes` at `path` on the stack and records its chunks there.
  tolm_base::File put_file(const stack::StackGuard& g, const std::filesystem::path& path,
                           const std::vector<uint8_t>& bytes) {
    utils::test::write_file(path, bytes);
    auto file = file_of(bytes);
    auto part = ndn(g);
    EXPECT_TRUE(io_.run(part->chunk_manager().track_file(file)).ok());
    auto layout = *utils::ChunkListLayout::from_file(file);
    utils::LocalChunkListWriter w(io_.executor(), path, layout, part->chunk_manager().ndc(),
                                  part->chunk_manager().tracker());
    for (size_t i = 0; i < layout->chunks.size(); ++i) {
      EXPECT_TRUE(io_.run(w.track_chunk_at(layout->chunks[i], i)).ok());
    }
    return file;
  }

  // Starts the download of `file` from `from` on `g` into `path`.
  std::shared_ptr<download::DownloadTask> download(const stack::StackGuard& g, const tolm_base::File& file,
                                                   const tolm_base::DeviceId& from,
                                                   const std::filesystem::path& path) {
    auto part = ndn(g);
    std::vector<std::unique_ptr<chunk::ChunkSink>> writers;
    writers.push_back(std::make_unique<utils::LocalChunkListWriter>(
        io_.executor(), path, *utils::ChunkListLayout::from_file(file), part->chunk_manager().ndc(),
        part->chunk_manager().tracker()));
    auto task = io_.run(download::download_file(part, file, std::nullopt,
                                                download::DownloadContext::from_devices(std::nullopt, {from}),
                                                std::move(writers)));
    EXPECT_TRUE(task.ok()) << (task.ok() ? "" : task.error().to_string());
    return task.ok() ? *task : nullptr;
  }

  // Runs on the parameters of every stack opened from now on, last.
  std::function<void(stack::StackOpenParams&)> params_hook;

  static ::testing::AssertionResult wait_end(const std::shared_ptr<download::DownloadTask>& task, std::chrono::seconds limit) {
    return tolm_test::eventually([&] { return task->state().ended(); }, limit);
  }

  // Files of 0 B, 1 B and 10 MiB (three chunks, the last one short) put on
  // A arrive on B byte-exact, each into its own target under `dir`.
  void expect_files_arrive_byte_exact(const stack::StackGuard& a, const stack::StackGuard& b,
                                      const std::filesystem::path& dir) {
    struct Case {
      const char* name;
      size_t len;
    };
    const std::vector<Case> cases = {{"0 B", 0}, {"1 B", 1}, {"10 MiB", 10u << 20}};
    uint32_t seed = 10;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto bytes = file_bytes(c.len, ++seed);
      const auto file = put_file(a, dir / ("a-" + std::to_string(seed)), bytes);
      const auto target = dir / ("b-" + std::to_string(seed));
      auto task = download(b, file, a->local_device_id(), target);
      ASSERT_TRUE(task);
      ASSERT_TRUE(wait_end(task, std::chrono::seconds(60)));
      EXPECT_EQ(task->state(), download::DownloadTaskState::finished());
      EXPECT_EQ(utils::test::read_file(target), bytes);
    }
  }

 private:
  tolm_base::HalvoResult<stack::StackGuard> try_open(const protocol::test::Identity& id,
                                                     std::vector<tolm_base::Device> known,
                                                     std::chrono::milliseconds resend_interval,
                                                     std::chrono::seconds resend_timeout, RigStores stores,
                                                     uint16_t udp_port) {
    auto params = stack::StackOpenParams::new_params();
    params.known_devices = std::move(known);
    params.config.ndn.channel.resend_interval = resend_interval;
    params.config.ndn.channel.resend_timeout = resend_timeout;
    params.named_data_cache = std::move(stores.ndc);
    params.tracker = std::move(stores.tracker);
    tolm_base::Device d = id.device.clone();
    tolm_base::Endpoint ep = testing_sn::sn_udp_ep("127.0.0.1:" + std::to_string(udp_port));
    ep.set_area(tolm_base::base::endpoint::EndpointArea::Wan);
    d.body->content.endpoints = {ep};
    if (params_hook) params_hook(params);
    auto r = io_.run(stack::YroStackOpen::open(std::move(d), id.key, std::move(params)));
    if (r.ok()) guards_.push_back(*r);
    return r;
  }

  tolm_yro::test::IoThreads& io_;
  std::vector<stack::StackGuard> guards_;
};

}  // namespace tolm_yro::ndn::test
