#pragma once
// conf.toml: everything the operator of a miner supplies. Read once at start;
// a missing file is replaced by a template that the operator fills in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_util/util/path_util.h"
#include "zel_revev/db_helper/db_config.h"

namespace local_zel_revev::revev_config {

using tolm_base::HalvoResult;
using zel_revev::db_helper::DbConfig;

// The app-data directory of the miner: data/app/zel-revev under the root. One
// service name serves the app-data, log and panic directories alike.
inline constexpr std::string_view kAppDataName = tolm_util::util::kRevevServiceName;
inline constexpr uint64_t kDefaultChallengeCheckInterval = 1800;

struct ZelConfig {
  std::string zel_account;
  std::string zel_key;  // the chain private key: never logged
  std::string zel_server;
  std::string zel_tracker_server;
  std::string http_domain;
  std::optional<uint64_t> challenge_check_interval;  // seconds; never 0
  // The storage-guarantee service's owner, from which its DEC app id is
  // derived; checked as an object id text when the file is read. Without it
  // the daemon cannot take challenges.
  std::optional<tolm_base::ObjectId> rivo_service_owner;
  // A PEM file of further trust anchors for an https chain or tracker
  // address (a private chain's own CA); empty: the system's store alone.
  std::string ca_file{};

  uint64_t check_interval() const { return challenge_check_interval.value_or(kDefaultChallengeCheckInterval); }
  bool operator==(const ZelConfig&) const = default;
};

struct ChunkPath {
  std::string path;
  uint64_t weight = 0;
  bool operator==(const ChunkPath&) const = default;
};

// A key of the file that names no setting (a typo, or a section of an
// earlier version): ignored, and the start-up warns of it.
struct UnknownKey {
  std::string key;  // dotted: "db.pasword"
  uint32_t line = 0;
  bool operator==(const UnknownKey&) const = default;
};

struct RevevConfig {
  ZelConfig zel;
  DbConfig db;
  // Absent also when the section holds only empty values, as the template
  // writes it.
  std::optional<DbConfig> mycat;
  std::vector<ChunkPath> chunk_path_list;
  // In the order of the file.
  std::vector<UnknownKey> unknown_keys;

  // conf.toml in the app-data directory; the template is written first when
  // there is no regular file there.
  [[nodiscard]] static HalvoResult<RevevConfig> load();
  [[nodiscard]] static HalvoResult<RevevConfig> load_from(const std::filesystem::path& file);
  // The mapping rules alone.
  [[nodiscard]] static HalvoResult<RevevConfig> parse(std::string_view text);
};

// The 212 bytes written to a missing conf.toml.
std::string_view conf_template();

}  // namespace local_zel_revev::revev_config
