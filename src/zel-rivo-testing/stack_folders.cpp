/*
 * Builds stack folders on disk, each with a fresh device, its owner, their keys and a
 * gateway.toml. make_stack_folder draws both keys, builds and signs the objects and settles the
 * ports, and only then replaces the root and writes etc/. make_stack_folders repeats this for a
 * numbered set, draws again when the kernel hands out a port already in the set, and last writes
 * the devices and owners into one another's folders. Errors travel up as HalvoResult; what was
 * written before a failure stays on disk.
 */
#include "zel_rivo_testing/stack_folders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/time.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/ecies.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/device_content.h"

namespace zel_rivo_testing {

namespace fs = std::filesystem;
using tolm_base::Device;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

namespace {

// Goes first in a .sec file, ahead of the secret's bytes; make_stack_folder skips this one byte
// when it hashes the key.
constexpr uint8_t kSecpKeyCode = 0x05;

// Creates the parent folders, then creates or truncates the file. The error names the step that
// failed; a file cut short by a failed write stays.
HalvoResult<void> write_file(const fs::path& p, std::span<const uint8_t> bytes, mode_t mode) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return HalvoError::from_io(ec, "mkdir " + p.parent_path().string());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return HalvoError::from_errno(errno, "open " + p.string());
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done. An empty span skips it
  // and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return HalvoError::from_errno(err, "write " + p.string());
    }
    done += static_cast<size_t>(n);
  }
  // The mode as asked, whatever the umask and an older file said.
  const int chmod_rc = ::fchmod(fd, mode);
  // Read before close for the same reason; it counts only when fchmod failed.
  const int err = errno;
  ::close(fd);
  if (chmod_rc != 0) return HalvoError::from_errno(err, "chmod " + p.string());
  return tolm_base::halvo_ok();
}

HalvoResult<void> write_text(const fs::path& p, const std::string& text) {
  return write_file(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644);
}

// Encodes first, so an object that cannot be encoded leaves an older file untouched.
template <class T>
HalvoResult<void> write_object(const fs::path& p, const T& object) {
  HALVO_TRY(auto raw, tolm_base::codec::raw::to_vec(object));
  return write_file(p, raw, 0644);
}

// A private key beside the file form of the same secret, because the secret itself is moved into
// key.
struct Key {
  tolm_base::crypto::PrivateKey key;
  std::vector<uint8_t> sec;  // the .sec file's bytes
};

// sec is filled before the secret is moved into the PrivateKey; the order must stay so.
HalvoResult<Key> fresh_key() {
  HALVO_TRY(auto secret, tolm_base::crypto::ecies::SecretKey::random());
  std::vector<uint8_t> sec{kSecpKeyCode};
  const auto bytes = secret.bytes();
  sec.insert(sec.end(), bytes.begin(), bytes.end());
  return Key{tolm_base::crypto::PrivateKey(std::move(secret)), std::move(sec)};
}

// A socket of `type` bound to 127.0.0.1:`port`; -1 when it cannot be.
int bind_loopback(int type, uint16_t port) {
  // SOCK_CLOEXEC keeps a program started meanwhile from inheriting the socket and holding the
  // port.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel which port a bind to port 0 was given. 0 means the question failed, which
// free_loopback_port counts as a lost draw.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// As a peer's description lists it for others to dial: a static WAN
// endpoint (a stack without super nodes dials only those of a remote).
tolm_base::Endpoint loopback(tolm_base::Protocol protocol, uint16_t port) {
  // The text is made here from a fixed address and a 16-bit port, so the parsed address is used
  // without a check.
  auto ep = tolm_base::Endpoint::from_protocol_addr(
      protocol, *tolm_base::SocketAddr::from_str(fmt::format("127.0.0.1:{}", port)));
  ep.set_area(tolm_base::EndpointArea::Wan);
  return ep;
}

}  // namespace

// Binds udp to port 0, then tries tcp on the number the kernel gave while udp still holds it. If
// the kernel gives 40123 and tcp 40123 is in use, the next attempt draws anew. Both sockets are
// closed before the return, so the port is free but not reserved.
HalvoResult<uint16_t> free_loopback_port() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int udp = bind_loopback(SOCK_DGRAM, 0);
    // Any free port would have done, so a failure here is no clash and no further draw is made.
    if (udp < 0) return HalvoError::from_errno(errno, "bind a udp socket on 127.0.0.1");
    const uint16_t port = bound_port(udp);
    const int tcp = port == 0 ? -1 : bind_loopback(SOCK_STREAM, port);
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return HalvoError(HalvoErrorCode::NotFound, "free_loopback_port: no port free for both udp and tcp in 64 draws");
}

// Writes one block per endpoint in the order given. The name goes between quotes unescaped, so it
// must hold neither quote nor backslash.
std::string gateway_toml(const std::string& device_name, const std::vector<tolm_base::Endpoint>& endpoints) {
  std::string text = fmt::format("[stack.yro.config]\ndevice = \"{}\"\n", device_name);
  for (const auto& ep : endpoints)
    text += fmt::format("\n[[stack.yro.endpoint]]\nprotocol = \"{}\"\nhost = \"{}\"\nport = {}\n",
                        ep.is_tcp() ? "tcp" : "udp", ep.addr().ip.to_string(), ep.addr().port);
  return text;
}

// Splits at the first colon only, so an IPv6 address keeps its own: "tcp:[2001:db8::7]:8050" gives
// "tcp" and "[2001:db8::7]:8050". The protocol must be in lower case.
HalvoResult<tolm_base::Endpoint> parse_device_endpoint(std::string_view text) {
  auto bad = [&] {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("parse_device_endpoint/text error: \"{}\" is no <udp|tcp>:<address>:<port>", text));
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view proto = text.substr(0, colon);
  if (proto != "udp" && proto != "tcp") return bad();
  auto addr = tolm_base::SocketAddr::from_str(text.substr(colon + 1));
  // Port 0 names no fixed port that a peer could dial, so it is refused like an address that does
  // not parse.
  if (!addr.ok() || addr->port == 0) return bad();
  return tolm_base::Endpoint::from_protocol_addr(proto == "tcp" ? tolm_base::Protocol::Tcp : tolm_base::Protocol::Udp,
                                                 *addr);
}

std::string gateway_toml(const std::string& device_name, uint16_t udp_port, uint16_t tcp_port) {
  std::string text = fmt::format(
      "[stack.yro.config]\ndevice = \"{}\"\n\n"
      "[[stack.yro.endpoint]]\nprotocol = \"udp\"\nhost = \"127.0.0.1\"\nport = {}\n",
      device_name, udp_port);
  if (tcp_port != 0)
    text += fmt::format("\n[[stack.yro.endpoint]]\nprotocol = \"tcp\"\nhost = \"127.0.0.1\"\nport = {}\n", tcp_port);
  return text;
}

// The file is named by the id worked out from the descriptor, so writing the same device again
// replaces its file.
HalvoResult<void> write_known_peer(const fs::path& root, const Device& device) {
  HALVO_TRY(auto id, tolm_base::device_id(device.desc));
  return write_object(root / "etc" / "known_peers" / (id.to_string() + ".desc"), device);
}

HalvoResult<void> write_known_owner(const fs::path& root, const tolm_base::People& owner) {
  HALVO_TRY(auto id, owner.desc.calculate_id());
  return write_object(root / "etc" / "known_owners" / (id.to_string() + ".desc"), owner);
}

// Key, signing and port errors come before the disk is touched and leave an old root as it was.
// After that the whole root is removed, not only etc/. The device written to the folder has no
// endpoints set here; the announced copy in the result carries them for the peers.
HalvoResult<StackFolder> make_stack_folder(const fs::path& root, const std::vector<Device>& peers,
                                           const StackFolderOptions& options, std::optional<uint16_t> port) {
  HALVO_TRY(auto device_key, fresh_key());
  HALVO_TRY(auto owner_key, fresh_key());
  HALVO_TRY(auto device_pub, device_key.key.public_key());
  HALVO_TRY(auto owner_pub, owner_key.key.public_key());

  // The owner's id follows from its key alone; the device's from its key
  // too (its unique id is drawn from the key's hash), so both are fresh.
  auto owner = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(
                   tolm_base::objects::people::PeopleDescContent{}, tolm_base::objects::people::PeopleBodyContent{})
                   .build();
  owner.desc.public_key = owner_pub;
  HALVO_TRY(tolm_base::ObjectId owner_id, owner.desc.calculate_id());

  tolm_base::objects::unique_id::UniqueId::Bytes unique{};
  // subspan(1) leaves out the code byte, so the hash covers the secret alone. Its first
  // unique.size() bytes become the unique id.
  const auto h = tolm_base::hash_data(std::span<const uint8_t>(device_key.sec).subspan(1));
  std::copy(h.as_slice().begin(), h.as_slice().begin() + unique.size(), unique.begin());
  tolm_base::DeviceBodyContent body;
  body.name = "stack-" + root.filename().string();
  auto device = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
                    tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(unique)}, std::move(body))
                    .owner(owner_id)
                    .build();
  // The key goes in before the id is taken, the hash signed or the device cloned, since these use
  // the descriptor as it then stands.
  device.desc.public_key = device_pub;
  HALVO_TRY(auto device_id, tolm_base::device_id(device.desc));
  // The owner vouches for its device: its zone is the owner's.
  {
    HALVO_TRY(auto hash, device.desc.raw_hash_value());
    HALVO_TRY(auto sign, owner_key.key.sign(hash.as_slice(), tolm_base::crypto::signature::SignatureSource()));
    device.signs.desc_signs_mut() = tolm_base::crypto::signature::ObjectSigns::List{std::move(sign)};
  }

  // The owner's zone is this one device; the body is signed by the owner.
  owner.body->content.ood_list = {device_id};
  // List and time are set before the body is hashed; a change after signing would no longer match
  // the signature.
  owner.body->update_time = tolm_base::halvo_time_now();
  {
    HALVO_TRY(auto hash, owner.body->raw_hash_value());
    HALVO_TRY(auto sign, owner_key.key.sign(hash.as_slice(), tolm_base::crypto::signature::SignatureSource()));
    owner.signs.set_body_sign(std::move(sign));
  }

  uint16_t udp_port = port.value_or(0);
  uint16_t tcp_port = 0;
  // Cloned after the owner has signed the descriptor; from here on only the copy's body changes.
  Device announced = device.clone();
  if (options.endpoints.empty()) {
    if (udp_port == 0) {
      HALVO_TRY(udp_port, free_loopback_port());
    }
    // tcp takes the udp number, which free_loopback_port has tried for both. A port from the
    // caller is used untried.
    tcp_port = options.tcp ? udp_port : 0;
    announced.body->content.endpoints = {loopback(tolm_base::Protocol::Udp, udp_port)};
    if (tcp_port != 0) announced.body->content.endpoints.push_back(loopback(tolm_base::Protocol::Tcp, tcp_port));
  } else {
    // The port argument plays no part here. The last endpoint of each protocol sets the port
    // reported: udp 8050 and tcp 8051 give those two, and without a udp endpoint udp_port stays 0.
    udp_port = 0;
    for (auto ep : options.endpoints) {
      (ep.is_tcp() ? tcp_port : udp_port) = ep.addr().port;
      ep.set_area(tolm_base::EndpointArea::Wan);
      announced.body->content.endpoints.push_back(ep);
    }
  }
  announced.body->update_time = tolm_base::halvo_time_now();
  {
    HALVO_TRY(auto hash, announced.body->raw_hash_value());
    // The device signs its own body, while the owner signed the descriptor.
    HALVO_TRY(auto sign, device_key.key.sign(hash.as_slice(), tolm_base::crypto::signature::SignatureSource()));
    announced.signs.set_body_sign(std::move(sign));
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path desc = root / "etc" / "desc";
  HALVO_CHECK(write_text(root / "etc" / "gateway" / "gateway.toml",
                         options.endpoints.empty() ? gateway_toml(options.device_name, udp_port, tcp_port)
                                                   : gateway_toml(options.device_name, options.endpoints)));
  HALVO_CHECK(write_object(desc / (options.device_name + ".desc"), device));
  // Key files get 0600, while the objects beside them get 0644.
  HALVO_CHECK(write_file(desc / (options.device_name + ".sec"), device_key.sec, 0600));
  HALVO_CHECK(write_object(desc / "owner.desc", owner));
  // With owner_key_file set, the root holds only owner.desc and the key goes elsewhere.
  HALVO_CHECK(write_file(options.owner_key_file.empty() ? desc / "owner.sec" : options.owner_key_file,
                         owner_key.sec, 0600));
  // Made here so that the folder is there even when peers is empty.
  fs::create_directories(root / "etc" / "known_peers", ec);
  for (const auto& peer : peers) HALVO_CHECK(write_known_peer(root, peer));

  return StackFolder{root,      std::move(device_key.key), std::move(device), std::move(announced), device_id,
                     std::move(owner_key.key), std::move(owner), owner_id, udp_port, tcp_port};
}

// Makes dev0, dev1 and so on under base. A nonempty ports needs one entry per device. Peer files
// wait for a second pass, because the first folder is written before the later devices have keys.
HalvoResult<std::vector<StackFolder>> make_stack_folders(const fs::path& base, size_t n, StackFolderOptions options) {
  if (!options.ports.empty() && options.ports.size() != n)
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("make_stack_folders/ports error: {} ports for {} devices", options.ports.size(), n));
  const bool known = options.known_peers;
  std::vector<StackFolder> out;
  for (size_t i = 0; i < n; ++i) {
    std::optional<uint16_t> port;
    if (!options.ports.empty()) port = options.ports[i];
    // Ports the kernel draws differ from those already written: the sockets
    // are closed, so the kernel could hand one out again.
    for (int attempt = 0; attempt < 16; ++attempt) {
      HALVO_TRY(auto folder, make_stack_folder(base / ("dev" + std::to_string(i)), {}, options, port));
      bool taken = false;
      // Comparing udp ports is enough on loopback, where the tcp port is the same number or 0.
      for (const auto& f : out) taken = taken || f.udp_port == folder.udp_port;
      // A ports entry or given endpoints are taken as they are, clash or not. Otherwise a clash
      // leads to another attempt, which replaces the folder and its keys.
      if (!taken || port || !options.endpoints.empty()) {
        out.push_back(std::move(folder));
        break;
      }
    }
    if (out.size() != i + 1)
      return HalvoError(HalvoErrorCode::NotFound, "make_stack_folders: the kernel kept handing out a taken port");
  }
  if (known) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) {
          // Peers get the announced form with the endpoints, not the one in the device's own
          // folder.
          HALVO_CHECK(write_known_peer(out[i].root, out[j].announced));
          HALVO_CHECK(write_known_owner(out[i].root, out[j].owner));
        }
  }
  return out;
}

}  // namespace zel_rivo_testing
