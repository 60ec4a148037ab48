// What a stranger can make a stack send, on stacks opened as the daemon
// opens them (chunk channels on vport 1, the debug stub's echo on vport 3),
// with strangers made by the test: fresh keys and bare loopback sockets that
// send what they are given and answer nothing. A stranger's socket stands
// for an address it wrote on its datagrams; what reaches it is what a stack
// would send a victim of that address.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/two_stack_rig.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/stranger.h"
#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/debug/stub.h"
#include "tolm_yro/tunnel/manager.h"

namespace tolm_yro::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::test::Identity;
using stack::StackGuard;
using testing::StrangerSocket;

// A stranger: its key and signed description, and the key its first box
// left with the stack.
struct StrangerPlay {
  Identity id;
  tolm_base::Device desc;
  history::MixAesKey key;
};

class StrangerTest : public ::testing::Test {
 protected:
  StrangerTest() {
    rig_.params_hook = [](stack::StackOpenParams& p) { p.config.debug = stack::DebugAddress{"127.0.0.1", 0}; };
  }

  static Endpoint udp_of(const StackGuard& g) { return g->net_manager()->listener().udp().front().local(); }

  // A stranger of its own key whose first box goes to `to` from `from`.
  static StrangerPlay first_contact(uint8_t seed, const StackGuard& to, StrangerSocket& from, bool signed_body = true) {
    Identity id = protocol::test::make_identity(seed);
    tolm_base::Device desc = signed_body ? testing::stranger_signed(id.key, id.device, tolm_base::halvo_time_now())
                                         : id.device;
    auto first = testing::stranger_first_box(id.key, desc, to->local_desc());
    EXPECT_TRUE(first.ok());
    if (!first.ok()) return StrangerPlay{std::move(id), std::move(desc), {}};
    EXPECT_TRUE(from.send_to(first->bytes, udp_of(to)));
    return StrangerPlay{std::move(id), std::move(desc), first->key};
  }

  // Sends a box of `packages` under the stranger's key.
  static void send(const StrangerPlay& s, const StackGuard& to, StrangerSocket& from,
                   std::vector<protocol::DynamicPackage> packages) {
    auto bytes = testing::stranger_box_bytes(to->local_device_id(), s.key, std::move(packages));
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    ASSERT_TRUE(from.send_to(*bytes, udp_of(to)));
  }

  // Reads the sockets off for `d`: what the stack sends meanwhile is counted.
  static void drain_for(std::chrono::milliseconds d, std::initializer_list<StrangerSocket*> sockets) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      for (auto* s : sockets) s->drain();
      std::this_thread::sleep_for(2ms);
    }
  }

  tolm_test::TestTempDir dir_;
  tolm_yro::test::IoThreads io_{3};
  ndn::test::TwoStackRig rig_{io_};
};

// A first box and one Interest for a chunk the stack holds, from an address
// that never answers: the stack sends there no more than three times what
// came from it. A proven peer downloads the same chunk whole meanwhile.
TEST_F(StrangerTest, AFirstBoxAndAnInterestGetNoMoreThanThreeTimesWhatTheyBrought) {
  auto b = rig_.open(protocol::test::secp_identity2());
  auto a = rig_.open(protocol::test::secp_identity(), {b->local_desc().clone()});
  const auto bytes = ndn::test::file_bytes(1 << 20, 7);
  const auto file = rig_.put_file(b, dir_.path() / "served", bytes);

  StrangerSocket victim;
  ASSERT_TRUE(victim.ok());
  const StrangerPlay s = first_contact(70, b, victim);
  ASSERT_TRUE(tolm_test::eventually([&] { return victim.received_datagrams() >= 1; }, 5s));
  auto interest = testing::stranger_interest(*tolm_base::ChunkId::calculate(bytes), 77);
  ASSERT_TRUE(interest.ok());
  send(s, b, victim, {std::move(*interest)});

  const auto target = dir_.path() / "downloaded";
  auto task = rig_.download(a, file, b->local_device_id(), target);
  ASSERT_TRUE(task);
  drain_for(2s, {&victim});
  EXPECT_GT(victim.received_bytes(), 0u);
  EXPECT_LE(victim.received_bytes(), 3 * victim.sent_bytes())
      << victim.received_datagrams() << " datagrams for " << victim.sent_bytes() << " bytes";
  ASSERT_TRUE(ndn::test::TwoStackRig::wait_end(task, 60s));
  EXPECT_EQ(task->state(), ndn::download::DownloadTaskState::finished());
  EXPECT_EQ(ndn::utils::test::read_file(target), bytes);
}

// The debug stub echoes a datagram on vport 3 back to its source device, on
// that device's default tunnel: a stranger that made the tunnel of one
// address the default and sends from another has the echoes go to the
// first, which gets no more than three times what came from it.
TEST_F(StrangerTest, TheDebugStubsEchoToAnUnprovenAddressStaysWithinItsBudget) {
  auto b = rig_.open(protocol::test::secp_identity2());
  StrangerSocket victim;
  StrangerSocket sender;
  const StrangerPlay s = first_contact(71, b, victim);
  ASSERT_TRUE(tolm_test::eventually([&] { return victim.received_datagrams() >= 1; }, 5s));
  protocol::SynTunnel syn;
  syn.sequence = types::TempSeq(6);
  syn.to_device_id = b->local_device_id();
  syn.from_device_desc = s.desc;
  send(s, b, sender, {std::move(syn)});
  ASSERT_TRUE(tolm_test::eventually([&] { return sender.received_datagrams() >= 1; }, 5s));
  for (uint32_t i = 0; i < 20; ++i) {
    protocol::Datagram d;
    d.to_vport = debug::DebugStub::kEchoVport;
    d.from_vport = 9;
    d.sequence = types::TempSeq(100 + i);
    d.data = tolm_base::codec::raw::TailedOwnedData(std::vector<uint8_t>(1000, static_cast<uint8_t>(i)));
    send(s, b, sender, {std::move(d)});
  }
  drain_for(1s, {&victim, &sender});
  EXPECT_GT(victim.received_bytes(), 0u);
  EXPECT_LE(victim.received_bytes(), 3 * victim.sent_bytes())
      << victim.received_datagrams() << " datagrams for " << victim.sent_bytes() << " bytes";
}

// First boxes whose descriptions carry a body their key did not sign are
// refused before they change anything: no container stays, no AckTunnel
// goes. A signed one behind them, from another socket, is answered (and,
// coming after them on the stack's one receive thread, shows they were
// handled).
TEST_F(StrangerTest, UnsignedFirstBoxesLeaveNoContainerAndGetNoAnswer) {
  auto b = rig_.open(protocol::test::secp_identity2());
  StrangerSocket unsigned_from;
  StrangerSocket signed_from;
  constexpr uint8_t kUnsigned = 20;
  for (uint8_t i = 0; i < kUnsigned; ++i) (void)first_contact(static_cast<uint8_t>(80 + i), b, unsigned_from, false);
  (void)first_contact(79, b, signed_from);
  ASSERT_TRUE(tolm_test::eventually([&] { return signed_from.received_datagrams() >= 1; }, 5s));
  drain_for(200ms, {&unsigned_from});
  EXPECT_EQ(unsigned_from.received_datagrams(), 0u);
  EXPECT_EQ(b->tunnel_manager().statistic(), "TunnelCount: 1");
}

// What each stranger's handshake writes goes through the limiter of the
// line's call site: forty strangers' first boxes within a second or two
// write each of the four lines a few times, the lines held back counted in
// the next, where each of them wrote forty.
TEST_F(StrangerTest, HandshakeLinesOfStrangersAreHeldToTheirLimiters) {
  auto b = rig_.open(protocol::test::secp_identity2());
  tolm_base::log::ScopedCapture capture;
  StrangerSocket from;
  constexpr uint8_t kStrangers = 40;
  const auto start = std::chrono::steady_clock::now();
  for (uint8_t i = 0; i < kStrangers; ++i) (void)first_contact(static_cast<uint8_t>(140 + i), b, from);
  // Each is answered with its AckTunnel and the ping that asks for its proof.
  ASSERT_TRUE(tolm_test::eventually([&] { return from.received_datagrams() >= 2 * kStrangers; }, 20s));
  EXPECT_EQ(b->tunnel_manager().statistic(), "TunnelCount: 40");
  const auto seconds = static_cast<size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  const char* const texts[] = {"tunnel newly created on", "Connecting=>Active(", "connecting=>active with default",
                               "retain keeper"};
  for (const char* text : texts) {
    size_t lines = 0;
    for (const auto& e : capture->entries())
      if (e.level <= tolm_base::log::LogLevel::Info && e.message.find(text) != std::string::npos) ++lines;
    EXPECT_LE(lines, seconds + 2) << text << " in " << seconds << " s";
  }
}

}  // namespace
}  // namespace tolm_yro::tunnel
