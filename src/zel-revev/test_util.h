#pragma once
// Test helpers: run a coroutine to its end on a fresh io_context, and the
// connection options of the per-test database.

#include <future>
#include <utility>

#include "tolm_test/db_options.h"
#include "tolm_test/run_coro.h"
#include "tolm_test/test_db.h"
#include "zel_revev/db_helper/revev_sql.h"

namespace zel_revev::test {

using tolm_test::run_coro;

using tolm_test::db_options;

}  // namespace zel_revev::test
