#pragma once
// The test database: the server that scripts/test.sh starts, reached through
// TOLM_TEST_DB_HOST / _PORT / _USER / _PASSWORD. Each test gets a database of
// its own, so tests never collide under `ctest -j`.

#include <cstdint>
#include <optional>
#include <string>

namespace tolm_test {

struct TestDbParams {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::string password;
};

// The server's parameters, or nothing when the environment names none.
std::optional<TestDbParams> test_db_params();

// A database named after the running test and the process, created on
// construction and dropped on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(const TestDbParams& params);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const TestDbParams& params() const { return params_; }
  // The error of creating it, empty when it exists.
  const std::string& error() const { return error_; }

 private:
  TestDbParams params_;
  std::string name_;
  std::string error_;
};

// True when TOLM_REQUIRE_DB is "1": a missing test database is then a failure,
// not a skip (scripts/test.sh and CI set it, so a lost server cannot turn
// every database test into a silent pass).
bool test_db_required();

// What a test or benchmark that found no test database reports: a skip's
// reason when none is configured, a failure's under TOLM_REQUIRE_DB=1 (the
// benchmarks' smoke tests skip on the first text and fail on the second).
std::string missing_test_db_reason();

}  // namespace tolm_test

// Skips the test with a clear message when no test server is configured, or
// fails it when a database is required.
#define TOLM_REQUIRE_TEST_DB(params_var)                                                      \
  auto params_var##_opt = ::tolm_test::test_db_params();                                      \
  if (!params_var##_opt) {                                                                    \
    if (::tolm_test::test_db_required()) FAIL() << ::tolm_test::missing_test_db_reason();     \
    GTEST_SKIP() << ::tolm_test::missing_test_db_reason();                                    \
  }                                                                                           \
  const ::tolm_test::TestDbParams& params_var = *params_var##_opt
