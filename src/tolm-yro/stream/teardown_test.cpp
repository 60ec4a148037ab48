// Streams still open when their stacks go away go with them: an
// established stream and one still accepting, never closed, leave nothing behind once both stacks and the users' handles are
// gone (before, each held its carrier or acceptor and was held back, and
// the connect's callbacks kept the manager). The ASan build's leak check at
// exit backs the weak handles below.
#include <gtest/gtest.h>

#include "tunnel/builder/loopback_rig.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"

namespace tolm_yro::stream {
namespace {

using namespace std::chrono_literals;
using protocol::test::secp_identity;
using protocol::test::secp_identity2;
using tolm_base::base::endpoint::EndpointArea;
using tunnel::BuildTunnelParams;
using tunnel::builder::test::device_with;
using tunnel::builder::test::in_area;
using tunnel::builder::test::open_peer;
using tunnel::builder::test::pump_until;

// What must be gone once the stacks and the handles are.
struct Left {
  std::vector<std::weak_ptr<StreamContainerImpl>> streams;
  std::vector<std::weak_ptr<tunnel::TunnelContainer>> tunnels;
  std::vector<std::weak_ptr<stack::YroStack>> stacks;

  void keep(const StreamGuard& g) {
    streams.push_back(g.stream());
    tunnels.push_back(g.stream()->tunnel());
  }
  void expect_stacks_gone(const char* name) const {
    for (size_t i = 0; i < stacks.size(); ++i) EXPECT_TRUE(stacks[i].expired()) << name << " stack " << i;
  }
  void expect_gone(const char* name) const {
    expect_stacks_gone(name);
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_TRUE(streams[i].expired()) << name << " stream " << i;
    for (size_t i = 0; i < tunnels.size(); ++i) EXPECT_TRUE(tunnels[i].expired()) << name << " tunnel " << i;
  }
};

// Accepting, B's clock never moved: B's stream is still accepting, and
// what its accept builder queued on that clock never ran when the stacks
// go (a loaded machine gets there whenever the SYN arrives between two of
// B's turns).
enum class Until { Establish, Accepting, AcceptingOnAStillClock };

TEST(StackTeardownTest, PackageStreamsLeftOpenGoWithTheirStacks) {
  for (const Until until : {Until::Establish, Until::Accepting, Until::AcceptingOnAStillClock}) {
    const char* name = until == Until::Establish   ? "established"
                       : until == Until::Accepting ? "accepting"
                                                   : "accepting on a still clock";
    Left left;
    std::vector<StreamGuard> kept;
    {
      // A's connect hears of the end when A's manager goes, at the end of
      // the block.
      std::optional<HalvoResult<StreamGuard>> got;
      auto streams_a = StreamManagerImpl::create(tunnel::builder::make_stack_stream_builders());
      auto streams_b = StreamManagerImpl::create(tunnel::builder::make_stack_stream_builders());
      auto a = open_peer(secp_identity(), streams_a);
      auto b = open_peer(secp_identity2(), streams_b);
      auto listener = streams_b->listen(80);
      ASSERT_TRUE(listener.ok());
      left.stacks = {a->stack, b->stack};
      BuildTunnelParams params{b->id->device.desc, std::nullopt,
                               device_with(*b->id, {in_area(b->local(), EndpointArea::Wan)})};
      streams_a->connect(80, {'h', 'i'}, params, [&](HalvoResult<StreamGuard> r) { got = std::move(r); });
      std::optional<PreAcceptedStream> in;
      const auto accepted = [&] {
        auto p = listener->poll_next([] {});
        if (p.is_ready() && p.value()) in = *p.value();
        return in.has_value();
      };
      ASSERT_TRUE(until == Until::AcceptingOnAStillClock ? pump_until({a.get()}, accepted)
                                                         : pump_until({a.get(), b.get()}, accepted))
          << name;
      kept.push_back(in->stream);
      left.keep(in->stream);
      if (until == Until::Establish) {
        std::optional<HalvoResult<void>> confirmed;
        in->stream->confirm({'o', 'k'}, [&](HalvoResult<void> r) { confirmed = std::move(r); });
        ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] { return got.has_value(); })) << name;
        ASSERT_TRUE(got->ok()) << name << " " << got->error().to_string();
        kept.push_back(**got);
        left.keep(**got);
        const std::vector<uint8_t> bytes{'x', 'y'};
        ASSERT_TRUE(kept.back().poll_write([] {}, bytes).is_ready());
        ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] {
          a->scheduler->advance(1ms);
          return in->stream->state().kind == StreamState::Kind::Establish;
        })) << name;
      }
      in.reset();
      got.reset();
      // The stacks go while the users still hold their streams, open.
    }
    left.expect_stacks_gone(name);
    kept.clear();
    left.expect_gone(name);
  }
}

}  // namespace
}  // namespace tolm_yro::stream
