// zel-test-sn: the tests' super node as a program, for runs of stacks on
// one machine that find each other through a super node instead of known
// peers. It answers pings and passes calls on as the tests' super node
// does, on UDP (and TCP when asked) at the given addresses (port 0: one
// from the kernel), prints where it listens and writes its device with
// those endpoints to --announce (what the stacks take as their SN list,
// etc/desc/sn.desc). Runs until SIGINT or SIGTERM.
//
//   zel-test-sn <desc dir> [--name sn] [--udp 127.0.0.1:0] [--tcp 127.0.0.1:0] [--announce sn.desc]

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tolm_yro_testing/test_sn.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_mini/yro/local_device_manager.h"
#include "tolm_util/util/command_line.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zel-test-sn: a super node for stacks on this machine"};
  std::string desc_dir;
  std::string name = "sn";
  std::vector<std::string> udp{"127.0.0.1:0"};
  std::vector<std::string> tcp;
  std::string announce;
  app.add_option("desc-dir", desc_dir, "the folder of <name>.desc and <name>.sec")->required();
  app.add_option("--name", name, "the device files' name");
  app.add_option("--udp", udp, "UDP addresses to listen on");
  app.add_option("--tcp", tcp, "TCP addresses to listen on");
  app.add_option("--announce", announce, "where to write the device with the bound endpoints");
  if (auto end = tolm_util::util::parse_command_line(app, argc, argv)) return *end;

  auto loaded = tolm_mini::yro::LocalDeviceManager::load(desc_dir, name);
  if (!loaded.ok() || !loaded->second) {
    std::fprintf(stderr, "zel-test-sn: %s/%s.desc and .sec: %s\n", desc_dir.c_str(), name.c_str(),
                 loaded.ok() ? "no key file" : loaded.error().to_string().c_str());
    return 1;
  }
  auto id = tolm_base::device_id(loaded->first.desc);
  auto signer = tolm_base::crypto::PrivateKeySigner::from_private_key(*loaded->second);
  if (!id.ok() || !signer.ok()) {
    std::fprintf(stderr, "zel-test-sn: %s/%s.desc: no device id or key signer\n", desc_dir.c_str(), name.c_str());
    return 1;
  }
  tolm_yro::protocol::test::Identity identity{*loaded->second, loaded->first.clone(), *id,
                                              std::make_shared<tolm_base::crypto::PrivateKeySigner>(*signer)};

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::string_view> at(udp.begin(), udp.end());
  auto sn = std::make_unique<tolm_yro::testing_sn::TestSn>(identity, at);
  for (const auto& t : tcp) sn->listen_tcp(ioc.get_executor(), t);
  if (sn->interfaces().size() != udp.size() || sn->tcp_listeners().size() != tcp.size()) {
    std::fprintf(stderr, "zel-test-sn: an address cannot be bound\n");
    return 1;
  }
  sn->start();
  std::thread io([&ioc] { ioc.run(); });

  const auto device = sn->device();
  if (!announce.empty()) {
    auto raw = tolm_base::codec::raw::to_vec(device);
    std::ofstream out(announce, std::ios::binary | std::ios::trunc);
    if (raw.ok()) out.write(reinterpret_cast<const char*>(raw->data()), static_cast<std::streamsize>(raw->size()));
    if (!raw.ok() || !out) {
      std::fprintf(stderr, "zel-test-sn: cannot write %s\n", announce.c_str());
      work.reset();
      ioc.stop();
      io.join();
      return 1;
    }
  }
  std::printf("zel-test-sn: %s listens on", sn->id().to_string().c_str());
  for (const auto& i : sn->interfaces()) std::printf(" udp %s", i.local().addr().to_string().c_str());
  for (const auto& l : sn->tcp_listeners()) std::printf(" tcp %s", l.local().addr().to_string().c_str());
  std::printf("\n");
  std::fflush(stdout);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sn.reset();
  work.reset();
  ioc.stop();
  io.join();
  std::printf("zel-test-sn: stopped\n");
  return 0;
}
