// zel-stack-folders: the object stacks' folders for a run on this machine.
// Each root given gets a fresh etc/ of its own device: gateway.toml on a
// loopback port the kernel hands out, etc/desc/device.desc and .sec, the
// device's owner (owner.desc and .sec) and, in etc/known_peers, every other
// device of the set (signed, its endpoints static WAN ones) with its owner.
// What else lies under a root (data, logs, configuration) stays. For every
// root it prints one line:
//
//   <root> device=<device id> owner=<owner id> udp=<port>
//
//   zel-stack-folders <root>... [--tcp] [--no-known-peers] [--sn <sn.desc>]
//                     [--endpoint <udp|tcp>:<address>:<port>]... [--owner-key <file>]
//
// --sn copies a super node's device file to each etc/desc/sn.desc (with
// --no-known-peers the devices then find each other through it).
// --endpoint gives the addresses the device binds and announces in place of
// a loopback port (a device for a real network: the host's public address);
// --owner-key writes the owner's key to that file instead of under the
// root, for one root only.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tolm_test/temp_dir.h"
#include "tolm_util/util/command_line.h"
#include "zel_rivo_testing/stack_folders.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  CLI::App app{"zel-stack-folders: object stack folders of devices that know one another"};
  std::vector<std::string> roots;
  zel_rivo_testing::StackFolderOptions options;
  bool no_known = false;
  std::string sn;
  std::vector<std::string> endpoints;
  std::string owner_key;
  app.add_option("roots", roots, "one root per device")->required();
  app.add_flag("--tcp", options.tcp, "a TCP endpoint beside the UDP one");
  app.add_flag("--no-known-peers", no_known, "leave etc/known_peers empty");
  app.add_option("--sn", sn, "a super node's device file for etc/desc/sn.desc");
  app.add_option("--endpoint", endpoints, "an endpoint the device binds and announces, udp:203.0.113.7:8050");
  app.add_option("--owner-key", owner_key, "where the owner's key goes (one root only)");
  if (auto end = tolm_util::util::parse_command_line(app, argc, argv)) return *end;
  options.known_peers = !no_known;
  for (const auto& text : endpoints) {
    auto ep = zel_rivo_testing::parse_device_endpoint(text);
    if (!ep.ok()) {
      std::fprintf(stderr, "zel-stack-folders: %s\n", ep.error().to_string().c_str());
      return tolm_util::util::kUsageErrorExit;
    }
    options.endpoints.push_back(*ep);
  }
  if (!owner_key.empty()) {
    if (roots.size() != 1) {
      std::fprintf(stderr, "zel-stack-folders: --owner-key takes one root\n");
      return tolm_util::util::kUsageErrorExit;
    }
    options.owner_key_file = fs::absolute(owner_key);
  }

  // Made whole in a scratch folder, then each etc/ moved under its root.
  tolm_test::TestTempDir scratch;
  auto made = zel_rivo_testing::make_stack_folders(scratch.path(), roots.size(), options);
  if (!made.ok()) {
    std::fprintf(stderr, "zel-stack-folders: %s\n", made.error().to_string().c_str());
    return 1;
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    const fs::path root = fs::absolute(roots[i]);
    const fs::path etc = root / "etc";
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::remove_all(etc, ec);
    if (!ec) fs::copy((*made)[i].root / "etc", etc, fs::copy_options::recursive, ec);
    if (!ec && !sn.empty()) fs::copy_file(sn, etc / "desc" / "sn.desc", fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "zel-stack-folders: %s: %s\n", etc.string().c_str(), ec.message().c_str());
      return 1;
    }
    const auto& f = (*made)[i];
    std::printf("%s device=%s owner=%s udp=%u\n", root.string().c_str(), f.device_id.to_string().c_str(),
                f.owner_id.to_string().c_str(), static_cast<unsigned>(f.udp_port));
  }
  return 0;
}
