#pragma once
// The one test database a benchmark run works in, made on first use from the
// test server's settings and dropped at exit; null when no server is set.

#include <memory>
#include <string>

#include "tolm_sql/sql.h"
#include "tolm_test/db_options.h"
#include "tolm_test/test_db.h"

namespace bench_db {

struct Server {
  std::unique_ptr<tolm_test::TestDatabase> database;
  tolm_sql::MysqlConnectOptions options;
};

// Why server() is null: no server configured (a skip, or a failure under
// TOLM_REQUIRE_DB=1), or the one configured refused the database.
inline std::string& why_none() {
  static std::string reason;
  return reason;
}

inline Server* server() {
  static std::unique_ptr<Server> s = [] {
    auto params = tolm_test::test_db_params();
    if (!params) {
      why_none() = tolm_test::missing_test_db_reason();
      return std::unique_ptr<Server>();
    }
    auto out = std::make_unique<Server>();
    out->database = std::make_unique<tolm_test::TestDatabase>(*params);
    if (!out->database->error().empty()) {
      why_none() = "the test database could not be made: " + out->database->error();
      return std::unique_ptr<Server>();
    }
    out->options = tolm_test::db_options(*out->database);
    return out;
  }();
  return s.get();
}

}  // namespace bench_db
