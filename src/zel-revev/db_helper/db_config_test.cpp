#include "zel_revev/db_helper/db_config.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace zel_revev::db_helper {
namespace {

using test::run_coro;

DbConfig config_for(const tolm_test::TestDbParams& p, std::string db_name) {
  return DbConfig{fmt::format("{}:{}", p.host, p.port), p.user, p.password, std::move(db_name)};
}

TEST(DbConfigTest, CreatesTheDatabaseAndOpensItsPool) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // A name that needs quoting (a dash) and is created fresh.
  std::string name = db.name() + "-x";
  DbConfig cfg = config_for(params, name);
  auto r = run_coro([&]() -> Task<std::string> {
    HALVO_CO_CHECK(co_await cfg.create_database());
    HALVO_CO_CHECK(co_await cfg.create_database());  // exists already: fine
    HALVO_CO_TRY(auto pool, co_await cfg.open_pool());
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    HALVO_CO_TRY(auto row, co_await c.query_one(Statement("select database() as d")));
    auto d = row.get_text("d");
    (void)co_await c.execute_sql(Statement(fmt::format("drop database `{}`", name)));
    co_return d;
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, name);
}

TEST(DbConfigTest, RefusesNamesThatCouldLeaveTheQuotes) {
  const std::string names[] = {"", "a`b", "x`; drop database mysql; --", std::string("a\0b", 3), std::string(65, 'a')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Nothing reaches a server: the host below does not exist.
    DbConfig cfg{"127.0.0.1:1", "u", "p", name};
    auto r = run_coro([&]() -> Task<void> { co_return co_await cfg.create_database(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg().rfind("DbConfig::create_database/db_name error: ", 0), 0u) << r.error().msg();
  }
}

TEST(DbConfigTest, PasswordsWithUrlCharactersStayAPassword) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // The password and user reach the client as fields: "@", ":" and "/"
  // cannot rewrite host or database. A wrong password simply fails to log in.
  DbConfig cfg = config_for(params, db.name());
  cfg.password = "p@127.0.0.1:1/other";
  auto r = run_coro([&]() -> Task<RevevSqlPool> { co_return co_await cfg.open_pool(); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().msg().find("Access denied"), std::string::npos) << r.error().msg();
  EXPECT_EQ(r.error().msg().find("p@127"), std::string::npos);
}

}  // namespace
}  // namespace zel_revev::db_helper
