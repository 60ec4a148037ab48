#pragma once
// A stranger on loopback, as the tests and benches of what a stranger can
// make a stack do play it: a key and device of its own and a bare UDP socket
// that sends what it is given and answers nothing. What reaches the socket
// is only counted (drain() reads it off so the kernel's buffer never drops
// any), never taken as an answer. No stack stands behind it, and no raw
// socket: where an attack would write a victim's address on its datagrams,
// the stranger's own socket stands for the victim.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/base/time.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signer.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/channel.h"
#include "tolm_yro/ndn/channel/packages.h"
#include "tolm_yro/protocol/package_box.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::testing {

class StrangerSocket {
 public:
  StrangerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // As much buffer as the system grants: the counts are drained from it.
    int big = 64 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return;
    socklen_t len = sizeof(a);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    port_ = ntohs(a.sin_port);
  }
  ~StrangerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  StrangerSocket(const StrangerSocket&) = delete;
  StrangerSocket& operator=(const StrangerSocket&) = delete;

  bool ok() const { return fd_ >= 0 && port_ != 0; }
  tolm_base::Endpoint endpoint() const {
    return tolm_base::Endpoint::from_protocol_addr(
        tolm_base::Protocol::Udp, *tolm_base::SocketAddr::from_str("127.0.0.1:" + std::to_string(port_)));
  }

  // One datagram to `to` (an IPv4 loopback endpoint); counted when it went.
  bool send_to(std::span<const uint8_t> bytes, const tolm_base::Endpoint& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to.addr().port);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    if (n != static_cast<ssize_t>(bytes.size())) return false;
    sent_ += bytes.size();
    return true;
  }

  // Reads off whatever arrived, without waiting, into the counts.
  void drain() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_TRUNC);
      if (n < 0) return;
      received_ += static_cast<uint64_t>(n);
      ++datagrams_;
    }
  }
  uint64_t sent_bytes() const { return sent_; }
  uint64_t received_bytes() {
    drain();
    return received_;
  }
  uint64_t received_datagrams() {
    drain();
    return datagrams_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  uint64_t datagrams_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
};

// The device with its body's update time set and the body signed by `key`,
// as a remote's description must be to be taken.
inline tolm_base::Device stranger_signed(const tolm_base::crypto::PrivateKey& key, tolm_base::Device d,
                                         uint64_t update_time) {
  if (!d.body) return d;
  d.body->update_time = update_time;
  auto hash = d.body->raw_hash_value();
  if (!hash.ok()) return d;
  auto sign = key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  if (sign.ok()) d.signs.set_body_sign(*sign);
  return d;
}

// The datagram form of a box of `packages` for `to` under `key`.
inline tolm_base::HalvoResult<std::vector<uint8_t>> stranger_box_bytes(const tolm_base::DeviceId& to,
                                                                       const history::MixAesKey& key,
                                                                       std::vector<protocol::DynamicPackage> packages) {
  protocol::PackageBox box(to, key);
  box.append(std::move(packages));
  std::vector<uint8_t> buf(protocol::kMaxBoxLen);
  HALVO_TRY(auto rest, protocol::raw_encode_with_context(box, protocol::MutBytes(buf.data(), buf.size()), {}));
  buf.resize(buf.size() - rest.size());
  return buf;
}

// A stranger's first box to `to`: [Exchange, SynTunnel] carrying `desc`,
// under a fresh key encrypted for `to`, the Exchange signed with `key`. The
// bytes, and the key later boxes go under.
struct StrangerFirstBox {
  std::vector<uint8_t> bytes;
  history::MixAesKey key;
};
inline tolm_base::HalvoResult<StrangerFirstBox> stranger_first_box(const tolm_base::crypto::PrivateKey& key,
                                                                   const tolm_base::Device& desc,
                                                                   const tolm_base::Device& to, uint32_t sequence = 5) {
  HALVO_TRY(auto to_id, tolm_base::device_id(to.desc));
  HALVO_TRY(auto made, to.desc.public_key.gen_aeskey_and_encrypt());
  HALVO_TRY(auto mix, history::AesKey::random());
  protocol::SynTunnel syn;
  syn.sequence = types::TempSeq(sequence);
  syn.to_device_id = to_id;
  syn.from_device_desc = desc;
  syn.send_time = tolm_base::halvo_time_now();
  protocol::Exchange ex = protocol::Exchange::from_syn_tunnel(syn, made.second, mix);
  HALVO_TRY(auto signer, tolm_base::crypto::PrivateKeySigner::from_private_key(key));
  HALVO_CHECK(ex.sign(signer));
  history::MixAesKey mixed{made.first, mix};
  std::vector<protocol::DynamicPackage> packages;
  packages.emplace_back(std::move(ex));
  packages.emplace_back(std::move(syn));
  HALVO_TRY(auto bytes, stranger_box_bytes(to_id, mixed, std::move(packages)));
  return StrangerFirstBox{std::move(bytes), std::move(mixed)};
}

// A Datagram to the chunk channels' vport asking for `chunk`, as a channel
// sends its Interest.
inline tolm_base::HalvoResult<protocol::Datagram> stranger_interest(const tolm_base::ChunkId& chunk,
                                                                    uint32_t session) {
  ndn::channel::Interest interest;
  interest.session_id = types::TempSeq(session);
  interest.chunk = chunk;
  interest.prefer_type = ndn::channel::PieceSessionType::stream();
  std::vector<uint8_t> buf(protocol::kUdpSinglePackageLen);
  datagram::DatagramOptions options;
  HALVO_TRY(auto rest, interest.raw_encode(protocol::MutBytes(buf.data(), buf.size()), options));
  buf.resize(buf.size() - rest.size());
  protocol::Datagram d;
  d.to_vport = ndn::channel::kChannelVport;
  d.from_vport = ndn::channel::kChannelVport;
  d.sequence = options.sequence;
  d.send_time = tolm_base::halvo_time_now();
  d.create_time = options.create_time;
  d.data = tolm_base::codec::raw::TailedOwnedData(std::move(buf));
  return d;
}

}  // namespace tolm_yro::testing
