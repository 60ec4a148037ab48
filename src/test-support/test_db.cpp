/*
 * Finds the test server through environment variables and gives each TestDatabase its own schema
 * there. Every administrative statement opens and closes its own connection, so a TestDatabase
 * holds none between its creation and its drop. Failures travel as text, with empty meaning
 * success, so a test checks error() before it connects.
 */
#include "tolm_test/test_db.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tolm_test {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Runs one statement on a fresh connection; returns the error text.
std::string run_admin(const TestDbParams& p, const std::string& sql) {
  MYSQL* c = mysql_init(nullptr);
  if (!c) return "mysql_init failed";
  std::string err;
  if (!mysql_real_connect(c, p.host.c_str(), p.user.c_str(), p.password.c_str(), nullptr, p.port,
                          nullptr, 0)) {
    err = mysql_error(c);
  } else if (mysql_query(c, sql.c_str()) != 0) {
    err = mysql_error(c);
  }
  // The error text belongs to the handle, so it was copied into `err` before this close.
  mysql_close(c);
  return err;
}

}  // namespace

std::optional<TestDbParams> test_db_params() {
  TestDbParams p;
  p.host = env_or_empty("TOLM_TEST_DB_HOST");
  p.user = env_or_empty("TOLM_TEST_DB_USER");
  p.password = env_or_empty("TOLM_TEST_DB_PASSWORD");
  std::string port = env_or_empty("TOLM_TEST_DB_PORT");
  // An empty password is allowed; a missing host, user or port counts as no server.
  if (p.host.empty() || p.user.empty() || port.empty()) return std::nullopt;
  p.port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return p;
}

bool test_db_required() { return env_or_empty("TOLM_REQUIRE_DB") == "1"; }

std::string missing_test_db_reason() {
  if (test_db_required()) {
    return "no test database but TOLM_REQUIRE_DB=1: set TOLM_TEST_DB_HOST, TOLM_TEST_DB_PORT, "
           "TOLM_TEST_DB_USER and TOLM_TEST_DB_PASSWORD";
  }
  return "no test database: set TOLM_TEST_DB_HOST, TOLM_TEST_DB_PORT, TOLM_TEST_DB_USER and "
         "TOLM_TEST_DB_PASSWORD (scripts/test.sh does)";
}

TestDatabase::TestDatabase(const TestDbParams& params) : params_(params) {
  static std::atomic<int> counter{0};
  std::string base = "t";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    base = fmt::format("{}_{}", info->test_suite_name(), info->name());
  }
  std::string clean;
  for (char ch : base) clean.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  // MySQL allows 64 characters in a name: 40, two underscores and two numbers of up to 10 digits
  // make 62.
  if (clean.size() > 40) clean.resize(40);
  name_ = fmt::format("{}_{}_{}", clean, ::getpid(), counter++);
  // Process ids come round again, so a killed run may have left this name behind.
  error_ = run_admin(params_, fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  if (error_.empty()) error_ = run_admin(params_, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
}

TestDatabase::~TestDatabase() { (void)run_admin(params_, fmt::format("DROP DATABASE IF EXISTS `{}`", name_)); }

}  // namespace tolm_test
