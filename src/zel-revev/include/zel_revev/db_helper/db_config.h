#pragma once
// One database section of conf.toml ([db] or [mycat]) and what start-up does
// with it: create the database, open the pool.

#include <optional>
#include <string>
#include <string_view>

#include "zel_revev/db_helper/revev_sql.h"

namespace zel_revev::db_helper {

struct DbConfig {
  std::string host;  // "name" or "name:port"
  std::string username;
  std::string password;
  std::string db_name;
  // Optional keys: TLS ("off" or "required", off by default), its CA file, and
  // the read and write time-outs of every connection.
  SslMode ssl = SslMode::Off;
  std::string ssl_ca{};
  std::chrono::seconds read_timeout = kDefaultIoTimeout;
  std::chrono::seconds write_timeout = kDefaultIoTimeout;

  bool operator==(const DbConfig&) const = default;

  // What start-up warns about: a server off this machine reached without
  // TLS. Nothing for a loopback host or with TLS required.
  std::optional<std::string> transport_warning() const;

  // Connection options for the server alone or for the section's database.
  [[nodiscard]] HalvoResult<MysqlConnectOptions> server_options() const;
  [[nodiscard]] HalvoResult<MysqlConnectOptions> database_options() const;

  // "create database if not exists `db_name`" on a connection of its own. A
  // name that is empty, longer than 64 characters or holds a back-quote or NUL
  // is refused before anything reaches the server.
  Task<void> create_database() const;
  // The pool of the section's database, 300 connections at most. The
  // transport warning, when there is one, is logged first.
  Task<RevevSqlPool> open_pool() const;
};

inline constexpr uint32_t kMaxPoolConnections = 300;

}  // namespace zel_revev::db_helper
