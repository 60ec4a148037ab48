/*
 * Turns a database configuration into connect options, and from these creates the schema or opens
 * a pool. Both paths start from the same server options; only the pool's also select the database.
 * Failures come back as results, while missing TLS to a remote host is merely logged.
 */
#include "zel_revev/db_helper/db_config.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_revev::db_helper {
namespace {
constexpr std::string_view kTarget = "zel_revev::db_helper";
}  // namespace

HalvoResult<MysqlConnectOptions> DbConfig::server_options() const {
  HALVO_TRY(auto hp, split_host_port(host));
  MysqlConnectOptions o;
  o.host = std::move(hp.first);
  o.port = hp.second;
  o.user = username;
  o.password = password;
  o.ssl = ssl;
  o.ssl_ca = ssl_ca;
  o.read_timeout = read_timeout;
  o.write_timeout = write_timeout;
  return o;
}

std::optional<std::string> DbConfig::transport_warning() const {
  // Required TLS needs no warning, wherever the host is.
  if (ssl == SslMode::Required) return std::nullopt;
  auto hp = split_host_port(host);
  // A host that does not parse fails the opening with its own error.
  if (!hp.ok() || is_loopback_host(hp->first)) return std::nullopt;
  return fmt::format(
      "database {} on host {} is not on this machine and TLS is off: the password and every row cross the network "
      "in the clear; set ssl = \"required\" in its section of conf.toml",
      db_name, hp->first);
}

HalvoResult<MysqlConnectOptions> DbConfig::database_options() const {
  HALVO_TRY(auto o, server_options());
  // With an empty name the connection selects no database.
  if (!db_name.empty()) o.database = db_name;
  return o;
}

namespace {
HalvoResult<void> check_db_name(const std::string& name) {
  auto bad = [](std::string_view why) {
    return HalvoError(HalvoErrorCode::InvalidParam, fmt::format("DbConfig::create_database/db_name error: {}", why));
  };
  if (name.empty()) return bad("empty");
  // Counts bytes, so a name with multi-byte characters reaches the limit sooner.
  if (name.size() > 64) return bad("longer than 64 characters");
  // A back-quote would end the quoted identifier in the create statement.
  if (name.find('`') != std::string::npos) return bad("holds a back-quote");
  if (name.find('\0') != std::string::npos) return bad("holds a NUL character");
  return {};
}
}  // namespace

Task<void> DbConfig::create_database() const {
  // Comes before connecting, so a refused name never opens a connection.
  HALVO_CO_CHECK(check_db_name(db_name));
  // Not database_options: selecting a schema that does not exist yet would fail the login.
  HALVO_CO_TRY(auto options, server_options());
  HALVO_CO_TRY(auto conn, co_await RevevSqlConnection::connect(std::move(options)));
  // A schema name cannot be a bound value; the checked name goes back-quoted.
  Statement st(fmt::format("create database if not exists `{}` character set utf8mb4", db_name));
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  co_return tolm_base::halvo_ok();
}

Task<RevevSqlPool> DbConfig::open_pool() const {
  // Only a warning; the pool is opened all the same.
  if (auto w = transport_warning()) TOLM_WARN(kTarget, "{}", *w);
  HALVO_CO_TRY(auto options, database_options());
  co_return co_await RevevSqlPool::open(std::move(options), kMaxPoolConnections);
}

}  // namespace zel_revev::db_helper
