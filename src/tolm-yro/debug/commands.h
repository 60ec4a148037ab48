#pragma once
// The bodies of the debug commands: each writes its progress lines and
// returns nothing or its error text. They hold the stack weakly, taking it
// for each step and never across a wait: a stack let go meanwhile ends, and
// the command with it ("stack is gone").

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolm_yro/debug/command.h"
#include "tolm_yro/debug/stub.h"
#include "tolm_yro/ndn/ndn_host.h"

namespace tolm_yro::debug::commands {

boost::asio::awaitable<CommandOutcome> test(ReplyWriter& out);
boost::asio::awaitable<CommandOutcome> ping(stack::WeakYroStack stack, ReplyWriter& out, const DebugCommand::Ping& cmd);
boost::asio::awaitable<CommandOutcome> nc(stack::WeakYroStack stack, ReplyWriter& out, const DebugCommand::Nc& cmd);
// What the transfer commands work with: the stack's chunk-transfer part
// (a stack made without one, as the parser's test stacks are, has none: the
// commands then answer that the stack has no chunk transfer), the clock
// the download waits run on, the debug folder.
struct TransferHost {
  std::shared_ptr<ndn::NdnHost> ndn;
  std::shared_ptr<types::Scheduler> clock;
  std::filesystem::path folder;
  uint64_t max_chunk_len = 0;
};
boost::asio::awaitable<CommandOutcome> put_chunk(TransferHost host, ReplyWriter& out, const DebugCommand::PutChunk& cmd);
boost::asio::awaitable<CommandOutcome> put_file(TransferHost host, ReplyWriter& out, const DebugCommand::PutFile& cmd);
boost::asio::awaitable<CommandOutcome> get_chunk(TransferHost host, ReplyWriter& out, const DebugCommand::GetChunk& cmd);
boost::asio::awaitable<CommandOutcome> get_file(TransferHost host, ReplyWriter& out, const DebugCommand::GetFile& cmd);
// Payloads of 1 to max_size bytes.
boost::asio::awaitable<CommandOutcome> bench_datagram(stack::WeakYroStack stack, ReplyWriter& out,
                                                      const DebugCommand::BenchDatagram& cmd, uint16_t max_size);

}  // namespace tolm_yro::debug::commands
