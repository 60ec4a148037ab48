#pragma once
// The one test database a benchmark run works in, made on first use from the
// test server's settings and dropped at exit; null when no server is set.

#include <memory>

#include "tolm_sql/sql.h"
#include "tolm_test/db_options.h"
#include "tolm_test/test_db.h"

namespace bench_db {

struct Server {
  std::unique_ptr<tolm_test::TestDatabase> database;
  tolm_sql::MysqlConnectOptions options;
};

inline Server* server() {
  static std::unique_ptr<Server> s = [] {
    auto params = tolm_test::test_db_params();
    if (!params) return std::unique_ptr<Server>();
    auto out = std::make_unique<Server>();
    out->database = std::make_unique<tolm_test::TestDatabase>(*params);
    if (!out->database->error().empty()) return std::unique_ptr<Server>();
    out->options = tolm_test::db_options(*out->database);
    return out;
  }();
  return s.get();
}

}  // namespace bench_db
