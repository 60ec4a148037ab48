// The database fixture works end to end: Connector/C reaches the test server
// and a prepared statement round-trips a blob byte for byte.
#include <mysql.h>

#include <cstring>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tolm_test/test_db.h"

namespace {

// Sets or clears environment variables for one scope and puts them back.
class EnvOverride {
 public:
  // Each call saves the value it replaces, so one name may be set repeatedly. Only the pointer
  // `name` is kept; it must outlive this object, as string literals do.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv or unsetenv can invalidate getenv's pointer; nullopt
    // keeps unset apart from set but empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    // Newest first, so a name set several times ends with its oldest saved value, the one from
    // before the scope.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first, it->second->c_str(), 1);
      else
        ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The macro's FAIL and GTEST_SKIP return from the function they stand in, so this void wrapper
// takes that return and the calling test goes on.
void needs_a_database() {
  TOLM_REQUIRE_TEST_DB(params);
  (void)params;
}

TEST(TestDatabaseTest, MissingServerFailsWhenADatabaseIsRequired) {
  EnvOverride env;
  // Clearing the host is enough for test_db_params to return nothing, whatever the other variables
  // hold.
  env.set("TOLM_TEST_DB_HOST", nullptr);
  env.set("TOLM_REQUIRE_DB", "1");
  EXPECT_TRUE(tolm_test::test_db_required());
  EXPECT_FATAL_FAILURE(needs_a_database(), "no test database but TOLM_REQUIRE_DB=1");
  // Only "1" requires it; any other value leaves the skip.
  for (const char* v : {"0", "", "yes"}) {
    env.set("TOLM_REQUIRE_DB", v);
    EXPECT_FALSE(tolm_test::test_db_required()) << v;
  }
  env.set("TOLM_REQUIRE_DB", nullptr);
  EXPECT_FALSE(tolm_test::test_db_required());
}

TEST(TestDatabaseTest, PreparedStatementRoundTripsBlob) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_TRUE(db.error().empty()) << db.error();

  MYSQL* c = mysql_init(nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(mysql_real_connect(c, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                               db.name().c_str(), params.port, nullptr, 0),
            nullptr)
      << mysql_error(c);
  ASSERT_EQ(mysql_query(c, "CREATE TABLE blobs (id INT PRIMARY KEY, data LONGBLOB NOT NULL)"), 0)
      << mysql_error(c);

  // NUL, quote and backslash bytes must survive as they are.
  std::vector<unsigned char> blob(70000);
  // The pattern runs 7, 38, 69 and wraps at 256 (i = 8 gives 255, i = 9 gives 30); as 31 is odd,
  // each byte value occurs.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i * 31 + 7);
  blob[0] = 0;
  blob[1] = '\'';
  blob[2] = '\\';

  MYSQL_STMT* ins = mysql_stmt_init(c);
  const char* ins_sql = "INSERT INTO blobs (id, data) VALUES (?, ?)";
  ASSERT_EQ(mysql_stmt_prepare(ins, ins_sql, std::strlen(ins_sql)), 0) << mysql_stmt_error(ins);
  int id = 7;
  unsigned long blob_len = blob.size();
  MYSQL_BIND in[2];
  // Zeroed fields leave the optional pointers, such as the null indicator, unset.
  std::memset(in, 0, sizeof(in));
  in[0].buffer_type = MYSQL_TYPE_LONG;
  in[0].buffer = &id;
  in[1].buffer_type = MYSQL_TYPE_BLOB;
  in[1].buffer = blob.data();
  in[1].buffer_length = blob_len;
  // The bind holds addresses, not data: `id`, `blob` and `blob_len` must stay alive and in place
  // until the execute.
  in[1].length = &blob_len;
  ASSERT_EQ(mysql_stmt_bind_param(ins, in), 0);
  ASSERT_EQ(mysql_stmt_execute(ins), 0) << mysql_stmt_error(ins);
  mysql_stmt_close(ins);

  MYSQL_STMT* sel = mysql_stmt_init(c);
  const char* sel_sql = "SELECT data FROM blobs WHERE id = ?";
  ASSERT_EQ(mysql_stmt_prepare(sel, sel_sql, std::strlen(sel_sql)), 0) << mysql_stmt_error(sel);
  MYSQL_BIND key;
  std::memset(&key, 0, sizeof(key));
  key.buffer_type = MYSQL_TYPE_LONG;
  key.buffer = &id;
  ASSERT_EQ(mysql_stmt_bind_param(sel, &key), 0);
  ASSERT_EQ(mysql_stmt_execute(sel), 0) << mysql_stmt_error(sel);

  // First fetch learns the length, the second reads the column whole.
  unsigned long out_len = 0;
  MYSQL_BIND out;
  std::memset(&out, 0, sizeof(out));
  out.buffer_type = MYSQL_TYPE_BLOB;
  // With no buffer and a buffer_length of 0 nothing is copied, but the fetch still stores the full
  // length, 70000, in out_len.
  out.length = &out_len;
  ASSERT_EQ(mysql_stmt_bind_result(sel, &out), 0);
  int rc = mysql_stmt_fetch(sel);
  // Truncation is the expected answer to a zero-length buffer, not an error.
  ASSERT_TRUE(rc == 0 || rc == MYSQL_DATA_TRUNCATED) << rc;
  ASSERT_EQ(out_len, blob.size());
  std::vector<unsigned char> got(out_len);
  out.buffer = got.data();
  out.buffer_length = out_len;
  // Reads column 0 from offset 0 of the row already fetched without moving on, so the next fetch
  // shows that no second row follows.
  ASSERT_EQ(mysql_stmt_fetch_column(sel, &out, 0, 0), 0);
  EXPECT_EQ(got, blob);
  EXPECT_EQ(mysql_stmt_fetch(sel), MYSQL_NO_DATA);
  mysql_stmt_close(sel);
  mysql_close(c);
}

}  // namespace
