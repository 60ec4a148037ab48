#pragma once
// Folders of object stacks for tests and local runs: one root per device,
// each laid out as the daemon's root is (the object stack reads nothing
// else):
//
//   <root>/etc/gateway/gateway.toml     stack.yro: the device name, one UDP
//                                       endpoint on 127.0.0.1 (and a TCP one),
//                                       or the endpoints given
//   <root>/etc/desc/device.desc, .sec   the device (owned by a People of its
//                                       own key) and its key, mode 0600
//   <root>/etc/desc/owner.desc, .sec    that People (its OOD list the device);
//                                       the key elsewhere when asked
//   <root>/etc/known_peers/<id>.desc    every other device of the set, its
//                                       body listing its endpoints as static
//                                       WAN ones (dialable without a super
//                                       node), signed: devices only, the
//                                       folder is read as such
//   <root>/etc/known_owners/<id>.desc   the owners of those devices
//   (the stack keeps owner.desc and the known owners in its noc: without a
//   meta chain they are how zones and OODs are found)
//
//   HALVO_TRY(auto folders, make_stack_folders(dir.path(), 2));
//   // folders[0].root is a root for the stack of device 0, which knows 1.
//
// Ports come from the kernel when the folders are made (the sockets that
// drew them are closed before the call returns, so a stack opened later
// binds them: good enough on loopback for a test's lifetime).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/people.h"

namespace zel_rivo_testing {

struct StackFolderOptions {
  // Each device's TCP endpoint beside its UDP one.
  bool tcp = false;
  // Each folder's known_peers lists the other devices.
  bool known_peers = true;
  // The device files' name (gateway.toml's stack.yro.config.device).
  std::string device_name = "device";
  // Fixed UDP (and TCP) ports, one per device; empty: from the kernel.
  std::vector<uint16_t> ports;
  // The endpoints gateway.toml lists for every device in place of the
  // loopback ones (addresses of the host that peers reach); `tcp` and
  // `ports` then play no part.
  std::vector<tolm_base::Endpoint> endpoints;
  // Where owner.sec goes; empty: beside owner.desc.
  std::filesystem::path owner_key_file;
};

struct StackFolder {
  std::filesystem::path root;
  tolm_base::crypto::PrivateKey key;
  // As the desc file holds it: no endpoints, an unsigned body.
  tolm_base::Device device;
  // As the others' known_peers hold it: its endpoints, the body signed.
  tolm_base::Device announced;
  tolm_base::DeviceId device_id;
  tolm_base::crypto::PrivateKey owner_key;
  tolm_base::People owner;
  tolm_base::ObjectId owner_id;
  uint16_t udp_port = 0;
  uint16_t tcp_port = 0;  // 0 without TCP
};

// `n` folders under `base` ("dev0", "dev1", ...), made afresh.
[[nodiscard]] tolm_base::HalvoResult<std::vector<StackFolder>> make_stack_folders(const std::filesystem::path& base,
                                                                                 size_t n,
                                                                                 StackFolderOptions options = {});

// One folder for a device of its own (fresh keys), knowing `peers`.
[[nodiscard]] tolm_base::HalvoResult<StackFolder> make_stack_folder(const std::filesystem::path& root,
                                                                   const std::vector<tolm_base::Device>& peers,
                                                                   const StackFolderOptions& options = {},
                                                                   std::optional<uint16_t> port = std::nullopt);

// <root>/etc/known_peers/<id>.desc of `device`, as it stands.
[[nodiscard]] tolm_base::HalvoResult<void> write_known_peer(const std::filesystem::path& root,
                                                            const tolm_base::Device& device);

// <root>/etc/known_owners/<id>.desc of a peer's owner.
[[nodiscard]] tolm_base::HalvoResult<void> write_known_owner(const std::filesystem::path& root,
                                                             const tolm_base::People& owner);

// The text of gateway.toml for a device named `device_name` on 127.0.0.1.
std::string gateway_toml(const std::string& device_name, uint16_t udp_port, uint16_t tcp_port);
// The same on the endpoints given.
std::string gateway_toml(const std::string& device_name, const std::vector<tolm_base::Endpoint>& endpoints);

// "udp:203.0.113.7:8050" (or "tcp:[2001:db8::7]:8050"): an endpoint of the
// device; InvalidParam naming the text otherwise.
[[nodiscard]] tolm_base::HalvoResult<tolm_base::Endpoint> parse_device_endpoint(std::string_view text);

// A port the kernel hands out on 127.0.0.1 now, for UDP and TCP alike
// (both were free when it was drawn).
[[nodiscard]] tolm_base::HalvoResult<uint16_t> free_loopback_port();

}  // namespace zel_rivo_testing
