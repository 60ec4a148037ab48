// zel-rivo-owner: the data owner's side of one storage contract on this
// machine. "build" turns the data files of an owner folder into a contract,
// its state and a challenge (signed with the owner device's key), keeps them
// in the folder for the daemon's local object stack, and prints the ids and
// the merkle root to commit on the chain (also kept in <folder>/contract.txt).
// "post" sends the challenge to the daemon's local object front.
//
//   zel-rivo-owner build <folder> --order 1 --miner minerlocal1 [--chunk-size 1048576]
//   zel-rivo-owner post <folder> --front http://127.0.0.1:32856 --service-owner <id>

#include <openssl/ssl.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "local_zel_revev/owner/rivo_owner.h"
#include "tolm_rivo_client/contracts/service.h"

int main(int argc, char** argv) {
  namespace owner = local_zel_revev::owner;
  OPENSSL_init_ssl(0, nullptr);
  CLI::App app{"zel-rivo-owner: the data owner's side of one storage contract"};
  app.require_subcommand(1);
  std::string folder;
  owner::OwnerBuildParams params;
  auto* build = app.add_subcommand("build", "contract, state and challenge over <folder>/data");
  build->add_option("folder", folder, "the owner folder")->required();
  build->add_option("--order", params.order_id, "the chain order of the contract")->required();
  build->add_option("--miner", params.miner_account, "the miner's chain account")->required();
  build->add_option("--chunk-size", params.chunk_size, "bytes per chunk");
  build->add_option("--expire", params.expire_after_seconds, "seconds until the challenge expires");
  std::string front;
  std::string service_owner;
  auto* post = app.add_subcommand("post", "post the folder's challenge to the miner");
  post->add_option("folder", folder, "the owner folder")->required();
  post->add_option("--front", front, "the miner's local object front, http://127.0.0.1:<port>")->required();
  post->add_option("--service-owner", service_owner, "the storage-guarantee service's owner")->required();
  CLI11_PARSE(app, argc, argv);

  if (build->parsed()) {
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

  auto service = tolm_rivo_client::RivoService::from_owner_text(service_owner);
  if (!service.ok()) {
    std::fprintf(stderr, "zel-rivo-owner: --service-owner: %s\n", service.error().to_string().c_str());
    return 2;
  }
  std::ifstream in(std::filesystem::path(folder) / "contract.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  auto summary = owner::parse_summary(ss.str());
  if (!summary.ok()) {
    std::fprintf(stderr, "zel-rivo-owner: %s/contract.txt (run build first): %s\n", folder.c_str(),
                 summary.error().to_string().c_str());
    return 1;
  }
  boost::asio::io_context ioc;
  auto posting = [&]() { return owner::post_challenge(folder, *summary, front, service->dec_id()); };
  auto fut = boost::asio::co_spawn(ioc, posting, boost::asio::use_future);
  ioc.run();
  auto r = fut.get();
  if (!r.ok()) {
    std::fprintf(stderr, "zel-rivo-owner: the miner refused the challenge: %s\n", r.error().to_string().c_str());
    return 1;
  }
  std::printf("zel-rivo-owner: challenge %s posted to %s and taken\n", summary->challenge.to_string().c_str(),
              front.c_str());
  return 0;
}
