// zel-rivo-owner: the data owner's side of one storage contract on this
// machine.
//   "build" turns the data files of an owner folder into a contract, its
//   state and a challenge (signed with the owner device's key), keeps them
//   in the folder and prints the ids and the merkle root to commit on the
//   chain (also kept in <folder>/contract.txt). The folder is laid out as an
//   object stack's root (etc/gateway/gateway.toml, etc/desc/device.desc and
//   .sec, etc/known_peers; zel-stack-folders writes them): the stack's
//   device is the owner's.
//   "serve" opens the owner device's object stack in the folder, on a
//   database of its own, serves the contract's objects and chunks to the
//   miner, posts the challenge to the miner's device (--miner) and keeps the
//   proof the miner posts, as the storage-guarantee service's device (the
//   service's owner is the owner's device unless --service-owner names
//   another). It runs until SIGINT or SIGTERM. The database password is
//   read from the environment variable ZEL_RIVO_OWNER_DB_PASSWORD, never
//   from the command line.
//
//   zel-rivo-owner build <folder> --order 1 --miner minerlocal1 [--chunk-size 1048576]
//   zel-rivo-owner serve <folder> --db 127.0.0.1:3306 --db-user <user> --db-name <name>
//                        [--miner <device id>] [--service-owner <id>]

#include <openssl/ssl.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "local_zel_revev/owner/owner_node.h"
#include "local_zel_revev/owner/rivo_owner.h"
#include "tolm_asio/executor_threads.h"
#include "tolm_base/log/log.h"
#include "tolm_util/util/command_line.h"
#include "zel_revev/db_helper/db_config.h"

namespace {

namespace asio = boost::asio;
namespace owner = local_zel_revev::owner;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

constexpr const char* kPasswordEnv = "ZEL_RIVO_OWNER_DB_PASSWORD";

int build(const std::string& folder, owner::OwnerBuildParams params) {
  params.folder = folder;
  auto built = owner::build_contract(params);
  if (!built.ok()) {
    std::fprintf(stderr, "zel-rivo-owner: %s\n", built.error().to_string().c_str());
    return 1;
  }
  const std::string text = owner::summary_text(*built);
  std::ofstream out(std::filesystem::path(folder) / "contract.txt", std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "zel-rivo-owner: cannot write %s/contract.txt\n", folder.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

struct ServeArgs {
  std::string folder;
  zel_revev::db_helper::DbConfig db;
  std::string miner;
  std::string service_owner;
};

// Opens the node and posts the challenge; the node serves on after this
// returns, until the process is asked to stop.
asio::awaitable<HalvoResult<std::shared_ptr<owner::OwnerNode>>> start(ServeArgs args) {
  std::optional<tolm_base::DeviceId> miner;
  if (!args.miner.empty()) {
    auto id = tolm_base::ObjectId::from_str(args.miner);
    if (!id.ok()) co_return HalvoError(HalvoErrorCode::InvalidParam, "--miner: " + args.miner + " is no device id");
    HALVO_CO_TRY(miner, tolm_base::DeviceId::try_from(*id));
  }
  owner::OwnerNodeParams params;
  params.folder = args.folder;
  if (!args.service_owner.empty()) {
    auto id = tolm_base::ObjectId::from_str(args.service_owner);
    if (!id.ok()) {
      co_return HalvoError(HalvoErrorCode::InvalidParam, "--service-owner: " + args.service_owner + " is no object id");
    }
    params.service_owner = *id;
  }
  if (auto made = co_await args.db.create_database(); !made.ok()) {
    co_return HalvoError(made.error().code(), "the owner's database " + args.db.db_name + " on " + args.db.host +
                                                  " cannot be made: " + made.error().msg());
  }
  HALVO_CO_TRY(auto pool, co_await args.db.open_pool());
  params.pool = pool;
  HALVO_CO_TRY(auto node, co_await owner::OwnerNode::open(std::move(params)));
  std::printf("zel-rivo-owner: device %s serves contract %s (%zu chunks) from %s\n",
              node->contract().device.to_string().c_str(), node->contract().contract.to_string().c_str(),
              node->chunk_count(), args.folder.c_str());
  std::fflush(stdout);
  if (miner) {
    HALVO_CO_CHECK(co_await node->post_challenge(*miner));
    std::printf("zel-rivo-owner: challenge %s posted to the miner %s over yro and taken\n",
                node->contract().challenge.to_string().c_str(), miner->to_string().c_str());
    std::fflush(stdout);
  }
  co_return node;
}

int serve(ServeArgs args) {
  const char* password = std::getenv(kPasswordEnv);
  args.db.password = password ? password : "";
  tolm_base::log::set_max_level(tolm_base::log::LogLevel::Info);

  asio::io_context ioc;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  std::promise<void> stop_asked;
  signals.async_wait([&stop_asked](const boost::system::error_code& ec, int) {
    if (!ec) stop_asked.set_value();
  });
  auto stop_future = stop_asked.get_future();
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < tolm_asio::executor_threads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  auto started = asio::co_spawn(ioc, start(std::move(args)), asio::use_future);
  // Until the node is up or a signal comes first.
  while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         stop_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
  }
  int rc = 0;
  std::shared_ptr<owner::OwnerNode> node;
  if (started.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    auto r = started.get();
    if (!r.ok()) {
      std::fprintf(stderr, "zel-rivo-owner: %s\n", r.error().to_string().c_str());
      rc = 1;
    } else {
      node = std::move(*r);
      stop_future.wait();
    }
  }
  std::printf("zel-rivo-owner: stopped\n");
  std::fflush(stdout);
  // The stack's loops end with the executor.
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  std::fflush(stderr);
  // The stack lives as long as the process; nothing of it is torn down in
  // order.
  std::_Exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_ssl(0, nullptr);
  CLI::App app{"zel-rivo-owner: the data owner's side of one storage contract"};
  app.require_subcommand(1);
  std::string folder;
  owner::OwnerBuildParams params;
  auto* build_cmd = app.add_subcommand("build", "contract, state and challenge over <folder>/data");
  build_cmd->add_option("folder", folder, "the owner folder")->required();
  build_cmd->add_option("--order", params.order_id, "the chain order of the contract")->required();
  build_cmd->add_option("--miner", params.miner_account, "the miner's chain account")->required();
  build_cmd->add_option("--chunk-size", params.chunk_size, "bytes per chunk");
  build_cmd->add_option("--expire", params.expire_after_seconds, "seconds until the challenge expires");
  ServeArgs serve_args;
  auto* serve_cmd = app.add_subcommand("serve", "the owner device's object stack in <folder>");
  serve_cmd->add_option("folder", serve_args.folder, "the owner folder")->required();
  serve_cmd->add_option("--db", serve_args.db.host, "the MySQL server, host:port")->required();
  serve_cmd->add_option("--db-user", serve_args.db.username, "its user")->required();
  serve_cmd->add_option("--db-name", serve_args.db.db_name, "the owner device's database")->required();
  serve_cmd->add_option("--miner", serve_args.miner, "the miner's device id: the challenge is posted to it");
  serve_cmd->add_option("--service-owner", serve_args.service_owner,
                        "the storage-guarantee service's owner (default: the owner's device)");
  if (auto end = tolm_util::util::parse_command_line(app, argc, argv)) return *end;
  if (build_cmd->parsed()) return build(folder, params);
  return serve(std::move(serve_args));
}
