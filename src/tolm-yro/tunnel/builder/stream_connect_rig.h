/*
 * Gives stream tests two observation points: packages reaching the answering side end in counters
 * and a hand-built reply, and stream builders made by the real factory are stored on their way to
 * the caller. Counters and the answering switch are atomics, while the payload and the stored
 * builders sit behind each class's own mutex, so a test can look at them while the stack works.
 * The factory's methods only append to the stored lists, so the recorded objects stay alive as
 * long as the factory does.
 */
#pragma once
// For the stream-connect tests: a hand-made answering side that speaks
// just enough of an accepting stream (a SYN answered by a SYN+ACK), and a
// factory that hands out the stack's stream builders and remembers them.

#include <atomic>
#include <mutex>
#include <vector>

#include "tolm_yro_testing/test_stack.h"
#include "tolm_yro/stream/container.h"
#include "tolm_yro/stream/manager.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "tolm_yro/tunnel/builder/stream_builders.h"
#include "tolm_yro/tunnel/container.h"

namespace tolm_yro::tunnel::builder::test {

// Answers every SYN SessionData with a SYN+ACK carrying `answer` while
// `answering`; counts what reaches it.
class HandResponder final : public tolm_yro::stack::test::PackagesOnlyStreamManager {
 public:
  static constexpr uint32_t kSession = 901;

  HalvoResult<void> on_session_data(const Container& container, const protocol::SessionData& data) override {
    // Data without syn_info and a SYN+ACK are counted as others and get no reply, so an answer is
    // not answered in turn.
    if (!data.syn_info || data.is_flags_contain(protocol::SessionData::kAck)) {
      ++others;
      return {};
    }
    // Counted before the switch is read, so a SYN ignored while answering is false still shows
    // here, and a resent SYN counts again.
    ++syns;
    if (!answering.load()) return {};
    protocol::SessionData ack;
    ack.session_id = types::IncreaseId(0);
    // The caller's sequence and session id go back to it, which lets it match the reply to its
    // SYN.
    ack.syn_info = protocol::SessionSynInfo{data.syn_info->sequence, types::IncreaseId(kSession), 0};
    ack.to_session_id = data.session_id;
    {
      // Held only while the payload is read, not across the send, so a test can change answer
      // between two SYNs.
      std::lock_guard l(mu);
      ack.payload = protocol::TailedOwnedData(answer);
    }
    ack.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
    std::vector<protocol::DynamicPackage> one;
    one.emplace_back(std::move(ack));
    // send_packages fails without a default tunnel or with packages unsent, so answers can stay
    // behind syns.
    if (container->send_packages(std::move(one)).ok()) ++answers;
    return {};
  }
  HalvoResult<void> on_tcp_syn_connection(const Container&, const protocol::TcpSynConnection&,
                                          const interface::AcceptInterface&) override {
    ++tcp_syns;
    return {};
  }
  HalvoResult<void> on_tcp_ack_connection(const Container&, const protocol::TcpAckConnection&,
                                          const interface::AcceptInterface&) override {
    return {};
  }
  HalvoResult<void> on_udp_tcp_syn_connection(const Container&, const protocol::TcpSynConnection&) override {
    ++reverse_requests;
    return {};
  }
  std::shared_ptr<stream::StreamContainer> stream_of(const stream::RemoteSequence&) const override { return nullptr; }

  std::atomic<bool> answering{true};
  std::mutex mu;
  std::vector<uint8_t> answer{'o', 'k'};
  std::atomic<int> syns{0};
  std::atomic<int> answers{0};
  std::atomic<int> others{0};
  std::atomic<int> tcp_syns{0};
  std::atomic<int> reverse_requests{0};
};

// The stack's stream builders, remembered as they are made.
class KeptBuilders final : public stream::StreamBuilderFactory {
 public:
  stream::ConnectStreamBuilderRef connect_stream(const StreamContainerRef& s,
                                                 const BuildTunnelParams& params) override {
    auto b = real_->connect_stream(s, params);
    std::lock_guard l(mu);
    // The cast gives null for another builder type. The null is stored too, so indexes keep
    // following the recorded calls.
    connects.push_back(std::dynamic_pointer_cast<ConnectStreamBuilder>(b));
    return b;
  }
  stream::AcceptStreamBuilderRef accept_stream(const StreamContainerRef& s) override { return real_->accept_stream(s); }
  stream::ConnectStreamActionRef connect_tcp_stream(const StreamContainerRef& s, const DynamicTunnel& t) override {
    return keep(real_->connect_tcp_stream(s, t));
  }
  stream::ConnectStreamActionRef reverse_tcp_stream(const StreamContainerRef& s, const Endpoint& local,
                                                    const Endpoint& remote) override {
    return keep(real_->reverse_tcp_stream(s, local, remote));
  }
  stream::ConnectStreamActionRef connect_package_stream(const StreamContainerRef& s) override {
    return keep(real_->connect_package_stream(s));
  }
  // The argument comes from the real factory before the lock is taken, so mu is not held while an
  // action is made.
  stream::ConnectStreamActionRef keep(stream::ConnectStreamActionRef a) {
    std::lock_guard l(mu);
    actions.push_back(a);
    return a;
  }
  // Null means either that fewer than i + 1 connects were recorded or that this entry was of
  // another type.
  std::shared_ptr<ConnectStreamBuilder> builder(size_t i = 0) {
    std::lock_guard l(mu);
    return i < connects.size() ? connects[i] : nullptr;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<ConnectStreamBuilder>> connects;
  std::vector<stream::ConnectStreamActionRef> actions;

 private:
  std::shared_ptr<stream::StreamBuilderFactory> real_ = make_stack_stream_builders();
};

}  // namespace tolm_yro::tunnel::builder::test
