#pragma once
// The debug stub's command language: one command text (everything a client
// sent before closing its side) becomes a DebugCommand, or the complete
// reply that tells the client why it did not:
//
//   auto parsed = co_await DebugCommand::parse(stack, "yro-debug ping <device id> 2 5");
//
// The text is split at every single space, kept as it is otherwise (a line
// end the client sent stays in the last word), and the first word is taken
// as the program name. Numbers are decimal of their width only; remotes are
// device ids, searched in the stack's device cache, or paths of device
// description files, whose device goes into the cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/stack/yro_stack.h"

namespace CLI {
class App;
}

namespace tolm_yro::debug {

using tolm_base::ChunkId;
using tolm_base::DeviceId;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::Device;
using tolm_base::objects::object_impl::File;

inline constexpr std::string_view kStubTarget = "tolm_yro::debug::stub";

struct DebugCommand {
  struct Test {};
  struct Ping {
    Device remote;
    uint32_t count = 0;
    std::chrono::seconds timeout{};
  };
  struct Nc {
    Device remote;
    uint16_t port = 0;
  };
  struct GetChunk {
    std::vector<DeviceId> remotes;
    uint32_t timeout = 0;
    ChunkId chunk_id;
    std::string local_path;
  };
  struct GetFile {
    std::vector<DeviceId> remotes;
    uint32_t timeout = 0;
    File file;
    std::string local_path;
  };
  struct PutChunk {
    std::string local_path;
  };
  struct PutFile {
    std::string local_path;
  };
  struct SnConnStatus {
    uint64_t timeout = 0;
  };
  struct BenchDatagram {
    Device remote;
    bool plaintext = false;
    std::chrono::seconds timeout{};
  };
  using Variant = std::variant<Test, Ping, Nc, GetChunk, GetFile, PutChunk, PutFile, SnConnStatus, BenchDatagram>;

  // A command, or the complete reply to a text that is none.
  using Parsed = std::variant<DebugCommand, std::string>;

  Variant value;

  // The command definitions, anew for every command.
  static std::unique_ptr<CLI::App> app();
  // The stack is held weakly across the parse's waits (the device cache's
  // searches); one gone meanwhile fails the remote's load ("stack is gone").
  static boost::asio::awaitable<Parsed> parse(stack::WeakYroStack stack, std::string text);
  // A device id found in the device cache, or a device description file.
  static boost::asio::awaitable<HalvoResult<Device>> load_remote_desc(stack::WeakYroStack stack, std::string text);
};

}  // namespace tolm_yro::debug
