#include "tolm_yro/interface/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tolm_yro/interface/sock_addr.h"
#include "protocol/cbc_lanes.h"
#include "tolm_base/log/log.h"
#include "tolm_yro/protocol/keystore_lookup.h"
#include "interface/log_limiter.h"

namespace tolm_yro::interface {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::codec::raw::ConstBytes;
using KeyMixHash = tolm_base::crypto::aes::KeyMixHash;

// Kernel headers older than the offloads lack their names; the values are
// the kernel's.
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// The box as a log line shows it: its remote and its package codes, never
// a key.
std::string box_text(const DeviceId& remote, std::span<const protocol::DynamicPackage> packages) {
  std::string s = "{remote:" + remote.to_string() + ", packages:[";
  for (size_t i = 0; i < packages.size(); ++i) {
    if (i > 0) s += ", ";
    s += protocol::to_string(packages[i].cmd_code());
  }
  return s + "]}";
}

std::string box_text(const PackageBox& box) { return box_text(box.remote, box.packages); }

// One box of a list send as its sender holds it.
struct ListBox {
  const DeviceId* remote;
  const history::MixAesKey* key;
  std::span<const protocol::DynamicPackage> packages;
};

// The first package that is not an Exchange, or nullptr.
const protocol::DynamicPackage* first_non_exchange(std::span<const protocol::DynamicPackage> packages) {
  for (const auto& p : packages) {
    if (p.cmd_code() != protocol::PackageCmdCode::Exchange) return &p;
  }
  return nullptr;
}

std::vector<uint8_t>& send_buffer() {
  thread_local std::vector<uint8_t> buf(kUdpBufferLen);
  return buf;
}

// Seals the plain bytes at the front of area in place, as the key's own
// encryption does (the same bytes, and its errors where there is no room
// for the padding); the sealed length. A lone datagram goes through the
// CPU's AES rounds directly: the key's OpenSSL context is a long path, and
// a sender that just woke runs it through cold caches.
HalvoResult<size_t> seal_area(const tolm_base::crypto::AesKey& key, MutBytes area, size_t plain, bool plaintext) {
  namespace cbc = protocol::cbc;
  if (plaintext) return plain;
  if (tolm_base::crypto::AesKey::padded_len(plain) <= area.size()) {
    const cbc::Lane lane{area.data(), area.data(), plain};
    if (cbc::encrypt(key.as_slice().data(), &lane, 1)) return tolm_base::crypto::AesKey::padded_len(plain);
  }
  return key.inplace_encrypt(area, plain);
}

uint8_t thread_random_byte() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint8_t>(gen() & 0xFF);
}

// A token bucket per source address for the key blocks its datagrams make us
// open: each costs a private-key operation on the receive thread (about 3400
// a second with RSA-2048), and any sender can make every datagram one.
// Only the receive thread takes tokens.
class KeyBlockBuckets {
 public:
  void set_rate(uint64_t per_second) { rate_ = static_cast<double>(per_second); }
  bool take(const tolm_base::IpAddr& ip) {
    if (rate_ <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto octets = ip.octets();
    std::string key(reinterpret_cast<const char*>(octets.data()), octets.size());
    // Sources that came and went: a fresh table, every bucket full again.
    if (buckets_.size() >= kSources && buckets_.find(key) == buckets_.end()) buckets_.clear();
    auto [it, made] = buckets_.try_emplace(std::move(key), Bucket{rate_, now});
    Bucket& b = it->second;
    if (!made) {
      b.tokens = std::min(rate_, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate_);
      b.last = now;
    }
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return true;
    }
    refused_.store(refused_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
  }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kSources = 4096;
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  double rate_ = 0;
  std::unordered_map<std::string, Bucket> buckets_;
  std::atomic<uint64_t> refused_{0};
};

// A receive loop's look-ups for one datagram, with the key-block opens of
// its source rated.
class RatedLookup final : public BoxKeyLookup {
 public:
  RatedLookup(BoxKeyLookup& inner, KeyBlockBuckets& buckets, const tolm_base::IpAddr& from)
      : inner_(inner), buckets_(buckets), from_(from) {}
  std::optional<Found> find_by_mix_hash(const tolm_base::crypto::aes::KeyMixHash& hash) override {
    return inner_.find_by_mix_hash(hash);
  }
  void confirm_by_mix_hash(const tolm_base::crypto::aes::KeyMixHash& hash, const Found& found) override {
    inner_.confirm_by_mix_hash(hash, found);
  }
  const protocol::PrivateKey& private_key() const override { return inner_.private_key(); }
  bool admit_key_block() override { return buckets_.take(from_); }

 private:
  BoxKeyLookup& inner_;
  KeyBlockBuckets& buckets_;
  const tolm_base::IpAddr& from_;
};

// Adds one to a count that only the receive thread writes: a plain load
// and store, where an atomic add locks the bus for nothing.
void bump(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Errors after which the receive loop goes on: a refused earlier send
// reported on this socket, a signal, short memory or buffers.
bool is_transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED || err == ENOBUFS ||
         err == ENOMEM || err == EHOSTUNREACH || err == ENETUNREACH || err == EMSGSIZE;
}

}  // namespace

struct UdpInterface::Shared {
  UdpInterfaceConfig config;
  int fd = -1;
  int wake_fd = -1;
  int granted = 0;
  std::optional<uint16_t> mapping_port;

  mutable std::shared_mutex local_mu;
  Endpoint local;
  mutable std::shared_mutex outer_mu;
  std::optional<Endpoint> outer;

  std::mutex thread_mu;
  std::thread thread;
  bool started = false;
  std::atomic<bool> stopping{false};

  // The kernel cuts runs of a list send; cleared for good once a run it
  // refused went through one datagram at a time.
  std::atomic<bool> send_runs{false};
  // Runs whose segment is at least this long exceed the path's datagram
  // size; they go one datagram at a time.
  std::atomic<size_t> run_segment_limit{SIZE_MAX};

  mutable std::mutex test_mu;
  RandomByte random;
  SendList send_list;
  SendRuns send_runs_fake;
  std::shared_ptr<const types::WallClock> clock = types::system_wall_clock();
  // Set once a test replaced the clock.
  std::atomic<bool> own_clock{false};
  LogLimiter limiter;
  KeyBlockBuckets key_blocks;

  // Counts only the receive thread writes, on a line of their own: a send
  // on another thread reads the fields above on every call, and a count
  // bumped beside them took that line away from it at every datagram.
  struct alignas(64) Counts {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> coalesced{0};
  };
  Counts counts;
  // From start() until the receive loop has returned.
  std::atomic<bool> receiving{false};

  ~Shared() {
    std::thread t;
    {
      std::lock_guard lock(thread_mu);
      t = std::move(thread);
    }
    if (t.joinable()) {
      // The receive thread may hold the last handle; it cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        wake();
        t.join();
      }
    }
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    stopping.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
  }

  std::string text() const {
    std::shared_lock lock(local_mu);
    return "UdpInterface {local:" + local.to_string() + "}";
  }
};

namespace udp_datagram {

Sorted sort(MutBytes datagram, BoxKeyLookup& keys) {
  if (datagram.empty()) return Dropped{};
  if ((datagram[0] & 0x80) != 0) {
    // Checked here: the hash's decoder logs a short buffer, once per
    // datagram whoever sends it.
    if (datagram.size() < kRawDataHeaderLen)
      return Dropped{HalvoError(HalvoErrorCode::OutOfLimit,
                                fmt::format("not enough buffer for decode KeyMixHash, except=8, got={}",
                                            datagram.size())),
                     true};
    auto h = KeyMixHash::raw_decode(ConstBytes(datagram.data(), datagram.size()));
    if (!h) return Dropped{std::move(h).error(), true};
    KeyMixHash hash = h->first;
    hash.bytes[0] &= 0x7F;
    if (auto found = keys.find_by_mix_hash(hash)) {
      keys.confirm_by_mix_hash(hash, *found);
      return RawData{std::move(*found), datagram.subspan(kRawDataHeaderLen)};
    }
  }
  const size_t received = datagram.size();
  auto box = protocol::raw_decode_in_place(datagram, protocol::PackageBoxDecodeContext{keys, {}});
  if (!box) return Dropped{std::move(box).error(), false};
  if (box->packages.empty()) return Dropped{};
  box->received_len = received;
  return std::move(*box);
}

}  // namespace udp_datagram

HalvoResult<UdpInterface> UdpInterface::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                             std::optional<uint16_t> mapping_port,
                                             const UdpInterfaceConfig& config) {
  const bool v6 = local.addr().ip.is_v6();
  auto shared = std::make_shared<Shared>();
  shared->config = config;
  shared->key_blocks.set_rate(config.key_blocks_per_second);
  shared->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (shared->fd < 0) return HalvoError::from_errno(errno);
  const int rcvbuf = static_cast<int>(static_cast<uint32_t>(config.recv_buffer));
  tolm_base::SocketAddr bind_addr = local.addr();
  if (v6) {
    int one = 1;
    (void)::setsockopt(shared->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    (void)::setsockopt(shared->fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    (void)::setsockopt(shared->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    bind_addr = tolm_base::SocketAddr::v6({}, local.addr().port);
  } else {
    (void)::setsockopt(shared->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (local.is_sys_default()) bind_addr = tolm_base::SocketAddr::v4({}, local.addr().port);
  }
  SockAddr sa = to_sock_addr(bind_addr);
  if (::bind(shared->fd, sa.ptr(), sa.len) != 0) {
    int err = errno;
    if (v6) return HalvoError(HalvoErrorCode::AlreadyExists, "bind port failed");
    return HalvoError::from_errno(err);
  }
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return HalvoError::from_errno(errno);

  shared->local = local;
  if (local.addr().port == 0) {
    // The system chose the port; the endpoint names it from now on.
    if (auto bound = bound_addr(shared->fd)) shared->local.mut_addr().port = bound->port;
  }
  shared->outer = std::move(outer);
  shared->mapping_port = mapping_port;
  socklen_t len = sizeof(shared->granted);
  if (::getsockopt(shared->fd, SOL_SOCKET, SO_RCVBUF, &shared->granted, &len) != 0) shared->granted = 0;
  // Segmentation on send is there when the kernel knows its option; the
  // receive side coalesces only once asked (a kernel without it refuses,
  // and every buffer is one datagram as before).
  int segment = 0;
  socklen_t segment_len = sizeof(segment);
  shared->send_runs = ::getsockopt(shared->fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  int on = 1;
  (void)::setsockopt(shared->fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  // The system caps the buffer at net.core.rmem_max (and reports double
  // the size it keeps for its bookkeeping).
  TOLM_INFO(kUdpTarget, "{} recv buffer requested {} granted {}", shared->text(), rcvbuf, shared->granted);
  return UdpInterface(std::move(shared));
}

namespace {

// The receive thread's buffers: a slot per buffer of a batch, so one call
// takes whatever the socket holds, up to the batch. A slot holds the
// largest UDP payload, so datagrams the kernel coalesced fit whole.
class RecvBatch {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kSlotLen = 65536;

  RecvBatch() {
    for (size_t i = 0; i < kSlots; ++i) {
      bufs_[i].resize(kSlotLen);
      iov_[i] = iovec{bufs_[i].data(), kSlotLen};
      msgs_[i].msg_hdr.msg_name = &from_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].data();
      rearm(i);
    }
  }
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Reads what is queued (at least one buffer once poll said so), without
  // waiting: the count, or -1 with errno. Only the entries the last call
  // reached are set up again: the kernel writes back nothing else, and
  // rewriting all of them cost a third of a kilobyte of stores per wake.
  int receive(int fd) {
    for (size_t i = 0; i < touched_; ++i) rearm(i);
    // MSG_TRUNC: a longer datagram reports its whole length.
    const int n = ::recvmmsg(fd, msgs_.data(), kSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    // The entry after the last one filled was tried too.
    touched_ = n < 0 ? kSlots : std::min(kSlots, static_cast<size_t>(n) + 1);
    return n;
  }
  MutBytes slot(size_t i) { return MutBytes(bufs_[i].data(), kSlotLen); }
  size_t length(size_t i) const { return msgs_[i].msg_len; }
  const sockaddr_storage& from(size_t i) const { return from_[i]; }
  // The size of the datagrams the kernel coalesced into buffer i (the last
  // may be shorter); 0 when it holds one datagram.
  size_t segment(size_t i) {
    msghdr& h = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
    return 0;
  }

 private:
  std::array<std::vector<uint8_t>, kSlots> bufs_;
  std::array<mmsghdr, kSlots> msgs_{};
  std::array<iovec, kSlots> iov_{};
  std::array<sockaddr_storage, kSlots> from_{};
  struct alignas(cmsghdr) Control : std::array<uint8_t, CMSG_SPACE(sizeof(int))> {};
  std::array<Control, kSlots> control_{};
  size_t touched_ = 0;

  // What the kernel writes back into an entry, as before a call.
  void rearm(size_t i) {
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_namelen = sizeof(from_[i]);
    h.msg_controllen = control_[i].size();
    h.msg_flags = 0;
    msgs_[i].msg_len = 0;
  }
};

// The key look-ups of one coalesced buffer. Its datagrams came from one
// sender in one go, mostly under one key: the key the first of them found
// serves the others under the same hash, and it is touched and confirmed
// once, when the first box under it decoded. Other hashes go to the store.
class BufferKeyLookup final : public BoxKeyLookup {
 public:
  explicit BufferKeyLookup(const history::Keystore& keystore) : store_(keystore) {}

  std::optional<Found> find_by_mix_hash(const tolm_base::crypto::aes::KeyMixHash& hash) override {
    if (found_ && hash_ == hash) return found_;
    auto found = store_.find_by_mix_hash(hash);
    if (found) {
      hash_ = hash;
      found_ = found;
      confirmed_ = false;
    }
    return found;
  }
  void confirm_by_mix_hash(const tolm_base::crypto::aes::KeyMixHash& hash, const Found& found) override {
    const bool cached = found_ && hash_ == hash;
    if (cached && confirmed_) return;
    store_.confirm_by_mix_hash(hash, found);
    if (cached) confirmed_ = true;
  }
  const protocol::PrivateKey& private_key() const override { return store_.private_key(); }

 private:
  protocol::KeystoreLookup store_;
  tolm_base::crypto::aes::KeyMixHash hash_{};
  std::optional<Found> found_;
  bool confirmed_ = false;
};

}  // namespace

void UdpInterface::start(std::weak_ptr<UdpStackHooks> stack) const {
  std::lock_guard lock(shared_->thread_mu);
  if (shared_->started) return;
  shared_->started = true;
  shared_->receiving.store(true, std::memory_order_release);
  shared_->thread = std::thread([self = *this, stack = std::move(stack)]() mutable {
    Shared& s = *self.shared_;
    struct LoopEnd {
      std::atomic<bool>& receiving;
      ~LoopEnd() { receiving.store(false, std::memory_order_release); }
    } loop_end{s.receiving};
    RecvBatch batch;
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    while (!s.stopping.load(std::memory_order_acquire)) {
      if (stack.expired()) break;
      // A bounded wait, so a stack that is gone ends the loop without a
      // datagram to wake it.
      int r = ::poll(fds, 2, 200);
      if (r < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (r == 0) continue;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
      const int n = batch.receive(s.fd);
      if (n < 0) {
        int err = errno;
        uint64_t held = 0;
        if (is_transient(err)) {
          TOLM_TRACE(kUdpTarget, "{} socket recv failed for {}, ingore this error", s.text(),
                     HalvoError::from_errno(err).to_string());
        } else if (s.limiter.allow(held)) {
          TOLM_INFO(kUdpTarget, "{} socket recv failed for {}, suppressed={}", s.text(),
                    HalvoError::from_errno(err).to_string(), held);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      auto hooks = stack.lock();
      if (!hooks) break;
      for (int i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        const tolm_base::SocketAddr from = from_sock_addr(batch.from(k));
        const MutBytes slot = batch.slot(k);
        const size_t len = batch.length(k);
        const size_t segment = batch.segment(k);
        if (segment == 0 || segment >= len) {
          protocol::KeystoreLookup keys(hooks->keystore());
          self.on_datagram(*hooks, keys, slot, len, from);
          continue;
        }
        // Datagrams the kernel coalesced: each handed on alone, in order.
        // One cut off by the end of the slot is not whole and goes nowhere.
        bump(s.counts.coalesced);
        BufferKeyLookup keys(hooks->keystore());
        for (size_t at = 0; at < len; at += segment) {
          const size_t one = std::min(segment, len - at);
          if (at + one > slot.size()) break;
          self.on_datagram(*hooks, keys, slot.subspan(at, one), one, from);
        }
      }
    }
  });
}

void UdpInterface::stop() const {
  std::thread t;
  {
    std::lock_guard lock(shared_->thread_mu);
    t = std::move(shared_->thread);
  }
  shared_->wake();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void UdpInterface::on_datagram(UdpStackHooks& hooks, BoxKeyLookup& keys, MutBytes buf, size_t n,
                               const tolm_base::SocketAddr& from_addr) const {
  Shared& s = *shared_;
  bump(s.counts.received);
  Endpoint from = Endpoint::from_protocol_addr(tolm_base::Protocol::Udp, from_addr);
  // Per-datagram traces format texts: only when the level is on.
  const bool trace = tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace);
  if (trace) TOLM_TRACE(kUdpTarget, "{} recv {} bytes from {}", s.text(), n, from_addr.to_string());
  uint64_t held = 0;
  if (n > kUdpBufferLen || n > buf.size()) {
    if (s.limiter.allow(held)) {
      TOLM_ERROR(kUdpTarget, "{} decode failed, from={}, len={}, e=datagram longer than {} bytes, suppressed={}",
                 s.text(), from.to_string(), n, kUdpBufferLen, held);
    }
    return;
  }
  RatedLookup rated(keys, s.key_blocks, from_addr.ip);
  auto sorted = udp_datagram::sort(MutBytes(buf.data(), n), rated);
  if (auto* d = std::get_if<udp_datagram::Dropped>(&sorted)) {
    if (d->error && s.limiter.allow(held)) {
      if (d->raw_header) {
        TOLM_ERROR(kUdpTarget, "{} decode failed, from={}, len={}, e={}, suppressed={}", s.text(), from.to_string(),
                   n, d->error->to_string(), held);
      } else {
        TOLM_ERROR(kUdpTarget, "{} decode failed, len={}, e={}, suppressed={}", s.text(), n, d->error->to_string(),
                   held);
      }
    }
    return;
  }
  if (auto* raw = std::get_if<udp_datagram::RawData>(&sorted)) {
    if (s.config.sn_only) return;
    (void)hooks.on_udp_raw_data(*this, from, raw->key, raw->data);
    return;
  }
  PackageBox& box = std::get<PackageBox>(sorted);
  if (s.config.sn_only) {
    const protocol::DynamicPackage* first = box.first_non_exchange();
    if (first == nullptr || !protocol::is_sn_code(first->cmd_code())) return;
  }
  if (box.packages.front().cmd_code() != protocol::PackageCmdCode::Exchange) {
    (void)hooks.on_udp_package_box(std::move(box), *this, from);
    return;
  }
  // The signature check is public-key work, checked here on the receive
  // thread: decoding this box already took the key prefix's decrypt, of the
  // same order, so a fresh box costs this thread about twice what it did,
  // and the box reaches the stack without waking another thread. The key is
  // stored once the stack took the box's first package, before the next
  // datagram is read: a verified Exchange in front of a package the stack
  // refuses leaves nothing behind (its signature does not cover the key, so
  // anyone holding one could otherwise fill the store with keys of theirs).
  const auto& exchange = box.packages.front().as<protocol::Exchange>();
  if (!exchange.verify(hooks.local_device_id())) {
    if (s.limiter.allow(held))
      TOLM_WARN(kUdpTarget, "{} exchg verify failed, from {}., suppressed={}", s.text(), from.to_string(), held);
    return;
  }
  const history::Keystore& store = hooks.keystore();
  if (!store.admit_exchange(exchange.sign_hash(), box.key, &from.addr().ip)) {
    if (s.limiter.allow(held))
      TOLM_WARN(kUdpTarget, "{} drop replayed exchg from {}, suppressed={}", s.text(), from.to_string(), held);
    return;
  }
  const history::MixAesKey key = box.key;
  const DeviceId remote = box.remote;
  if (hooks.on_udp_package_box(std::move(box), *this, from).ok()) store.add_key(key, remote);
}

Endpoint UdpInterface::local() const {
  std::shared_lock lock(shared_->local_mu);
  return shared_->local;
}

std::optional<Endpoint> UdpInterface::outer() const {
  std::shared_lock lock(shared_->outer_mu);
  return shared_->outer;
}

std::optional<uint16_t> UdpInterface::mapping_port() const { return shared_->mapping_port; }
const UdpInterfaceConfig& UdpInterface::config() const { return shared_->config; }
int UdpInterface::granted_recv_buffer() const { return shared_->granted; }

UpdateOuterResult UdpInterface::update_outer(const Endpoint& outer) const {
  std::string text = shared_->text();
  std::unique_lock lock(shared_->outer_mu);
  if (!shared_->outer) {
    TOLM_INFO(kUdpTarget, "{} update outer to {}", text, outer.to_string());
    shared_->outer = outer;
    return UpdateOuterResult::Update;
  }
  if (shared_->outer->eq(outer)) {
    TOLM_TRACE(kUdpTarget, "{} ignore update outer to {}", text, outer.to_string());
    return UpdateOuterResult::None;
  }
  TOLM_INFO(kUdpTarget, "{} reset outer to {}", text, outer.to_string());
  shared_->outer = outer;
  return UpdateOuterResult::Reset;
}

UdpInterface UdpInterface::reset(const Endpoint& local) const {
  TOLM_INFO(kUdpTarget, "{} reset with {}", shared_->text(), local.to_string());
  {
    std::unique_lock lock(shared_->local_mu);
    shared_->local = local;
  }
  {
    std::unique_lock lock(shared_->outer_mu);
    shared_->outer.reset();
  }
  return *this;
}

HalvoResult<size_t> UdpInterface::send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                              const Endpoint& to, AddressBudget* budget) const {
  return send_package_list_to(ctx, box.remote, box.key, box.packages, to, budget);
}

HalvoResult<size_t> UdpInterface::send_package_list_to(const PackageBoxEncodeContext& ctx, const DeviceId& remote,
                                                       const history::MixAesKey& key,
                                                       std::span<const protocol::DynamicPackage> packages,
                                                       const Endpoint& to, AddressBudget* budget) const {
  if (shared_->config.sn_only) {
    const protocol::DynamicPackage* first = first_non_exchange(packages);
    if (first == nullptr || !protocol::is_sn_code(first->cmd_code())) {
      return HalvoError(HalvoErrorCode::UnSupport, "interface is only for sn");
    }
  }
  std::vector<uint8_t>& buf = send_buffer();
  const uint64_t minute = ctx.minute ? *ctx.minute : minute_now();
  const MutBytes room(buf.data(), buf.size());
  auto unsealed = protocol::raw_encode_unsealed(key, packages, room, ctx, minute);
  HalvoResult<size_t> sealed = unsealed ? seal_area(key.enc_key, room.subspan(unsealed->area_at), unsealed->plain_len,
                                                    ctx.plaintext)
                                        : HalvoResult<size_t>(unsealed.error());
  if (!sealed) {
    TOLM_ERROR(kUdpTarget, "send_box_to encode failed, package_box: {}, e:{}", box_text(remote, packages),
               sealed.error().to_string());
    return std::move(sealed).error();
  }
  const size_t len = unsealed->area_at + *sealed;
  if (budget != nullptr && !budget->take(len)) return AddressBudget::spent();
  return send_buf_to(std::span<const uint8_t>(buf.data(), len), to);
}

namespace {

namespace cbc = protocol::cbc;
using tolm_base::crypto::AesKey;

// The datagrams of a list send on one thread, laid one after another in
// one buffer: each box is encoded with a whole box's room behind it, its
// packages then sealed with the others under the same key side by side,
// and the batch goes to the kernel as one list.
class SendBatch {
 public:
  struct Datagram {
    size_t at = 0;    // in bytes_
    size_t len = 0;   // as sent
    size_t area = 0;  // where the sealed packages start, from `at`
    size_t plain = 0;
    const AesKey* key = nullptr;  // null: sent as encoded (plaintext)
  };

  // Past this many bytes a batch goes out before the next box is encoded.
  static constexpr size_t kFlushBytes = 256 * 1024;

  bool full() const { return list_.size() >= UdpInterface::kSendBatch || used_ >= kFlushBytes; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

  // Room for one more box at the end of the batch.
  MutBytes room() {
    if (bytes_.size() < used_ + kUdpBufferLen) bytes_.resize(used_ + kUdpBufferLen);
    return MutBytes(bytes_.data() + used_, kUdpBufferLen);
  }
  void add(Datagram d) {
    d.at = used_;
    used_ += d.len;
    list_.push_back(d);
  }
  std::span<const uint8_t> bytes_of(size_t i) const { return {bytes_.data() + list_[i].at, list_[i].len}; }

  // Encrypts every datagram's packages where they lie, consecutive ones
  // under the same key in one pass. Without the CPU's AES instructions each
  // goes through its key alone; the bytes are the same either way.
  void seal() {
    for (size_t i = 0; i < list_.size();) {
      const AesKey* key = list_[i].key;
      size_t end = i + 1;
      if (key != nullptr) {
        const ConstBytes kb = key->as_slice();
        while (end < list_.size() && list_[end].key != nullptr &&
               std::memcmp(list_[end].key->as_slice().data(), kb.data(), AesKey::kLen) == 0) {
          ++end;
        }
        seal_group(*key, i, end);
      }
      i = end;
    }
  }

  void clear() {
    list_.clear();
    lanes_.clear();
    used_ = 0;
  }

 private:
  void seal_group(const AesKey& key, size_t from, size_t to) {
    lanes_.clear();
    for (size_t i = from; i < to; ++i) {
      uint8_t* area = bytes_.data() + list_[i].at + list_[i].area;
      lanes_.push_back(cbc::Lane{area, area, list_[i].plain});
    }
    if (cbc::encrypt(key.as_slice().data(), lanes_.data(), lanes_.size())) return;
    for (const auto& lane : lanes_) {
      // The room was checked when the datagram was added.
      (void)key.inplace_encrypt(MutBytes(lane.out, AesKey::padded_len(lane.len)), lane.len);
    }
  }

  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  std::vector<Datagram> list_;
  std::vector<cbc::Lane> lanes_;
};

SendBatch& send_batch() {
  thread_local SendBatch batch;
  return batch;
}

// What a list send comes to: the first failure is kept, and a non-empty
// list none of whose datagrams the kernel took is that failure, never
// success.
class ListOutcome {
 public:
  void operator()(HalvoError e) {
    if (!first_failure_) first_failure_ = std::move(e);
  }
  HalvoResult<size_t> result(size_t taken, size_t count) {
    if (taken > 0 || count == 0) return taken;
    if (first_failure_) return std::move(*first_failure_);
    return HalvoError(HalvoErrorCode::Pending, "nothing sent");
  }

 private:
  std::optional<HalvoError> first_failure_;
};

// Stops list sends in runs on this socket for good, saying so once.
void stop_runs(UdpInterface::Shared& s, int err) {
  if (!s.send_runs.exchange(false)) return;
  TOLM_WARN(kUdpTarget, "{} kernel refused segmented sends ({}), sending datagrams one by one", s.text(),
            HalvoError::from_errno(err).to_string());
}

// Hands a sealed batch to the kernel: as many as it takes a call, the rest
// again from where it stopped. A datagram it refuses is counted failed and
// skipped, so each is tried once (a signal's interruption excepted). Where
// the socket allows, a run of datagrams of one size (the last may be
// shorter) goes as one entry that the kernel cuts into the same datagrams.
// The number taken.
template <class Fail>
size_t send_sealed(UdpInterface::Shared& s, const SendBatch& batch, const Endpoint& to, Fail& fail) {
  constexpr size_t kMax = UdpInterface::kSendBatch;
  const bool trace = tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace);
  UdpInterface::RandomByte random;
  UdpInterface::SendList list_fake;
  UdpInterface::SendRuns runs_fake;
  {
    std::lock_guard lock(s.test_mu);
    if (s.config.sim_loss != 0) random = s.random;
    list_fake = s.send_list;
    runs_fake = s.send_runs_fake;
  }
  const SockAddr sa = to_sock_addr(to.addr());
  // Only the entries in use are written (a call's lists are some 15 KiB
  // that zeroing whole would cost more than a short list's encoding).
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iov;
  std::array<std::span<const uint8_t>, kMax> views;
  size_t lost = 0;
  size_t n = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::span<const uint8_t> bytes = batch.bytes_of(i);
    if (trace) TOLM_TRACE(kUdpTarget, "{} send {} bytes to {}", s.text(), bytes.size(), to.to_string());
    if (s.config.sim_loss != 0 && (random ? random() : thread_random_byte()) < s.config.sim_loss) {
      TOLM_TRACE(kUdpTarget, "{} sim loss", s.text());
      ++lost;
      continue;
    }
    views[n] = bytes;
    iov[n] = iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msgs[n] = mmsghdr{};
    msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(sa.ptr());
    msgs[n].msg_hdr.msg_namelen = sa.len;
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    ++n;
  }

  // Datagrams [from, end), an entry each.
  auto send_each = [&](size_t from, size_t end) {
    size_t taken = 0;
    int interrupted = 0;
    for (size_t at = from; at < end;) {
      const int r = list_fake ? list_fake(std::span<const std::span<const uint8_t>>(views.data() + at, end - at))
                              : ::sendmmsg(s.fd, msgs.data() + at, static_cast<unsigned>(end - at), 0);
      if (r > 0) {
        const size_t k = std::min(static_cast<size_t>(r), end - at);
        taken += k;
        at += k;
        continue;
      }
      const int err = r < 0 ? errno : EAGAIN;
      if (err == EINTR && ++interrupted < 4) continue;
      fail(HalvoError::from_errno(err));
      ++at;
    }
    return taken;
  };
  if (!s.send_runs.load(std::memory_order_relaxed) || (list_fake && !runs_fake)) return send_each(0, n) + lost;

  // The runs, each an entry whose iovecs are its datagrams.
  struct Run {
    size_t from = 0;
    size_t count = 0;
    size_t segment = 0;  // 0: a datagram alone
  };
  struct alignas(cmsghdr) Control : std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> {};
  std::array<Run, kMax> runs;
  std::array<mmsghdr, kMax> run_msgs;
  std::array<Control, kMax> control;
  std::array<UdpInterface::SendRun, kMax> run_views;
  const size_t limit = s.run_segment_limit.load(std::memory_order_relaxed);
  size_t m = 0;
  for (size_t i = 0; i < n; ++m) {
    const size_t segment = views[i].size();
    size_t end = i + 1;
    if (segment < limit) {
      size_t bytes = segment;
      while (end < n && end - i < UdpInterface::kRunDatagrams) {
        const size_t len = views[end].size();
        if (len == 0 || len > segment || bytes + len > UdpInterface::kRunBytes) break;
        bytes += len;
        ++end;
        if (len < segment) break;
      }
    }
    Run& run = runs[m];
    run = Run{i, end - i, end - i > 1 ? segment : 0};
    run_msgs[m] = mmsghdr{};
    msghdr& h = run_msgs[m].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(sa.ptr());
    h.msg_namelen = sa.len;
    h.msg_iov = &iov[i];
    h.msg_iovlen = run.count;
    if (run.segment != 0) {
      control[m] = Control{};
      h.msg_control = control[m].data();
      h.msg_controllen = control[m].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // A datagram is at most kUdpBufferLen bytes, well within 16 bits.
      const auto size = static_cast<uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof(size));
    }
    run_views[m] = UdpInterface::SendRun{std::span<const std::span<const uint8_t>>(views.data() + i, run.count),
                                         run.segment};
    i = end;
  }
  size_t taken = 0;
  int interrupted = 0;
  for (size_t at = 0; at < m;) {
    const int r = runs_fake ? runs_fake(std::span<const UdpInterface::SendRun>(run_views.data() + at, m - at))
                            : ::sendmmsg(s.fd, run_msgs.data() + at, static_cast<unsigned>(m - at), 0);
    if (r > 0) {
      const size_t k = std::min(static_cast<size_t>(r), m - at);
      for (size_t j = at; j < at + k; ++j) taken += runs[j].count;
      at += k;
      continue;
    }
    const int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR && ++interrupted < 4) continue;
    const Run& run = runs[at++];
    if (run.segment == 0 || (err != EMSGSIZE && err != EINVAL && err != EIO && err != ENOPROTOOPT)) {
      // A refused run is refused datagrams.
      fail(HalvoError::from_errno(err));
      continue;
    }
    // The kernel would not cut this run: its datagrams go alone. If that
    // gets any out, the cutting was at fault, not the datagrams or their
    // destination.
    const size_t alone = send_each(run.from, run.from + run.count);
    taken += alone;
    if (alone == 0) continue;
    if (err == EMSGSIZE) {
      // Longer than the path takes unfragmented; shorter runs still go.
      size_t cur = s.run_segment_limit.load(std::memory_order_relaxed);
      while (run.segment < cur && !s.run_segment_limit.compare_exchange_weak(cur, run.segment)) {
      }
      continue;
    }
    stop_runs(s, err);
    if (at < m) taken += send_each(runs[at].from, n);
    break;
  }
  return taken + lost;
}

}  // namespace

HalvoResult<size_t> UdpInterface::send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes,
                                                const Endpoint& to) const {
  return send_list(ctx, boxes.size(), [&](size_t i) {
    const PackageBox& box = boxes[i];
    return ListBox{&box.remote, &box.key, box.packages};
  }, to, nullptr);
}

HalvoResult<size_t> UdpInterface::send_packages_to(const PackageBoxEncodeContext& ctx, const DeviceId& remote,
                                                   const history::MixAesKey& key,
                                                   std::span<const protocol::DynamicPackage> packages,
                                                   const Endpoint& to, AddressBudget* budget) const {
  return send_list(ctx, packages.size(), [&](size_t i) {
    return ListBox{&remote, &key, packages.subspan(i, 1)};
  }, to, budget);
}

template <class Item>
HalvoResult<size_t> UdpInterface::send_list(const PackageBoxEncodeContext& ctx, size_t count, Item item,
                                            const Endpoint& to, AddressBudget* budget) const {
  Shared& s = *shared_;
  const uint64_t minute = ctx.minute ? *ctx.minute : minute_now();
  ListOutcome fail;
  SendBatch& batch = send_batch();
  batch.clear();
  size_t taken = 0;
  auto flush = [&] {
    batch.seal();
    taken += send_sealed(s, batch, to, fail);
    batch.clear();
  };
  for (size_t i = 0; i < count; ++i) {
    const ListBox box = item(i);
    if (s.config.sn_only) {
      const protocol::DynamicPackage* first = first_non_exchange(box.packages);
      if (first == nullptr || !protocol::is_sn_code(first->cmd_code())) {
        fail(HalvoError(HalvoErrorCode::UnSupport, "interface is only for sn"));
        continue;
      }
    }
    MutBytes room = batch.room();
    auto unsealed = protocol::raw_encode_unsealed(*box.key, box.packages, room, ctx, minute);
    if (!unsealed) {
      TOLM_ERROR(kUdpTarget, "send_boxes_to encode failed, package_box: {}, e:{}",
                 box_text(*box.remote, box.packages), unsealed.error().to_string());
      fail(std::move(unsealed).error());
      continue;
    }
    SendBatch::Datagram d;
    d.area = unsealed->area_at;
    d.plain = unsealed->plain_len;
    if (ctx.plaintext) {
      d.len = d.area + d.plain;
    } else {
      d.len = d.area + AesKey::padded_len(d.plain);
      if (d.len > room.size()) {
        // No room for the padding: the key's own check says so (and
        // cannot pass).
        HalvoError e(HalvoErrorCode::OutOfLimit, "no room for the padding");
        if (auto sealed = box.key->enc_key.inplace_encrypt(room.subspan(d.area), d.plain); !sealed) {
          e = std::move(sealed).error();
        }
        TOLM_ERROR(kUdpTarget, "send_boxes_to encode failed, package_box: {}, e:{}",
                   box_text(*box.remote, box.packages), e.to_string());
        fail(std::move(e));
        continue;
      }
      d.key = &box.key->enc_key;
    }
    // The rest of the list waits with this one: what goes out stays in order.
    if (budget != nullptr && !budget->take(d.len)) {
      fail(AddressBudget::spent());
      break;
    }
    batch.add(d);
    if (batch.full()) flush();
  }
  if (!batch.empty()) flush();
  return fail.result(taken, count);
}

HalvoResult<size_t> UdpInterface::send_box_mult(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                                std::span<const std::pair<UdpInterface, Endpoint>> targets,
                                                const SendResult& on_result) {
  std::vector<uint8_t>& buf = send_buffer();
  PackageBoxEncodeContext salted = ctx;
  if (!salted.minute && !targets.empty()) salted.minute = targets[0].first.minute_now();
  auto rest = protocol::raw_encode_with_context(box, MutBytes(buf.data(), buf.size()), salted);
  if (!rest) {
    TOLM_ERROR(kUdpTarget, "send_box_mult encode failed, package_box: {}, e:{}", box_text(box),
               rest.error().to_string());
    return std::move(rest).error();
  }
  std::span<const uint8_t> bytes(buf.data(), buf.size() - rest->size());
  size_t count = 0;
  for (const auto& [iface, to] : targets) {
    if (!iface.local().is_same_ip_version(to)) continue;
    auto r = iface.send_buf_to(bytes, to);
    if (on_result) on_result(iface, to, r);
    ++count;
  }
  return count;
}

HalvoResult<size_t> UdpInterface::send_raw_data(const history::MixAesKey& key, std::span<uint8_t> buf,
                                                const Endpoint& to, AddressBudget* budget) const {
  if (shared_->config.sn_only) return HalvoError(HalvoErrorCode::UnSupport, "interface is only for sn");
  KeyMixHash hash = key.salted_hash(minute_now());
  HALVO_CHECK(hash.raw_encode(MutBytes(buf.data(), buf.size()), std::nullopt));
  buf[0] |= 0x80;
  if (budget != nullptr && !budget->take(buf.size())) return AddressBudget::spent();
  return send_buf_to(buf, to);
}

HalvoResult<size_t> UdpInterface::send_raw_data_list(const history::MixAesKey& key,
                                                     std::span<const std::span<uint8_t>> bufs,
                                                     const Endpoint& to, AddressBudget* budget) const {
  Shared& s = *shared_;
  if (s.config.sn_only) return HalvoError(HalvoErrorCode::UnSupport, "interface is only for sn");
  // One digest serves the list: it changes only with the minute.
  const KeyMixHash hash = key.salted_hash(minute_now());
  ListOutcome fail;
  SendBatch& batch = send_batch();
  batch.clear();
  size_t taken = 0;
  for (const auto buf : bufs) {
    if (auto r = hash.raw_encode(MutBytes(buf.data(), buf.size()), std::nullopt); !r) {
      fail(std::move(r).error());
      continue;
    }
    buf[0] |= 0x80;
    MutBytes room = batch.room();
    if (buf.size() > room.size()) {
      fail(HalvoError(HalvoErrorCode::OutOfLimit, fmt::format("raw data of {} bytes, at most {}", buf.size(),
                                                               room.size())));
      continue;
    }
    if (budget != nullptr && !budget->take(buf.size())) {
      fail(AddressBudget::spent());
      break;
    }
    std::memcpy(room.data(), buf.data(), buf.size());
    SendBatch::Datagram d;
    d.len = buf.size();
    batch.add(d);
    if (batch.full()) {
      taken += send_sealed(s, batch, to, fail);
      batch.clear();
    }
  }
  if (!batch.empty()) taken += send_sealed(s, batch, to, fail);
  batch.clear();
  return fail.result(taken, bufs.size());
}

HalvoResult<size_t> UdpInterface::send_buf_to(std::span<const uint8_t> buf, const Endpoint& to) const {
  Shared& s = *shared_;
  if (tolm_base::log::level_enabled(tolm_base::log::LogLevel::Trace)) {
    TOLM_TRACE(kUdpTarget, "{} send {} bytes to {}", s.text(), buf.size(), to.to_string());
  }
  if (s.config.sim_loss != 0) {
    RandomByte random;
    {
      std::lock_guard lock(s.test_mu);
      random = s.random;
    }
    uint8_t b = random ? random() : thread_random_byte();
    if (b < s.config.sim_loss) {
      TOLM_TRACE(kUdpTarget, "{} sim loss", s.text());
      return buf.size();
    }
  }
  SockAddr sa = to_sock_addr(to.addr());
  ssize_t n = ::sendto(s.fd, buf.data(), buf.size(), 0, sa.ptr(), sa.len);
  if (n < 0) return HalvoError::from_errno(errno);
  return static_cast<size_t>(n);
}

uint64_t UdpInterface::minute_now() const {
  // Unless a test handed in its own clock, the system's is read without
  // the lock and the shared pointer's two counts, once per send.
  if (!shared_->own_clock.load(std::memory_order_acquire)) {
    return types::unix_minute(std::chrono::system_clock::now());
  }
  std::shared_ptr<const types::WallClock> clock;
  {
    std::lock_guard lock(shared_->test_mu);
    clock = shared_->clock;
  }
  return types::unix_minute(clock->now());
}

std::string UdpInterface::to_string() const { return shared_->text(); }

void UdpInterface::set_random_for_test(RandomByte random) const {
  std::lock_guard lock(shared_->test_mu);
  shared_->random = std::move(random);
}

void UdpInterface::set_send_list_for_test(SendList send) const {
  std::lock_guard lock(shared_->test_mu);
  shared_->send_list = std::move(send);
}

void UdpInterface::set_send_runs_for_test(SendRuns send) const {
  std::lock_guard lock(shared_->test_mu);
  shared_->send_runs_fake = std::move(send);
}

bool UdpInterface::sends_in_runs() const { return shared_->send_runs.load(std::memory_order_relaxed); }

uint64_t UdpInterface::coalesced_for_test() const {
  return shared_->counts.coalesced.load(std::memory_order_relaxed);
}

void UdpInterface::set_clock_for_test(std::shared_ptr<const types::WallClock> clock) const {
  std::lock_guard lock(shared_->test_mu);
  shared_->clock = std::move(clock);
  shared_->own_clock.store(true, std::memory_order_release);
}

uint64_t UdpInterface::key_blocks_refused() const { return shared_->key_blocks.refused(); }

uint64_t UdpInterface::received_for_test() const {
  return shared_->counts.received.load(std::memory_order_relaxed);
}

bool UdpInterface::receiving_for_test() const { return shared_->receiving.load(std::memory_order_acquire); }

}  // namespace tolm_yro::interface
