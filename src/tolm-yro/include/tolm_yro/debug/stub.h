#pragma once
// The debug stub: a TCP command server a stack runs when its configuration
// carries a debug address, and a datagram echo on vport 3 that other stubs'
// ping and bench_datagram measure.
//
// A client sends one command text and closes its sending direction; the
// stub reads it (30 s at most, on the stack's scheduler clock), runs it and
// writes the replies, then closes. The stub binds loopback addresses only
// (its commands reach the stack and the local files), takes at most 8
// connections at a time and 64 KiB of command text; past either the
// connection is closed without a reply and one error line is logged.
//
// The stub holds its stack weakly; its accept loop holds the stub.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_yro/debug/command.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::ndn {
class NdnHost;
}
namespace tolm_yro::ndn::download {
class DownloadTask;
}

namespace tolm_yro::debug {

// Where a command's replies go; a write that fails is ignored.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual boost::asio::awaitable<void> write(std::string text) = 0;
};

// What a command body returns: nothing, or the error text that is its last
// reply.
using CommandOutcome = std::optional<std::string>;


class DebugStub : public std::enable_shared_from_this<DebugStub> {
 public:
  static constexpr size_t kMaxCommandText = size_t{64} << 10;
  static constexpr size_t kMaxConnections = 8;
  static constexpr std::chrono::seconds kReadTimeout{30};
  static constexpr uint16_t kEchoVport = 3;

  static constexpr uint16_t kBenchDatagramMaxSize = 65534;

  // Binds the TCP listener on the configuration's debug address;
  // bench_datagram sends payloads of 1 to `bench_max_size` bytes. The
  // transfer commands work on `ndn`, the stack's chunk-transfer part (held
  // weakly, as the stack is; none: they answer that there is none).
  static boost::asio::awaitable<HalvoResult<std::shared_ptr<DebugStub>>> open(
      stack::WeakYroStack stack, std::weak_ptr<ndn::NdnHost> ndn, uint16_t bench_max_size = kBenchDatagramMaxSize);
  ~DebugStub();
  DebugStub(const DebugStub&) = delete;
  DebugStub& operator=(const DebugStub&) = delete;

  // The accept loop and the vport-3 echo; an echo vport already bound is
  // logged and the echo does not run.
  void start();
  // The bound TCP port.
  uint16_t port() const;

  // Parses and runs one command, writing its replies.
  boost::asio::awaitable<void> execute(std::string text, ReplyWriter& out);

  // `len` bytes in runs of 10 equal random bytes.
  static std::vector<uint8_t> random_payload(size_t len);

  // Reads the download's state once a second on `clock` until it finishes
  // (nothing), fails ("download err, code: " and the code's name) or stays
  // without speed too long ("download timeout"): 1800 readings until a
  // first speed is seen, `timeout` consecutive ones after.
  static boost::asio::awaitable<CommandOutcome> wait_download(std::shared_ptr<types::Scheduler> clock,
                                                              std::shared_ptr<ndn::download::DownloadTask> task,
                                                              uint32_t timeout);
  // The size of the file at `path`, 0 when it cannot be opened for reading.
  static uint64_t local_file_len(const std::string& path);

 private:
  struct Impl;
  struct Connection;
  DebugStub(stack::WeakYroStack stack, std::unique_ptr<Impl> impl);
  static boost::asio::awaitable<void> listen(std::shared_ptr<DebugStub> self);
  static boost::asio::awaitable<void> serve_connection(std::shared_ptr<DebugStub> self,
                                                       std::shared_ptr<Connection> conn);
  static void echo_turn(const std::weak_ptr<DebugStub>& weak);

  stack::WeakYroStack stack_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolm_yro::debug
