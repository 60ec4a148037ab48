/*
 * Copies the server parameters a TestDatabase holds into connect options, adding its database name
 * only when asked for.
 */
#include "tolm_test/db_options.h"

namespace tolm_test {

tolm_sql::MysqlConnectOptions db_options(const TestDatabase& db, bool with_database) {
  tolm_sql::MysqlConnectOptions o;
  o.host = db.params().host;
  o.port = db.params().port;
  o.user = db.params().user;
  o.password = db.params().password;
  if (with_database) o.database = db.name();
  return o;
}

}  // namespace tolm_test
