// The task store against MariaDB: the rows each operation leaves, its
// transactions, its refusals of bad rows and its listings.
#include "tolm_task_manager/task_store/sql_task_store.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "tolm_base/log/log.h"

namespace tolm_task_manager::task_store {
namespace {

using test::device_of;
using test::object_id_of;
using test::run_coro;
using test::bytes;
using test::task_id_of;
using tolm_sql::sql_stmt;
using tolm_sql::Statement;

// Each test passes run() a coroutine body, which receives a store created on a test database.
// run() fills pool_ before it calls the body, so count() and exec() work only from inside a body.
// Both go to the database directly, so a test can check or change rows without relying on the
// store's own reads and writes.
class SqlTaskStoreTest : public ::testing::Test {
 protected:
  // The database object is declared outside the coroutine, so it lives until run_coro returns.
  // Inside the coroutine a failed setup step uses EXPECT and co_return, because the ASSERT macros
  // expand to a plain return, which a coroutine does not allow. The test bodies follow the same
  // pattern: EXPECT first, then an if around whatever needs the value.
  template <class F>
  void run(F body) {
    TOLM_REQUIRE_TEST_DB(params);
    tolm_test::TestDatabase db(params);
    ASSERT_TRUE(db.error().empty()) << db.error();
    run_coro([&]() -> boost::asio::awaitable<void> {
      auto pool = co_await test::open_pool(db);
      EXPECT_TRUE(pool.ok());
      if (!pool.ok()) co_return;
      pool_ = *pool;
      auto store = co_await SqlTaskStore::create(*pool);
      EXPECT_TRUE(store.ok());
      if (!store.ok()) co_return;
      co_await body(**store);
    });
  }
  // Reads the first column of a single row, which suits "select count(*)": that query yields one
  // row even when nothing matches.
  Async<int64_t> count(std::string sql) {
    HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
    Statement st(std::move(sql));
    HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
    co_return row.get_i64_at(0);
  }
  // Brings the tables into states the tests need but do not get through the store: backdated
  // times, a dropped table, NULL or malformed columns.
  Async<void> exec(std::string sql) {
    HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
    Statement st(std::move(sql));
    HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
    co_return tolm_base::halvo_ok();
  }
  tolm_sql::PoolHandle pool_;
};

// The requesters differ in both dec_id and source, so a test can cross their fields and get a pair
// that belongs to neither.
const DecInfo kA{object_id_of(1), device_of(1)};
const DecInfo kB{object_id_of(2), device_of(2)};

TEST_F(SqlTaskStoreTest, AddTaskWritesBothTablesInOneTransaction) {
  run([this](SqlTaskStore& store) -> boost::asio::awaitable<void> {
    const TaskId t1 = task_id_of(1);
    const TaskId t2 = task_id_of(2);
    std::vector<DecInfo> none;
    // An empty requester list is accepted: t1 gets its tasks row and no dec_tasks row, which the
    // count of 0 below confirms.
    EXPECT_TRUE((co_await store.add_task(t1, 2, 112, TaskStatus::Stopped, none, bytes(1, 2))).ok());
    std::vector<DecInfo> two{kA, kB};
    EXPECT_TRUE((co_await store.add_task(t2, 2, 112, TaskStatus::Stopped, two, bytes(3))).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 2);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where task_id = '" + t1.to_string() + "'"), 0);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where task_id = '" + t2.to_string() + "'"), 2);
    // add_task takes no data argument, so the column must start as an empty value and not as NULL.
    // get_task(t2) then returns empty data.
    EXPECT_EQ(*co_await count("select count(*) from tasks where task_data is not null and length(task_data) = 0"),
              2);
    auto got = co_await store.get_task(t2);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got->category, 2);
      EXPECT_EQ(got->task_type, 112);
      EXPECT_EQ(got->status, TaskStatus::Stopped);
      EXPECT_EQ(got->param, std::vector<uint8_t>{3});
      EXPECT_TRUE(got->data.empty());
    }
    auto decs = co_await store.get_dec_info(t2);
    EXPECT_TRUE(decs.ok());
    if (decs.ok()) {
      EXPECT_EQ(decs->size(), 2u);
    }

    // A second add of the id: AlreadyExists, and no requester row of it.
    std::vector<DecInfo> one{kA};
    // t1 was first added without requesters, so passing kA here makes a leak visible: a dec_tasks
    // row for t1 could come only from this refused call.
    auto again = co_await store.add_task(t1, 2, 112, TaskStatus::Stopped, one, bytes());
    EXPECT_FALSE(again.ok());
    if (!again.ok()) {
      EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
    }
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where task_id = '" + t1.to_string() + "'"), 0);

    // A failing second statement rolls the tasks row back.
    EXPECT_TRUE((co_await exec("drop table dec_tasks")).ok());
    // With dec_tasks gone, the insert of the requester row fails after the one into tasks. The
    // count stays at 2, for t1 and t2, only if the row of the third task is undone. The drop has
    // to come after the checks that read dec_tasks.
    auto broken = co_await store.add_task(task_id_of(3), 2, 112, TaskStatus::Stopped, one, bytes());
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 2);

    // dec_tasks no longer exists here, so NotFound also shows that the lookup of a task does not
    // need that table.
    auto missing = co_await store.get_task(task_id_of(9));
    EXPECT_FALSE(missing.ok());
    if (!missing.ok()) {
      EXPECT_EQ(missing.error().code(), HalvoErrorCode::NotFound);
    }
  });
}

TEST_F(SqlTaskStoreTest, StatusUpdatesReachBothTablesAndDataAlone) {
  run([this](SqlTaskStore& store) -> boost::asio::awaitable<void> {
    const TaskId t = task_id_of(1);
    std::vector<DecInfo> two{kA, kB};
    EXPECT_TRUE((co_await store.add_task(t, 2, 112, TaskStatus::Stopped, two, bytes())).ok());
    // Backdating both tables lets a later write be recognised by its newer time, with no need to
    // sleep between steps.
    EXPECT_TRUE((co_await exec("update tasks set updated_at = '2020-01-01 00:00:00'")).ok());
    EXPECT_TRUE((co_await exec("update dec_tasks set updated_at = '2020-01-01 00:00:00'")).ok());
    // Saving data alone must leave updated_at as it was: the row still carries the 2020 time
    // afterwards. Only the status update that follows may move it.
    EXPECT_TRUE((co_await store.save_task_data(t, bytes(0, 0, 0, 0, 0, 0, 0, 0, 42))).ok());
    EXPECT_EQ(*co_await count("select count(*) from tasks where updated_at = '2020-01-01 00:00:00'"), 1);
    EXPECT_TRUE((co_await store.update_task_status(t, TaskStatus::Running)).ok());
    // The queries use the stored numbers: 2 for Running here and 3 for Finished further down. One
    // tasks row and two dec_tasks rows, for kA and kB, have to change together.
    EXPECT_EQ(*co_await count("select count(*) from tasks where task_status = 2 and updated_at > '2020-01-01'"), 1);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where task_status = 2 and updated_at > '2020-01-01'"),
              2);
    EXPECT_TRUE((co_await store.update_task_status_and_data(t, TaskStatus::Finished, bytes(0, 1))).ok());
    auto got = co_await store.get_task(t);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got->status, TaskStatus::Finished);
      EXPECT_EQ(got->data, (std::vector<uint8_t>{0, 1}));
    }
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where task_status = 3"), 2);
    // No ON UPDATE clause: only the store's own statements move updated_at.
    auto conn = co_await pool_.get_conn();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return;
    // An ON UPDATE clause would make the server move updated_at on a data-only save as well. Both
    // spellings are searched for because std::string::find is case-sensitive.
    for (std::string table : {"tasks", "dec_tasks"}) {
      Statement show("show create table " + table);
      auto row = co_await conn->query_one(std::move(show));
      EXPECT_TRUE(row.ok());
      if (!row.ok()) continue;
      auto text = row->get_text("Create Table");
      EXPECT_TRUE(text.ok());
      if (text.ok()) {
        EXPECT_EQ(text->find("on update"), std::string::npos) << *text;
        EXPECT_EQ(text->find("ON UPDATE"), std::string::npos) << *text;
      }
    }
  });
}

TEST_F(SqlTaskStoreTest, ListingsByIdsStatusCategoryAndRequester) {
  run([this](SqlTaskStore& store) -> boost::asio::awaitable<void> {
    std::vector<TaskId> ids;
    // Seeds 0 to 249 fit in a uint8_t without wrapping, so the 250 ids are all different.
    for (int i = 0; i < 250; ++i) ids.push_back(task_id_of(static_cast<uint8_t>(i)));
    // Ids are split into statements of at most 100 parameters: 250 ids give 100, 100 and 50. The
    // missing quote character in the SQL shows that the ids are bound as parameters and not
    // written into the text.
    const auto statements = SqlTaskStore::id_list_statements(ids);
    EXPECT_EQ(statements.size(), 3u);
    if (statements.size() == 3) {
      EXPECT_EQ(statements[0].params.size(), 100u);
      EXPECT_EQ(statements[1].params.size(), 100u);
      EXPECT_EQ(statements[2].params.size(), 50u);
      EXPECT_EQ(statements[2].sql.find('\''), std::string::npos);
    }
    // No ids means no statement at all, as an empty IN list is not valid SQL. get_tasks_by_ids
    // accordingly returns an empty list and no error.
    EXPECT_TRUE(SqlTaskStore::id_list_statements({}).empty());
    std::vector<DecInfo> a{kA};
    // Only every tenth id is stored, 25 in all: 10 fall in the first batch, 10 in the second and 5
    // in the third. Finding 25 therefore needs the results of all three statements, and the ids
    // without a row are simply left out.
    for (int i = 0; i < 250; i += 10) {
      EXPECT_TRUE((co_await store.add_task(ids[i], 2, 112, TaskStatus::Stopped, a, bytes(static_cast<uint8_t>(i)))).ok());
    }
    auto found = co_await store.get_tasks_by_ids(ids);
    EXPECT_TRUE(found.ok());
    if (found.ok()) {
      EXPECT_EQ(found->size(), 25u);
    }
    auto empty = co_await store.get_tasks_by_ids(std::vector<TaskId>());
    EXPECT_TRUE(empty.ok() && empty->empty());

    // The range skips 10 tasks and takes 5, so entry i of the page must equal entry i + 10 of the
    // full listing.
    const TaskRange range{10, 5};
    auto page = co_await store.get_dec_tasks(kA.source, kA.dec_id, 2, TaskStatus::Stopped, range);
    EXPECT_TRUE(page.ok());
    auto all = co_await store.get_dec_tasks(kA.source, kA.dec_id, 2, TaskStatus::Stopped, std::nullopt);
    EXPECT_TRUE(all.ok());
    if (page.ok() && all.ok()) {
      EXPECT_EQ(page->size(), 5u);
      EXPECT_EQ(all->size(), 25u);
      // Created in one second: (created_at, task_id) keeps pages apart.
      for (size_t i = 0; i < page->size() && i + 10 < all->size(); ++i) EXPECT_EQ((*page)[i].id, (*all)[i + 10].id);
    }

    // A bad status row fails the listing by category, not the one by status.
    EXPECT_TRUE((co_await exec("update tasks set task_status = 7 where task_id = '" + ids[0].to_string() + "'")).ok());
    tolm_base::log::ScopedCapture cap;
    // The damaged row still has category 2, so it is selected and its status 7 cannot be
    // converted. The whole call fails instead of dropping the row silently.
    auto by_cat = co_await store.get_tasks_by_category(2);
    EXPECT_FALSE(by_cat.ok());
    if (!by_cat.ok()) {
      EXPECT_EQ(by_cat.error().code(), HalvoErrorCode::NotSupport);
    }
    // Status 7 does not match the filter, so the damaged row is never read and 24 of the 25 tasks
    // remain.
    auto by_status = co_await store.get_tasks_by_status(TaskStatus::Stopped);
    EXPECT_TRUE(by_status.ok());
    if (by_status.ok()) {
      EXPECT_EQ(by_status->size(), 24u);
    }
    // A NULL or mangled column is an error of the call, never a crash.
    EXPECT_TRUE((co_await exec("update tasks set task_param = NULL where task_id = '" + ids[10].to_string() + "'"))
                    .ok());
    // Index 10 is a multiple of ten, so this task does have a row. The failure comes from its NULL
    // parameter and not from a missing task.
    auto nulled = co_await store.get_task(ids[10]);
    EXPECT_FALSE(nulled.ok());
    EXPECT_TRUE((co_await exec("update dec_tasks set dec_info = 'short' where task_id = '" + ids[20].to_string() +
                               "'"))
                    .ok());
    auto short_info = co_await store.get_dec_info(ids[20]);
    EXPECT_FALSE(short_info.ok());
  });
}

TEST_F(SqlTaskStoreTest, RequesterRowsAndDeletes) {
  run([this](SqlTaskStore& store) -> boost::asio::awaitable<void> {
    const TaskId t = task_id_of(5);
    // No tasks row is needed, and equal rows are kept.
    EXPECT_TRUE((co_await store.add_dec_task(t, 2, TaskStatus::Stopped, kA)).ok());
    EXPECT_TRUE((co_await store.add_dec_task(t, 2, TaskStatus::Stopped, kA)).ok());
    EXPECT_TRUE((co_await store.add_dec_task(t, 2, TaskStatus::Stopped, kB)).ok());
    auto decs = co_await store.get_dec_info(t);
    EXPECT_TRUE(decs.ok() && decs->size() == 3);
    // Pairs the dec_id of kB with the source of kA. A delete that compared only one of the two
    // fields would remove rows here; a delete that matches nothing still succeeds.
    const DecInfo mixed{kB.dec_id, kA.source};
    EXPECT_TRUE((co_await store.delete_dec_task(t, mixed)).ok());  // matches nothing
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 3);
    EXPECT_TRUE((co_await store.delete_dec_task(t, kA)).ok());  // both of its rows
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 1);
    std::vector<DecInfo> one{kB};
    // A kB row from add_dec_task is still present, so dec_tasks now holds two rows for this task.
    // delete_task has to remove both along with the tasks row.
    EXPECT_TRUE((co_await store.add_task(t, 2, 112, TaskStatus::Stopped, one, bytes())).ok());
    EXPECT_TRUE((co_await store.delete_task(t)).ok());
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks"), 0);
    EXPECT_EQ(*co_await count("select count(*) from tasks"), 0);
    // An unknown task gives an empty requester list, whereas get_task reports NotFound for one.
    auto none = co_await store.get_dec_info(t);
    EXPECT_TRUE(none.ok() && none->empty());
  });
}

TEST_F(SqlTaskStoreTest, AKeyedRequesterIsARowOfItsOwn) {
  run([this](SqlTaskStore& store) -> boost::asio::awaitable<void> {
    const TaskId t = task_id_of(6);
    // k1, k2 and kA share dec_id and source and differ only in the key, which kA lacks. A keyed
    // dec_info takes 97 bytes, the 65 of a keyless one plus 32 for the key.
    const DecInfo k1{kA.dec_id, kA.source, object_id_of(0x71)};
    const DecInfo k2{kA.dec_id, kA.source, object_id_of(0x72)};
    std::vector<DecInfo> first{k1};
    EXPECT_TRUE((co_await store.add_task(t, 2, 112, TaskStatus::Stopped, first, bytes())).ok());
    EXPECT_TRUE((co_await store.add_dec_task(t, 2, TaskStatus::Stopped, k2)).ok());
    EXPECT_TRUE((co_await store.add_dec_task(t, 2, TaskStatus::Stopped, kA)).ok());
    // The key sits after the 65 bytes; the listing columns are as before.
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where length(dec_info) = 97"), 2);
    EXPECT_EQ(*co_await count("select count(*) from dec_tasks where source = '" + kA.source.to_string() +
                              "' and dec_id = '" + kA.dec_id.to_string() + "'"),
              3);
    // Three dec_tasks rows match this requester, yet the task must be listed once.
    auto listed = co_await store.get_dec_tasks(kA.source, kA.dec_id, 2, TaskStatus::Stopped, std::nullopt);
    EXPECT_TRUE(listed.ok() && listed->size() == 1);
    auto decs = co_await store.get_dec_info(t);
    EXPECT_TRUE(decs.ok());
    if (decs.ok()) {
      // The list comes back in the order the rows were added, and each key survives the round
      // trip.
      EXPECT_EQ(*decs, (std::vector<DecInfo>{k1, k2, kA}));
    }
    // Each delete takes its own row: other keys and the keyless row stay.
    EXPECT_TRUE((co_await store.delete_dec_task(t, k1)).ok());
    auto left = co_await store.get_dec_info(t);
    EXPECT_TRUE(left.ok() && *left == (std::vector<DecInfo>{k2, kA}));
    EXPECT_TRUE((co_await store.delete_dec_task(t, kA)).ok());
    left = co_await store.get_dec_info(t);
    EXPECT_TRUE(left.ok() && *left == (std::vector<DecInfo>{k2}));
    // A key of the wrong length is an error of that task's list.
    EXPECT_TRUE((co_await exec("update dec_tasks set dec_info = concat(dec_info, 'x') where task_id = '" +
                               t.to_string() + "'"))
                    .ok());
    // Only the k2 row is left, and the extra byte makes it 98 bytes long, which is neither 65 nor
    // 97.
    auto bad = co_await store.get_dec_info(t);
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_EQ(bad.error().code(), HalvoErrorCode::InvalidData);
    }
  });
}

}  // namespace
}  // namespace tolm_task_manager::task_store
