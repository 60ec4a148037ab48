// The core of the transport on outside input. The first byte picks:
// 0 raw data handed to a tunnel container (as a raw datagram or raw TCP
// frame is), with vports 80 and 5000 bound so datagrams go all the way;
// 1 a script of datagram fragments for one vport under a small reassembly
// limit: records of (sequence, index, count, length, data), after which the
// held memory must be within the limit and every delivered datagram whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/stack/yro_stack.h"
#include "tolm_yro/tunnel/container.h"
#include "tolm_yro/tunnel/manager.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;

namespace {

tolm_yro::stack::YroStackRef make_stack() {
  tolm_yro::stack::YroStackParts parts{
      tolm_yro::stack::YroStackConfig{},
      secp_device(),
      tolm_yro::history::Keystore(secp_key(), secp_device().desc, tolm_yro::history::KeystoreConfig{}, nullptr),
      std::make_shared<tolm_yro::types::ManualScheduler>(tolm_base::base::time::kUnixEpochTime + 1000000000000000ull)};
  auto s = tolm_yro::stack::YroStack::create(std::move(parts));
  if (!s) std::abort();
  return *s;
}

const Device& remote_device() {
  static const Device d = device_of(rsa_key(), 2);
  return d;
}

void raw_data(const uint8_t* data, size_t size) {
  auto stack = make_stack();
  auto a = stack->datagram_manager().bind(80);
  auto b = stack->datagram_manager().bind(5000);
  auto c = stack->tunnel_manager().create_container(remote_device());
  if (!a || !b || !c) std::abort();
  (void)(*c)->on_raw_data(std::span<const uint8_t>(data, size));
  for (const auto& r : (*b)->take_received())
    if (r.data.size() > size) std::abort();
}

void fragments(const uint8_t* data, size_t size) {
  auto stack = make_stack();
  tolm_yro::stack::DatagramConfig cfg;
  cfg.fragment_limits = {8192, 30000000};
  auto tunnel = std::make_shared<tolm_yro::datagram::DatagramTunnel>(stack->weak(), 5000, cfg, 1);
  const auto source = *tolm_base::device_id(remote_device().desc);
  size_t fed = 0;
  for (size_t i = 0; i + 4 <= size;) {
    tolm_yro::protocol::Datagram d;
    d.to_vport = 5000;
    d.from_vport = 7;
    d.sequence = tolm_yro::types::TempSeq(data[i]);
    d.piece = std::make_pair(data[i + 1], data[i + 2]);
    const size_t len = std::min<size_t>(data[i + 3], size - i - 4);
    d.data.data.assign(data + i + 4, data + i + 4 + len);
    fed += len;
    i += 4 + len;
    (void)tunnel->on_package(d, source, "fuzz", false);
    if (tunnel->frag_data_size() > 8192) std::abort();
  }
  size_t delivered = 0;
  for (const auto& r : tunnel->take_received()) delivered += r.data.size();
  if (delivered > fed) std::abort();
  if (tunnel->pending_fragment_keys() * tolm_yro::datagram::DatagramTunnel::kFragmentOverhead > 8192) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  if (data[0] % 2 == 0) raw_data(data + 1, size - 1);
  else fragments(data + 1, size - 1);
  return 0;
}
