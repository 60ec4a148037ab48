/*
 * Runs DebugCommand::parse on whole command lines against a test stack whose debug folder is a
 * temporary directory. The fixture's helpers unwrap the result: command expects a given command
 * type, reply expects text. The tests cover the conversion of arguments, the exact or leading text
 * of refusals, and the device cache being filled from a description file. Devices are put into the
 * cache by hand where an id has to resolve.
 */
#include "tolm_yro/debug/command.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::debug {
namespace {

using protocol::test::Identity;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

class DebugCommandTest : public ::testing::Test {
 protected:
  DebugCommand::Parsed parse(const std::string& text) { return io_.run(DebugCommand::parse(t_.stack, text)); }
  // The reply to a text that is no command.
  std::string reply(const std::string& text) {
    // On a command where text was expected the test fails but goes on with an empty string, so one
    // bad case does not hide the others.
    auto p = parse(text);
    EXPECT_TRUE(std::holds_alternative<std::string>(p)) << text;
    return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::string();
  }
  template <class T>
  T command(const std::string& text) {
    // The result is unwrapped in two steps: first text or command, then which command. Unexpected
    // text is put into the failure message, which shows why the line was refused. T must be
    // default constructible for the failing paths.
    auto p = parse(text);
    if (auto* r = std::get_if<std::string>(&p)) {
      ADD_FAILURE() << text << " -> " << *r;
      return T{};
    }
    auto* c = std::get_if<T>(&std::get<DebugCommand>(p).value);
    EXPECT_TRUE(c) << text;
    return c ? std::move(*c) : T{};
  }
  // Mirrors the text parse builds when a remote cannot be loaded, so a change of wording there
  // must be made here as well.
  std::string not_found(const std::string& what) {
    return "load remote desc " + what + " failed for " + HalvoError(HalvoErrorCode::NotFound, "not found").to_string() +
           "\r\n";
  }

  // Static because it is called from a member's initializer and needs nothing of the fixture.
  static stack::YroStackConfig in_folder(const std::filesystem::path& folder) {
    stack::YroStackConfig c;
    c.debug_folder = folder.string();
    return c;
  }
  std::string in_dir(const std::string& name) const { return (dir_.path() / name).string(); }

  const Identity& peer_ = protocol::test::secp_identity2();
  // The same identity the test stack is built with below. It still counts as unknown to the device
  // cache until a test adds it.
  const Identity& other_ = protocol::test::secp_identity();
  // Must be declared before t_, whose initializer reads its path. Members are destroyed in
  // reverse, so the stack goes before the threads and the directory.
  tolm_test::TestTempDir dir_;
  tolm_yro::test::IoThreads io_;
  stack::test::TestStack t_ = stack::test::make_test_stack(protocol::test::secp_identity(), {}, in_folder(dir_.path()));
};

TEST_F(DebugCommandTest, ConvertsEachSubcommandsArguments) {
  t_.stack->device_cache().add(peer_.id, peer_.device);
  t_.stack->device_cache().add(other_.id, other_.device);
  const std::string peer = peer_.id.to_string();

  // The first word only fills the program name's place, so "x" does as well as "yro-debug".
  auto ping = command<DebugCommand::Ping>("x ping " + peer + " 2 5");
  EXPECT_EQ(ping.remote.desc, peer_.device.desc);
  EXPECT_EQ(ping.count, 2u);
  EXPECT_EQ(ping.timeout, std::chrono::seconds(5));
  // The largest values that fit, 2^32 - 1 and 2^64 - 1; one more is refused in the next test. Only
  // the count is compared here.
  EXPECT_EQ(command<DebugCommand::Ping>("x ping " + peer + " 4294967295 18446744073709551615").count, 4294967295u);

  auto nc = command<DebugCommand::Nc>("yro-debug nc " + peer + " 65535");
  EXPECT_EQ(nc.port, 65535);
  // Zero is false and other numbers are true, so 7 counts as plaintext just as 1 does.
  for (const char* v : {"0", "1", "7"})
    EXPECT_EQ(command<DebugCommand::BenchDatagram>("x bench_datagram " + peer + " " + v + " 3").plaintext,
              std::string(v) != "0");

  // Calculated from real bytes so that its text form is one that ChunkId::from_str accepts.
  const auto chunk = tolm_base::ChunkId::calculate(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(chunk.ok());
  auto get = command<DebugCommand::GetChunk>("x get_chunk " + peer + "," + other_.id.to_string() + " 60 " +
                                             chunk->to_string() + " " + in_dir("c"));
  // The ids keep the order in which they were listed.
  EXPECT_EQ(get.remotes, (std::vector<DeviceId>{peer_.id, other_.id}));
  EXPECT_EQ(get.timeout, 60u);
  EXPECT_EQ(get.chunk_id, *chunk);
  EXPECT_EQ(get.local_path, in_dir("c"));

  // The line end the client sent stays in the last word.
  EXPECT_EQ(command<DebugCommand::PutFile>("x put_file " + in_dir("b\r\n")).local_path, in_dir("b\r\n"));
  // Neither file is created, so this also shows that a path need not exist to be accepted at parse
  // time.
  EXPECT_EQ(command<DebugCommand::PutChunk>("x put_chunk " + in_dir("c")).local_path, in_dir("c"));
  EXPECT_EQ(command<DebugCommand::SnConnStatus>("x sn_conn_status 9").timeout, 9u);
  command<DebugCommand::Test>("x test");
  command<DebugCommand::Test>("x --host 1.2.3.4 -p 9 test");
}

TEST_F(DebugCommandTest, RepliesToWhatDoesNotParse) {
  // Only the peer is added; the other identity plays the stranger whose search finds nothing.
  t_.stack->device_cache().add(peer_.id, peer_.device);
  const std::string peer = peer_.id.to_string();
  const std::string stranger = other_.id.to_string();
  struct Case {
    std::string text;
    std::string reply;
  };
  // Where several arguments are bad, the reply shows which check comes first: "/p" lies outside
  // the debug folder, but the unknown remote is reported. 4294967296 and 65536 are each one past
  // the range of their type.
  const std::vector<Case> exact{
      {"", "no subcommand\r\n"},
      {"test", "no subcommand\r\n"},
      {"x ping " + stranger + " 1 1", not_found(stranger)},
      {"x ping " + in_dir("no-such-device-file") + " 1 1", not_found(in_dir("no-such-device-file"))},
      {"x get_chunk " + peer + "," + stranger + " 60 c /p", not_found(stranger)},
      {"x get_chunk " + peer + ",," + peer + " 60 c /p", not_found("")},
      {"x ping " + peer + " 4294967296 1", "invalid count 4294967296: not a decimal number of 32 bits\r\n"},
      {"x ping " + peer + " +1 1", "invalid count +1: not a decimal number of 32 bits\r\n"},
      {"x ping " + peer + " 1 5\r\n", "invalid timeout 5\r\n: not a decimal number of 64 bits\r\n"},
      {"x nc " + peer + " 65536", "invalid port 65536: not a decimal number of 16 bits\r\n"},
      {"x bench_datagram " + peer + " 0x1 1", "invalid plaintext 0x1: not a decimal number of 32 bits\r\n"},
      {"x sn_conn_status -", "invalid timeout -: not a decimal number of 64 bits\r\n"},
  };
  for (const auto& c : exact) EXPECT_EQ(reply(c.text), c.reply) << c.text;

  // Only the start and the line end are compared, as the middle is the id parser's own error text.
  // A search backwards from position 0 matches only at the start.
  auto chunk_reply = reply("x get_chunk " + peer + " 60 notachunk /p");
  EXPECT_EQ(chunk_reply.rfind("load chunk_id notachunk fail: err: (", 0), 0u) << chunk_reply;
  EXPECT_EQ(chunk_reply.substr(chunk_reply.size() - 2), "\r\n");
  // The file id's replies have no line end, for bad hex and bad bytes alike.
  for (const char* bad : {"zz", "abc", "00ff"}) {
    auto r = reply("x get_file " + peer + " 60 " + bad + " /p");
    EXPECT_EQ(r.rfind("load file_id " + std::string(bad) + " fail: err: (", 0), 0u) << r;
    EXPECT_NE(r.back(), '\n') << r;
  }
  // The parser's own messages: a missing or extra argument, an unknown
  // subcommand, an empty word, help.
  for (const std::string text : {"x ping", "x nosuch", "x test extra", "x  test", "x --help", "x ping a b c d"}) {
    // The wording belongs to CLI11 and is not pinned; the reply must just be non-empty and differ
    // from parse's own "no subcommand".
    auto r = reply(text);
    EXPECT_FALSE(r.empty()) << text;
    EXPECT_NE(r, "no subcommand\r\n") << text;
  }
  EXPECT_NE(reply("x ping").find("remote"), std::string::npos);
  EXPECT_NE(reply("x --help").find("yro stack debug"), std::string::npos);
}

TEST_F(DebugCommandTest, ARemoteFromADescriptionFileGoesIntoTheDeviceCache) {
  const auto& dir = dir_.path();
  const auto path = (dir / "peer.desc").string();
  auto bytes = tolm_base::codec::raw::to_vec(peer_.device);
  ASSERT_TRUE(bytes.ok());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // parse opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
  // Shows the peer is unknown beforehand, so finding it afterwards is the work of the parse.
  ASSERT_FALSE(t_.stack->device_cache().get(peer_.id));
  auto nc = command<DebugCommand::Nc>("x nc " + path + " 84");
  EXPECT_EQ(nc.remote.desc, peer_.device.desc);
  EXPECT_TRUE(t_.stack->device_cache().get(peer_.id));
  // Then known by id.
  EXPECT_EQ(command<DebugCommand::Nc>("x nc " + peer_.id.to_string() + " 84").remote.desc, peer_.device.desc);
  // A file that holds no device: the load's own error.
  const auto junk = (dir / "junk").string();
  // Bytes that do not decode as a device. The reply still names the path, followed by the
  // decoder's error.
  std::ofstream(junk) << "junk";
  auto r = reply("x nc " + junk + " 84");
  EXPECT_EQ(r.rfind("load remote desc " + junk + " failed for err: (", 0), 0u) << r;
}

}  // namespace
}  // namespace tolm_yro::debug
