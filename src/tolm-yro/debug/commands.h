#pragma once
// The bodies of the debug commands: each writes its progress lines and
// returns nothing or its error text.

#include <boost/asio/awaitable.hpp>

#include "tolm_yro/debug/command.h"
#include "tolm_yro/debug/stub.h"

namespace tolm_yro::debug::commands {

boost::asio::awaitable<CommandOutcome> test(ReplyWriter& out);
boost::asio::awaitable<CommandOutcome> ping(stack::YroStackRef stack, ReplyWriter& out, const DebugCommand::Ping& cmd);
boost::asio::awaitable<CommandOutcome> nc(stack::YroStackRef stack, ReplyWriter& out, const DebugCommand::Nc& cmd);
// Up to the tracking, which needs the chunk manager (not built yet).
boost::asio::awaitable<CommandOutcome> put_chunk(stack::YroStackRef stack, ReplyWriter& out,
                                                 const DebugCommand::PutChunk& cmd);
boost::asio::awaitable<CommandOutcome> put_file(stack::YroStackRef stack, ReplyWriter& out,
                                                const DebugCommand::PutFile& cmd);
// Payloads of 1 to max_size bytes.
boost::asio::awaitable<CommandOutcome> bench_datagram(stack::YroStackRef stack, ReplyWriter& out,
                                                      const DebugCommand::BenchDatagram& cmd, uint16_t max_size);

}  // namespace tolm_yro::debug::commands
