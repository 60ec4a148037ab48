// Random owner graphs into the zone manager's search: devices owned by
// People, groups of people or other devices, signed by the right key or
// not, some served under another object's id. Every search of another
// device ends in a zone (its own orphan zone at worst), and the own device
// is never filed under a zone other than the one its own owner names.
//
// Speed: libFuzzer's bookkeeping of the 20,000 features an input reaches
// (its entropic schedule) takes about two thirds of the time (66 inputs a
// second under load; 263 with -entropic=0); the rest is the searches and
// signature checks of the code under test. The harness's own signing of up
// to 12 objects is a few per cent.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tolm_mini_testing/resolver_test_util.h"
#include "fuzz_quiet_log.h"
#include "tolm_mini/zone/zone_manager.h"

namespace {

using namespace tolm_mini::resolver::test;
namespace asio = boost::asio;

const std::vector<Key>& keys() {
  static const std::vector<Key> k = {make_key(), make_key(), make_key(), make_key()};
  return k;
}

struct Node {
  ObjectId id;
  std::vector<uint8_t> raw;
  size_t key = 0;
  bool device = false;
};

// A plain coroutine function: GCC 12 emits two coroutine lambdas of one
// function under one symbol.
template <class Manager>
asio::awaitable<void> walk_one(Manager zm, DeviceId d, size_t& done, bool& bad) {
  auto z = co_await zm->get_zone(d, std::nullopt);
  auto s = co_await zm->resolve_source_info(d, std::nullopt);
  if (!z.ok() || !s.ok()) bad = true;
  ++done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 3 || size > 64) return 0;
  ResolverRig rig(keys()[0], make_device(0x01, keys()[0]));
  const DeviceId local = id_of(rig.local);
  std::vector<Node> nodes;
  std::vector<DeviceId> devices;
  size_t pos = 0;
  while (pos + 2 < size && nodes.size() < 12) {
    const uint8_t kind = data[pos++];
    const uint8_t arg = data[pos++];
    const uint8_t extra = data[pos++];
    const size_t k = arg % keys().size();
    std::optional<ObjectId> owner;
    const Key* owner_key = nullptr;
    if (!nodes.empty() && (arg & 0x10)) {
      const Node& o = nodes[(arg >> 5) % nodes.size()];
      owner = o.id;
      owner_key = &keys()[(extra & 0x40) ? (o.key + 1) % keys().size() : o.key];  // sometimes the wrong key
    }
    if (kind % 3 == 0) {
      std::vector<DeviceId> oods;
      if (extra & 1) oods.push_back(local);  // claims the own device
      for (size_t i = 0; i < devices.size(); ++i) {
        if (extra & (2 << (i % 5))) oods.push_back(devices[i]);
      }
      People p = make_people(keys()[k], oods, std::nullopt, owner, owner ? owner_key : nullptr,
                             1000 + nodes.size());
      p.desc.create_time = 100 + nodes.size();
      p.signs = {};
      sign_body(p, owner ? *owner_key : keys()[k]);
      nodes.push_back({object_id(p), raw_of(p), k, false});
    } else {
      const auto category = static_cast<tolm_base::DeviceCategory>(extra % 3);
      Device d = make_device(static_cast<uint8_t>(0x40 + nodes.size()), keys()[k], owner, owner_key, category);
      devices.push_back(id_of(d));
      nodes.push_back({object_id(d), raw_of(d), k, true});
    }
    const Node& made = nodes.back();
    // Now and then served under another node's id.
    if ((kind & 0x80) && nodes.size() > 1) {
      rig.meta->put(nodes[kind % (nodes.size() - 1)].id, made.raw);
    } else {
      rig.meta->put(made.id, made.raw);
    }
  }
  auto zm = tolm_mini::zone::ZoneManager::create(rig.noc, rig.devices, rig.meta, rig.verifier, local);
  asio::io_context ioc;
  size_t done = 0;
  bool bad = false;
  for (const auto& d : devices) {
    asio::co_spawn(ioc, walk_one(zm, d, done, bad), asio::detached);
  }
  ioc.run();
  if (bad || done != devices.size()) std::abort();
  auto own = zm->container().get_zone_by_device(local);
  if (own && own->owner() != local.object_id()) std::abort();
  return 0;
}
