#pragma once
// The connection options of the test server for a test's own database.

#include "tolm_sql/sql.h"
#include "tolm_test/test_db.h"

namespace tolm_test {

// `with_database` false: the same server without naming a database, for a
// test that connects before its database is there or looks at others.
tolm_sql::MysqlConnectOptions db_options(const TestDatabase& db, bool with_database = true);

}  // namespace tolm_test
