/*
 * Runs a real package stream over the rig's fake tunnel and manual clock. The test accepts a
 * stream from a SYN, puts a provider on it, and checks one write before and one after the tunnel
 * dies.
 */
#include "tolm_yro/stream/package_provider.h"

#include <string>

#include <gtest/gtest.h>

#include "stream/stream_test_rig.h"

namespace tolm_yro::stream::test {
namespace {

// An accepted stream over an active UDP tunnel carried by a package stream:
// what is written leaves as SessionData through the tunnel, and the death
// of the tunnel breaks the stream for its writer and its container.
TEST(PackageProviderTest, WritesLeaveThroughTheTunnelAndItsDeathBreaks) {
  StreamRig rig(local_identity(), remote_identity());
  auto tunnel = rig.active_tunnel("udp", "127.0.0.1:7000", "127.0.0.1:9000");
  auto listener = rig.manager->listen(80);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(rig.manager->on_session_data(rig.container(), rig.first_syn(1, 80, 5)).ok());
  // The posted work runs first, because the poll below expects the accepted stream to be ready at
  // once.
  rig.run();
  auto pre = listener->poll_next([] {});
  ASSERT_TRUE(pre.is_ready());
  ASSERT_TRUE(pre.value().has_value());
  StreamGuard guard = pre.value()->stream;
  const StreamContainerRef& stream = guard.stream();

  // The remote id 5 is the session id that first_syn(1, 80, 5) carried.
  auto provider = make_package_streams()->make(stream, stream->local_id(), IncreaseId(5));
  ASSERT_TRUE(provider.ok());
  EXPECT_EQ((*provider)->remote_endpoint().to_string(), tunnel->remote().to_string());
  EXPECT_NE((*provider)->clone_as_package_handler(), nullptr);
  (*provider)->start(stream);

  const std::string hello = "hello";
  auto w = (*provider)->poll_write([] {}, std::span<const uint8_t>(
                                              reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  ASSERT_TRUE(w.is_ready());
  EXPECT_EQ(w.value(), hello.size());
  // Only packages sent from here on count, so earlier traffic cannot satisfy the search.
  size_t before = tunnel->sent.size();
  rig.scheduler->advance(std::chrono::milliseconds(500));
  bool carried = false;
  for (size_t i = before; i < tunnel->sent.size(); ++i) {
    // Packages of other kinds give null here and are passed over.
    const auto* sd = tunnel->sent[i].get_if<protocol::SessionData>();
    if (sd && std::string(sd->payload.data.begin(), sd->payload.data.end()) == hello) carried = true;
  }
  EXPECT_TRUE(carried);

  tunnel->become(tunnel::TunnelState::dead());
  // The stream gets two seconds of manual time after the death; the next write must then fail
  // instead of being buffered.
  rig.scheduler->advance(std::chrono::seconds(2));
  auto after = (*provider)->poll_write([] {}, std::span<const uint8_t>(
                                                  reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  EXPECT_TRUE(after.is_error());
}

}  // namespace
}  // namespace tolm_yro::stream::test
