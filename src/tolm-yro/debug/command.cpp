/*
 * Turns one line of debug text into either a typed DebugCommand or the reply string to send back.
 * DebugCommand::parse splits the text into words, lets a CLI11 parser built from the subcommand
 * table check their shape, then converts each argument itself, so the wording of a bad value's
 * reply is decided here. Remotes go through load_remote_desc, which asks the stack's device cache
 * or reads a description file from the debug folder. The stack is held weakly and locked for short
 * stretches only, so a parse waiting on a search does not keep it alive.
 */
#include "tolm_yro/debug/command.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/trusted_file.h"
#include "debug/transfer.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::debug {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// The views point at string literals in the table below, so they stay valid for the whole program.
// A row built from temporary strings would dangle.
struct Subcommand {
  std::string_view name;
  std::vector<std::string_view> args;
};

const std::vector<Subcommand>& subcommands() {
  // The order of the names in a row is the order of the words on the command line. parse looks the
  // values up again by these same names, so a rename here has to be made there too.
  static const std::vector<Subcommand> table{
      {"test", {}},
      {"ping", {"remote", "count", "timeout"}},
      {"nc", {"remote", "port"}},
      {"get_chunk", {"remotes", "timeout", "chunk_id", "local_path"}},
      {"get_file", {"remotes", "timeout", "file_id", "local_path"}},
      {"put_chunk", {"local_path"}},
      {"put_file", {"local_path"}},
      {"sn_conn_status", {"timeout"}},
      {"bench_datagram", {"remote", "plaintext", "timeout"}},
  };
  return table;
}

// Every word at each single space: two spaces give an empty word, and
// nothing is trimmed.
std::vector<std::string> split_words(const std::string& text) {
  // The result has at least one word, even for empty text, and parse relies on that. "x  test"
  // gives "x", "" and "test".
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t sp = text.find(' ', start);
    if (sp == std::string::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
}

// A decimal number of T's width and nothing else ("+1", "0x1", " 1" and
// "1\r\n" are not).
template <class T>
std::optional<T> decimal(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  T v{};
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v, 10);
  // The error code catches a number too large for T, such as 65536 for 16 bits. The end check
  // catches digits followed by something else, such as "5\r\n".
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// T must be the type that decimal was tried with, because the width in the text comes from its
// size: uint16_t gives "16 bits".
template <class T>
std::string bad_number(std::string_view name, const std::string& text) {
  return "invalid " + std::string(name) + " " + text + ": not a decimal number of " +
         std::to_string(sizeof(T) * 8) + " bits\r\n";
}

// A local path of a transfer command, refused unless it lies in the debug
// folder.
std::optional<std::string> refused_local_path(const std::filesystem::path& folder, const std::string& text) {
  // Only the outcome of the check is used. The command keeps the path as the client wrote it, not
  // the resolved one.
  auto real = transfer::confine(folder, text);
  if (real.ok()) return std::nullopt;
  return "invalid local_path " + text + ": " + real.error().to_string() + "\r\n";
}

std::string load_remote_failed(const std::string& text, const HalvoError& e) {
  return "load remote desc " + text + " failed for " + e.to_string() + "\r\n";
}

HalvoError stack_gone() { return HalvoError(HalvoErrorCode::ErrorState, "stack is gone"); }

// The device cache's answer on the awaiting task's executor; none when the
// wait was cancelled or the stack is gone. The stack is held only as the
// search starts, not across the wait.
boost::asio::awaitable<std::optional<Device>> search_device(stack::WeakYroStack stack, DeviceId id) {
  // The outer optional tells whether the wait was answered at all, the inner one whether the
  // search found a device; both misses come out as none. Capturing by reference works because
  // stack and id live in this coroutine's frame until the wait ends.
  auto got = co_await tolm_asio::await_callback<std::optional<Device>>([&stack, &id](auto done) {
    auto s = stack.lock();
    if (!s) return done(std::nullopt);
    s->device_cache().search(id, std::move(done));
  });
  co_return got ? std::move(*got) : std::nullopt;
}

}  // namespace

std::unique_ptr<CLI::App> DebugCommand::app() {
  auto app = std::make_unique<CLI::App>("yro stack debug", "yro-debug");
  // "-h" is the host; help stays at --help only (a request for it is a
  // parser reply like any other).
  app->set_help_flag("--help", "Print this help message and exit");
  // The default strings only shape the help text; CLI11 does not store them as values.
  app->add_option("-h,--host", "connect remote host")->type_name("host")->default_str("127.0.0.1");
  app->add_option("-p,--port", "local server port")->type_name("port")->default_str("12345");
  // Zero subcommands is accepted so that parse can give its own "no subcommand" reply instead of a
  // parser error.
  app->require_subcommand(0, 1);
  for (const auto& sub : subcommands()) {
    auto* cmd = app->add_subcommand(std::string(sub.name));
    // A name without dashes is a positional argument to CLI11, filled in the order it was added.
    // Being required, a missing one is reported by the parser before any conversion starts.
    for (auto arg : sub.args) cmd->add_option(std::string(arg))->required();
  }
  return app;
}

// Text that reads as a device id is only searched for, and a miss does not fall back to a file of
// that name. Other text is taken as the path of a description file. Both arguments are taken by
// value because the coroutine outlives the caller's expression.
boost::asio::awaitable<HalvoResult<Device>> DebugCommand::load_remote_desc(stack::WeakYroStack stack,
                                                                           std::string text) {
  const HalvoError not_found(HalvoErrorCode::NotFound, "not found");
  if (auto id = DeviceId::from_str(text); id.ok()) {
    auto found = co_await search_device(stack, *id);
    if (!found) co_return not_found;
    co_return std::move(*found);
  }
  // An empty entry names no file, and a zero byte would cut the path short once it reaches the
  // system as a C string.
  if (text.empty() || text.find('\0') != std::string::npos) co_return not_found;
  // Description files are read from the debug folder only, through the
  // descriptor opened beneath it.
  std::filesystem::path folder;
  // The lock ends with this if, so the stack is not kept alive across the search further down.
  if (auto s = stack.lock()) {
    folder = transfer::files_folder(s->config());
  } else {
    co_return stack_gone();
  }
  HALVO_CO_TRY(auto real, transfer::confine(folder, text));
  auto file = transfer::open_confined(folder, real);
  // A missing file gets the same plain "not found" as an unknown id, while other open errors keep
  // their own text.
  if (!file.ok() && file.error().code() == HalvoErrorCode::NotFound) co_return not_found;
  if (!file.ok()) co_return std::move(file).error();
  std::vector<uint8_t> buffer;
  HALVO_CO_CHECK(tolm_base::objects::object_file::read_open_file_into(file->fd(), real.string(), buffer));
  HALVO_CO_TRY(auto loaded, tolm_base::codec::raw::decode<Device>(buffer));
  Device device = std::move(loaded.first);
  // The id is derived from the description inside the file; the file's name plays no part.
  HALVO_CO_TRY(auto id, tolm_base::device_id(device.desc));
  // The device is added only when the search gives none, so an entry already known is not
  // replaced. The stack may have gone during the wait, hence the fresh lock.
  if (!co_await search_device(stack, id)) {
    auto s = stack.lock();
    if (!s) co_return stack_gone();
    s->device_cache().add(id, device);
  }
  co_return device;
}

boost::asio::awaitable<DebugCommand::Parsed> DebugCommand::parse(stack::WeakYroStack stack, std::string text) {
  // With the stack gone this stays empty, and commands without a remote or a path, such as test,
  // still parse.
  std::filesystem::path folder;
  if (auto s = stack.lock()) folder = transfer::files_folder(s->config());
  // The first word stands for the program name and is dropped below: "x ping a" leaves "a", "ping"
  // in reversed order. Text of one word leaves no arguments, so a lone "test" is answered with "no
  // subcommand".
  auto words = split_words(text);
  auto definitions = app();
  // CLI11 takes the words after the program name, last first.
  std::vector<std::string> args(words.rbegin(), words.rend() - 1);
  try {
    definitions->parse(args);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // CLI11's exit does not end the process. It prints help to the first stream and errors to the
    // second, and one of them becomes the reply.
    definitions->exit(e, out, err);
    co_return out.str() + err.str();
  }
  const auto chosen = definitions->get_subcommands();
  if (chosen.empty()) co_return std::string("no subcommand\r\n");
  const CLI::App& cmd = *chosen.front();
  const std::string name = cmd.get_name();
  // The key must be one of the chosen row's names, since CLI11 throws for an option it does not
  // know.
  auto arg = [&cmd](const char* key) { return cmd.get_option(key)->as<std::string>(); };

  auto remote = [&stack](const std::string& t) { return load_remote_desc(stack, t); };

  if (name == "test") co_return DebugCommand{Test{}};
  if (name == "ping" || name == "nc" || name == "bench_datagram") {
    // The remote is resolved before the numbers are checked, so with both wrong the reply is about
    // the remote. A description file may thus enter the device cache even though the command is
    // then refused.
    const std::string remote_text = arg("remote");
    auto dev = co_await remote(remote_text);
    if (!dev.ok()) co_return load_remote_failed(remote_text, dev.error());
    if (name == "ping") {
      const auto count = decimal<uint32_t>(arg("count"));
      if (!count) co_return bad_number<uint32_t>("count", arg("count"));
      const auto timeout = decimal<uint64_t>(arg("timeout"));
      if (!timeout) co_return bad_number<uint64_t>("timeout", arg("timeout"));
      co_return DebugCommand{Ping{std::move(*dev), *count, std::chrono::seconds(*timeout)}};
    }
    if (name == "nc") {
      const auto port = decimal<uint16_t>(arg("port"));
      if (!port) co_return bad_number<uint16_t>("port", arg("port"));
      co_return DebugCommand{Nc{std::move(*dev), *port}};
    }
    const auto plaintext = decimal<uint32_t>(arg("plaintext"));
    if (!plaintext) co_return bad_number<uint32_t>("plaintext", arg("plaintext"));
    const auto timeout = decimal<uint64_t>(arg("timeout"));
    if (!timeout) co_return bad_number<uint64_t>("timeout", arg("timeout"));
    co_return DebugCommand{BenchDatagram{std::move(*dev), *plaintext != 0, std::chrono::seconds(*timeout)}};
  }
  if (name == "get_chunk" || name == "get_file") {
    std::vector<DeviceId> remotes;
    const std::string list = arg("remotes");
    size_t start = 0;
    for (;;) {
      // "a,b" gives "a" with start moving to 2, then "b" as the last entry. "a,,b" or a trailing
      // comma gives an empty entry, whose lookup fails and ends the whole command.
      const size_t comma = list.find(',', start);
      std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      auto dev = co_await remote(entry);
      if (!dev.ok()) co_return load_remote_failed(entry, dev.error());
      auto id = tolm_base::device_id(dev->desc);
      if (!id.ok()) co_return load_remote_failed(entry, id.error());
      remotes.push_back(*id);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const std::string local_path = arg("local_path");
    const std::string timeout_text = arg("timeout");
    if (name == "get_chunk") {
      const std::string chunk_text = arg("chunk_id");
      auto chunk = ChunkId::from_str(chunk_text);
      if (!chunk.ok()) co_return "load chunk_id " + chunk_text + " fail: " + chunk.error().to_string() + "\r\n";
      if (auto refused = refused_local_path(folder, local_path)) co_return std::move(*refused);
      const auto timeout = decimal<uint32_t>(timeout_text);
      if (!timeout) co_return bad_number<uint32_t>("timeout", timeout_text);
      co_return DebugCommand{GetChunk{std::move(remotes), *timeout, *chunk, local_path}};
    }
    // Unlike the chunk id's, this reply has no line end.
    const std::string file_text = arg("file_id");
    tolm_base::base::text::HexError hex_error;
    auto bytes = tolm_base::base::text::hex_decode(file_text, &hex_error);
    if (!bytes)
      co_return "load file_id " + file_text + " fail: " + HalvoError::from_hex(hex_error.message()).to_string();
    auto file = tolm_base::codec::raw::decode_all<File>(*bytes);
    if (!file.ok()) co_return "load file_id " + file_text + " fail: " + file.error().to_string();
    if (auto refused = refused_local_path(folder, local_path)) co_return std::move(*refused);
    const auto timeout = decimal<uint32_t>(timeout_text);
    if (!timeout) co_return bad_number<uint32_t>("timeout", timeout_text);
    co_return DebugCommand{GetFile{std::move(remotes), *timeout, std::move(*file), local_path}};
  }
  if (name == "put_chunk" || name == "put_file") {
    std::string local_path = arg("local_path");
    if (auto refused = refused_local_path(folder, local_path)) co_return std::move(*refused);
    if (name == "put_chunk") co_return DebugCommand{PutChunk{std::move(local_path)}};
    co_return DebugCommand{PutFile{std::move(local_path)}};
  }
  if (name == "sn_conn_status") {
    const auto timeout = decimal<uint64_t>(arg("timeout"));
    if (!timeout) co_return bad_number<uint64_t>("timeout", arg("timeout"));
    co_return DebugCommand{SnConnStatus{*timeout}};
  }
  // Each name in the table has its branch above, so this is reached only if a row is added without
  // one.
  co_return "invalid subcommand " + name + "\r\n";
}

}  // namespace tolm_yro::debug
