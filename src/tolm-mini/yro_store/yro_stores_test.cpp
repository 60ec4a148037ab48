/*
 * Pins down the table statements of the stores and checks what opening them does to a database.
 * The first test compares text only and needs no server. The second opens the stores twice on one
 * database, with a row added between, and then asks information_schema which tables exist and with
 * what collation.
 */
#include "tolm_mini/yro_store/yro_stores.h"

#include <gtest/gtest.h>

#include "yro_store/test_util.h"

namespace tolm_mini::yro_store {
namespace {

using db_helper::Statement;
using test::open_pool;
using test::run_coro;

// Line breaks and indentation folded to single blanks.
std::string fold(std::string_view s) {
  // Blanks are only remembered when met and written before the next other character, so those at
  // either end vanish: "\n  a\n  b\n" becomes "a b". Tabs are not folded and would show up as a
  // difference.
  std::string out;
  bool blank = false;
  for (char ch : s) {
    if (ch == '\n' || ch == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(ch);
  }
  return out;
}

// A changed statement would not alter tables that already exist, because of IF NOT EXISTS, so any
// edit to a column or index should fail here and be made on purpose.
TEST(YroStoresTest, TableStatementsAsWritten) {
  // The stored side is a view into a constant that outlives the test; the folded side is the
  // expected text after fold().
  struct Case {
    std::string_view stored;
    std::string folded;
  };
  const Case cases[] = {
      {noc::kNocTableSql,
       "CREATE TABLE IF NOT EXISTS noc ( object_id char(45) PRIMARY KEY NOT NULL UNIQUE, protocol varchar(256), "
       "object_type int, object_type_code int, device_id char(45) DEFAULT NULL, dec_id char(45) DEFAULT NULL, "
       "owner_id char(45) DEFAULT NULL, author_id char(45) DEFAULT NULL, create_time BIGINT, update_time BIGINT, "
       "insert_time BIGINT, zone_seq BIGINT DEFAULT 0, `rank` int, flags int, object BLOB NOT NULL, index "
       "main_table_zone_seq_index(zone_seq), index main_table_update_time_index(update_time) ) ENGINE=InnoDB "
       "DEFAULT CHARSET=utf8;"},
      {ndc::kFileTableSql,
       "CREATE TABLE IF NOT EXISTS file ( hash char(64) PRIMARY KEY NOT NULL UNIQUE, file_id char(45) NOT NULL "
       "UNIQUE, length BIGINT NOT NULL, owner char(45) DEFAULT NULL, insert_time BIGINT NOT NULL, update_time BIGINT "
       "NOT NULL, flags INTEGER DEFAULT 0, index file_main_table_file_id_index(file_id) ) ENGINE=InnoDB DEFAULT "
       "CHARSET=utf8;"},
      {ndc::kFileQuickHashTableSql,
       "CREATE TABLE IF NOT EXISTS file_quick_hash ( hash char(64) NOT NULL, length BIGINT NOT NULL, file_id "
       "char(45) NOT NULL, PRIMARY KEY(hash, length), index file_quick_hash_table_file_id_index(file_id) ) "
       "ENGINE=InnoDB DEFAULT CHARSET=utf8;"},
      {ndc::kFileDirsTableSql,
       "CREATE TABLE IF NOT EXISTS file_dirs ( file_id char(45) NOT NULL, dir_id char(45) NOT NULL, inner_path_hash "
       "char(64) NOT NULL, inner_path varchar(256) NOT NULL, PRIMARY KEY(file_id, dir_id, inner_path_hash), index "
       "file_dirs_table_dir_index(dir_id) ) ENGINE=InnoDB DEFAULT CHARSET=utf8;"},
      {ndc::kChunkTableSql,
       "CREATE TABLE IF NOT EXISTS chunk ( chunk_id char(45) PRIMARY KEY NOT NULL UNIQUE, insert_time BIGINT NOT "
       "NULL, update_time BIGINT NOT NULL, last_access_time BIGINT NOT NULL, state TINYINT NOT NULL, flags INTEGER "
       "DEFAULT 0 ) ENGINE=InnoDB DEFAULT CHARSET=utf8;"},
      {ndc::kChunkTransTableSql,
       "CREATE TABLE IF NOT EXISTS chunk_trans ( chunk_id char(45) NOT NULL, trans_id_hash char(64) NOT NULL, "
       "trans_id varchar(256) NOT NULL, PRIMARY KEY(chunk_id, trans_id_hash), index "
       "chunk_trans_table_trans_id_index(trans_id_hash) ) ENGINE=InnoDB DEFAULT CHARSET=utf8;"},
      {ndc::kChunkRefTableSql,
       "CREATE TABLE IF NOT EXISTS chunk_ref ( chunk_id char(45) NOT NULL, object_id char(45) NOT NULL, relation "
       "TINYINT NOT NULL, PRIMARY KEY(chunk_id, object_id, relation), index chunk_ref_table_object_id_index(object_id) "
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8;"},
      {tracker_cache::kTrackerTableSql,
       "CREATE TABLE IF NOT EXISTS tracker ( id char(45) NOT NULL, pos_hash char(64) NOT NULL, pos TEXT NOT NULL, "
       "pos_type TINYINT NOT NULL, direction TINYINT NOT NULL, insert_time BIGINT NOT NULL, update_time BIGINT NOT "
       "NULL, flags INTEGER DEFAULT 0, PRIMARY KEY(id, pos_hash, pos_type, direction) )"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(fold(tc.stored), tc.folded);
    // fold() drops the leading line break, so it is checked on the unfolded text.
    EXPECT_EQ(tc.stored.substr(0, 1), "\n");
  }
  // The exact length catches changes in line breaks and indentation that fold() hides.
  EXPECT_EQ(noc::kNocTableSql.size(), 600u);
  // This statement ends at the bracket, with no engine, charset or semicolon after it, unlike the
  // others.
  EXPECT_EQ(tracker_cache::kTrackerTableSql.back(), ')');
}

// Opening again must neither fail on existing tables nor lose their rows.
TEST(YroStoresTest, OpeningTwiceOnAFreshDatabaseIsIdempotent) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  auto r = run_coro([&]() -> db_helper::Task<std::vector<db_helper::SqlRow>> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    HALVO_CO_TRY(auto first, co_await open_yro_stores(pool, tolm_base::DeviceId()));
    // A row written through the first set of stores serves as the mark that the second opening
    // must leave in place.
    tracker_cache::TrackerAddPositionRequest add{"c", tracker_cache::TrackerPostion(tracker_cache::TrackerPostion::Value(tracker_cache::TrackerPostion::ChunkManager{})),
                                                 tracker_cache::TrackerDirection::Store, 0};
    HALVO_CO_CHECK(co_await first.tracker->add_position(add));
    HALVO_CO_TRY(auto second, co_await open_yro_stores(pool, tolm_base::DeviceId()));
    tracker_cache::TrackerGetPositionRequest get{"c", std::nullopt};
    HALVO_CO_TRY(auto kept, co_await second.tracker->get_positions(get));
    // A table dropped and made anew would give zero here.
    EXPECT_EQ(kept.size(), 1u);
    HALVO_CO_TRY(auto c, co_await pool.get_conn());
    // The aliases t and c fix the column names that get_text asks for below, and database() limits
    // the list to the per-test database.
    co_return co_await c.query_all(Statement(
        "select table_name as t, table_collation as c from information_schema.tables where table_schema = database() "
        "order by table_name"));
  });
  // This has to stop the test on failure, as the lines below read the rows through r.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // One noc table, three file tables, three chunk tables and tracker make eight.
  ASSERT_EQ(r->size(), 8u);
  for (const auto& row : *r) {
    // tracker names no charset and takes the database's utf8mb4.
    std::string collation = *row.get_text("c");
    if (*row.get_text("t") == "tracker") {
      EXPECT_EQ(collation.rfind("utf8mb4", 0), 0u) << collation;
    } else {
      // In MySQL the charset name utf8 used by these statements means utf8mb3, and the collation
      // is reported under that name.
      EXPECT_EQ(collation.rfind("utf8mb3", 0), 0u) << collation;
    }
  }
}

}  // namespace
}  // namespace tolm_mini::yro_store
