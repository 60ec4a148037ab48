// The debug stub's command parser over any text a client can send: the
// words, the nine subcommands' numbers, chunk id texts and hexadecimal
// file ids, remotes by id or by description path. The stack's device cache
// knows one device and answers not found for every other id; the debug
// folder does not exist, so no input reaches a file. A text is a command or
// a reply that is not empty; a command's remotes are the known device, and
// its local paths lie in the folder.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_quiet_log.h"
#include "tolm_yro/debug/command.h"
#include "tolm_yro/sn/device_cache.h"
#include "yro_fuzz_stack.h"

namespace {

using tolm_yro::debug::DebugCommand;

constexpr std::string_view kFolder = "/nonexistent/yro-debug";

struct Rig {
  boost::asio::io_context io;
  tolm_yro::stack::YroStackRef stack;
  tolm_base::DeviceId known;
  Rig() {
    tolm_yro::stack::YroStackConfig config;
    config.debug_folder = std::string(kFolder);
    const auto& local = yro_fuzz::secp_device();
    stack = yro_fuzz::fuzz_stack(yro_fuzz::secp_key(), local, yro_fuzz::manual_scheduler(), nullptr, config);
    known = *tolm_base::device_id(local.desc);
    stack->device_cache().add(known, local);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// What the parser lets through as a local path: inside the folder, no "..".
void check_path(const std::string& text) {
  const std::filesystem::path p = std::filesystem::path(text).lexically_normal();
  const std::filesystem::path folder(kFolder);
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  if (in_folder != folder.end() || in_path == p.end()) std::abort();
  for (const auto& part : std::filesystem::path(text))
    if (part == "..") std::abort();
}

void check_remotes(const std::vector<tolm_base::DeviceId>& remotes) {
  if (remotes.empty()) std::abort();
  for (const auto& id : remotes)
    if (id != rig().known) std::abort();
}

void check_remote(const tolm_base::Device& device) {
  if (*tolm_base::device_id(device.desc) != rig().known) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  Rig& r = rig();
  std::optional<DebugCommand::Parsed> parsed;
  boost::asio::co_spawn(r.io, DebugCommand::parse(r.stack, std::string(reinterpret_cast<const char*>(data), size)),
                        [&parsed](std::exception_ptr e, DebugCommand::Parsed p) {
                          // Every failure is a reply; nothing escapes.
                          if (e) std::abort();
                          parsed = std::move(p);
                        });
  r.io.restart();
  r.io.run();
  if (!parsed) std::abort();
  if (auto* reply = std::get_if<std::string>(&*parsed)) {
    if (reply->empty()) std::abort();
    return 0;
  }
  std::visit(
      [](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, DebugCommand::Ping> || std::is_same_v<T, DebugCommand::Nc> ||
                      std::is_same_v<T, DebugCommand::BenchDatagram>) {
          check_remote(cmd.remote);
        } else if constexpr (std::is_same_v<T, DebugCommand::GetChunk> || std::is_same_v<T, DebugCommand::GetFile>) {
          check_remotes(cmd.remotes);
          check_path(cmd.local_path);
        } else if constexpr (std::is_same_v<T, DebugCommand::PutChunk> || std::is_same_v<T, DebugCommand::PutFile>) {
          check_path(cmd.local_path);
        }
      },
      std::get<DebugCommand>(*parsed).value);
  return 0;
}
