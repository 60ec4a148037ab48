/*
 * Checks how SqlNdcStore writes, finds and removes file rows together with their quick hashes and
 * dirs. Two tests need a test database, while the one between them gives the store an empty pool
 * to show which requests are refused before any SQL. The database tests run their body as one
 * coroutine, where a failed HALVO_CO_TRY or HALVO_CO_CHECK ends the run and surfaces in the
 * closing ASSERT_TRUE. Steps within a test share one store and build on the rows left by earlier
 * steps, so their order matters.
 */
#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_mini/yro_store/ndc.h"
#include "yro_store/ndc_test_util.h"
#include "yro_store/test_util.h"

namespace tolm_mini::yro_store::ndc {
namespace {

using db_helper::sql_stmt;
using db_helper::Statement;
using test::dir_id;
using test::file_id_of;
using test::make_file;
using test::open_pool;
using test::run_coro;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
using tolm_base::log::ScopedCapture;

// Same text as kNdcTarget in ndc_impl.h. Captured log lines are looked up by this target, so the
// two have to change together.
constexpr std::string_view kTarget = "tolm_mini::yro_store::ndc";

// The query must alias its count as n. A count without GROUP BY gives one row even for an empty
// table, so zero arrives as a value and not as NotFound.
Task<int64_t> ndc_count(SqlConnection& c, std::string sql) {
  HALVO_CO_TRY(auto row, co_await c.query_one(Statement(std::move(sql))));
  co_return *row.get_i64("n");
}

TEST(SqlNdcFileTest, InsertLookupAndRemove) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  // Has to exist before the store runs, or the log lines asserted below would not be captured.
  ScopedCapture cap;
  File f = make_file("a", 100);
  ObjectId fid = file_id_of(f);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNdcStore store(pool);
    HALVO_CO_CHECK(co_await store.init());
    // The third dir repeats the first (after trimming); the fourth comes
    // after it and is still written.
    NdcInsertFileRequest ins{fid,
                             f,
                             std::vector<std::string>{"q1", "q2"},
                             std::vector<FileDirRef>{{dir_id(1), "x/y"},
                                                     {dir_id(2), "x/y"},
                                                     {dir_id(1), "x/y//"},
                                                     {dir_id(1), "///"}},
                             0x80000000u};
    HALVO_CO_CHECK(co_await store.insert_file(ins));
    // 6 has two bits set, 2 and 4, and the result carries both the quick hashes and the dirs.
    NdcGetFileByIdRequest by_id{6, fid};
    HALVO_CO_TRY(auto got, co_await store.get_file_by_id(by_id));
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->file_id.object_id(), fid);
      EXPECT_EQ(got->hash, f.desc.desc_content.hash.to_hex_string());
      EXPECT_EQ(got->length, 100u);
      // The top bit is above the signed 32-bit range, so this catches a flags value that comes
      // back negative or clipped.
      EXPECT_EQ(got->flags, 0x80000000u);
      EXPECT_EQ(got->owner, f.desc.owner);
      EXPECT_EQ(got->quick_hash->size(), 2u);
      // Four refs give three rows: "x/y//" trims to "x/y", which dir 1 already has, while the same
      // path under dir 2 counts separately.
      EXPECT_EQ(got->dirs->size(), 3u);
      // "///" trims to an empty path, which is kept as a row of its own under dir 1.
      bool empty_path = false;
      for (const auto& d : *got->dirs) empty_path = empty_path || (d.inner_path.empty() && d.dir_id == dir_id(1));
      EXPECT_TRUE(empty_path);
    }
    // Flags 0 and 1 leave both lists absent.
    for (uint32_t flags : {0u, 1u}) {
      NdcGetFileByHashRequest by_hash{f.desc.desc_content.hash.to_hex_string(), flags};
      HALVO_CO_TRY(auto plain, co_await store.get_file_by_hash(by_hash));
      EXPECT_TRUE(plain && !plain->quick_hash && !plain->dirs);
    }
    // A length of 0 matches files of any length; 99 below finds nothing because the stored file
    // has length 100.
    NdcSelectFileByQuickHashRequest any_len{"q1", 0, 0};
    HALVO_CO_TRY(auto by_quick, co_await store.select_files_by_quick_hash(any_len));
    EXPECT_EQ(by_quick.size(), 1u);
    NdcSelectFileByQuickHashRequest wrong_len{"q1", 99, 0};
    HALVO_CO_TRY(auto none, co_await store.select_files_by_quick_hash(wrong_len));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "select file by quick hash but not found! quickhash=q1, len=99"));
    // This lookup returns the dirs even with flags 0, unlike the file lookups above.
    NdcGetFileByIdRequest dirs_req{0, fid};
    HALVO_CO_TRY(auto dirs, co_await store.get_dirs_by_file(dirs_req));
    EXPECT_EQ(dirs.size(), 3u);

    // The same file again with quick hashes fails on its first quick hash,
    // rolled back; the same file with dirs only changes nothing.
    auto again = co_await store.insert_file(ins);
    EXPECT_EQ(again.error().code(), HalvoErrorCode::AlreadyExists);
    NdcInsertFileRequest dirs_only{fid, f, std::nullopt, std::vector<FileDirRef>{{dir_id(3), "z"}}, 0};
    HALVO_CO_CHECK(co_await store.insert_file(dirs_only));

    // Another file id with this hash, or this id with another hash, is refused
    // whole: no quick hashes or dirs under an id without a row.
    File other = make_file("a", 100, false);
    // The seed is the same, so the content hash is too; the changed desc is what gives this file
    // another id.
    other.desc.create_time = 1;
    NdcInsertFileRequest same_hash{file_id_of(other), other, std::vector<std::string>{"q9"},
                                   std::vector<FileDirRef>{{dir_id(9), "o"}}, 0};
    auto clash = co_await store.insert_file(same_hash);
    EXPECT_EQ(clash.error().code(), HalvoErrorCode::AlreadyExists) << clash.error().to_string();
    File b = make_file("b", 100, false);
    NdcInsertFileRequest same_id{fid, b, std::vector<std::string>{"q8"}, std::nullopt, 0};
    auto clash2 = co_await store.insert_file(same_id);
    EXPECT_EQ(clash2.error().code(), HalvoErrorCode::AlreadyExists);

    // The counts prove that the refused inserts left nothing: q8 and q9 are missing, and the four
    // dirs are three from the first insert plus dir 3 from the dirs-only one. A leftover dir 9
    // would make five.
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    HALVO_CO_TRY(int64_t quick, co_await ndc_count(conn, "select count(*) as n from file_quick_hash"));
    EXPECT_EQ(quick, 2);
    HALVO_CO_TRY(int64_t dir_rows, co_await ndc_count(conn, "select count(*) as n from file_dirs"));
    EXPECT_EQ(dir_rows, 4);

    // A file without owner reads back without one.
    NdcInsertFileRequest plain{file_id_of(b), b, std::nullopt, std::nullopt, 0};
    HALVO_CO_CHECK(co_await store.insert_file(plain));
    NdcGetFileByIdRequest plain_get{6, file_id_of(b)};
    HALVO_CO_TRY(auto pb, co_await store.get_file_by_id(plain_get));
    // Lists that were asked for but have no rows come back present and empty, not absent.
    EXPECT_TRUE(pb && !pb->owner && pb->quick_hash->empty() && pb->dirs->empty());

    NdcRemoveFileRequest rm{fid};
    HALVO_CO_TRY(uint64_t n, co_await store.remove_file(rm));
    // The result counts file rows, not the two quick hashes and four dirs that go with the file.
    EXPECT_EQ(n, 1u);
    HALVO_CO_TRY(int64_t left, co_await ndc_count(conn, "select (select count(*) from file_quick_hash) + (select "
                                                      "count(*) from file_dirs) as n"));
    EXPECT_EQ(left, 0);
    // Removing a file that is already gone is no error: it reports 0 and logs the miss.
    HALVO_CO_TRY(uint64_t zero, co_await store.remove_file(rm));
    EXPECT_EQ(zero, 0u);
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "delete file from ndc but not found! file_id=" + fid.to_string()));
    EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "remove file success! file_id=" + fid.to_string()));
    HALVO_CO_TRY(auto gone, co_await store.get_file_by_id(by_id));
    EXPECT_FALSE(gone.has_value());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST(SqlNdcFileTest, LimitsAreCheckedBeforeSql) {
  File f = make_file("a", 1);
  struct Case {
    const char* name;
    NdcInsertFileRequest req;
    // Name expected in the error message, which is matched below as
    // "SqlNdcStore::insert_file/<field> error: ".
    std::string field;
  };
  // Each request breaks one limit. The second is a single character, so it is refused for its
  // four-byte encoding and not for its length.
  const Case cases[] = {
      {"quick hash of 65", {file_id_of(f), f, std::vector<std::string>{std::string(65, 'h')}, std::nullopt, 0},
       "quick_hash"},
      {"4-byte character", {file_id_of(f), f, std::vector<std::string>{"\xf0\x9f\x98\x80"}, std::nullopt, 0},
       "quick_hash"},
      {"inner path of 257",
       {file_id_of(f), f, std::nullopt, std::vector<FileDirRef>{{dir_id(1), std::string(257, 'p')}}, 0},
       "inner_path"},
  };
  // No server: the pool handle is empty, so any SQL would fail with NotInit.
  SqlNdcStore store{SqlPool()};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = run_coro([&]() -> Task<void> { co_return co_await store.insert_file(tc.req); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidParam);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(r.error().msg().rfind("SqlNdcStore::insert_file/" + tc.field + " error: ", 0), 0u) << r.error().msg();
  }
  // 256 characters of three bytes each fit.
  std::string wide;
  // The result is 768 bytes long, which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 256; ++i) wide += "\xe6\x96\x87";
  NdcInsertFileRequest ok{file_id_of(f), f, std::nullopt, std::vector<FileDirRef>{{dir_id(1), wide}}, 0};
  auto r = run_coro([&]() -> Task<void> { co_return co_await store.insert_file(ok); });
  // NotInit comes from the empty pool, so the request passed the limits and got as far as needing
  // a connection.
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotInit);
  auto u = run_coro([&]() -> Task<void> { co_return co_await store.unimplemented_operation(); });
  EXPECT_EQ(u.error().code(), HalvoErrorCode::NotImplement);
  EXPECT_EQ(u.error().msg(), "not yet implemented");
}

// The rows are written with plain SQL because the store's own insert takes typed requests. A
// lookup that meets an id of the wrong kind must fail, not skip the row or return it.
TEST(SqlNdcFileTest, PoisonRowsFailTheLookup) {
  TOLM_REQUIRE_TEST_DB(params);
  tolm_test::TestDatabase db(params);
  ASSERT_EQ(db.error(), "");
  File f = make_file("a", 1);
  auto r = run_coro([&]() -> Task<void> {
    HALVO_CO_TRY(auto pool, co_await open_pool(db));
    SqlNdcStore store(pool);
    HALVO_CO_CHECK(co_await store.init());
    HALVO_CO_TRY(auto conn, co_await pool.get_conn());
    // A file row whose id names a dir, and a dir row with a file id as dir.
    HALVO_CO_CHECK(co_await conn.execute_sql(sql_stmt("insert into file values (?, ?, 1, NULL, 1, 1, 0)",
                                                      std::string(64, 'e'), dir_id(1).to_string())));
    NdcGetFileByHashRequest bad_kind{std::string(64, 'e'), 0};
    auto kind = co_await store.get_file_by_hash(bad_kind);
    EXPECT_EQ(kind.error().code(), HalvoErrorCode::InvalidParam) << kind.error().to_string();
    HALVO_CO_CHECK(co_await conn.execute_sql(sql_stmt("insert into file_dirs values (?, ?, 'h', 'p')",
                                                      file_id_of(f).to_string(), file_id_of(f).to_string())));
    NdcGetFileByIdRequest dirs{0, file_id_of(f)};
    auto dir_kind = co_await store.get_dirs_by_file(dirs);
    EXPECT_FALSE(dir_kind.ok());
    co_return tolm_base::halvo_ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace tolm_mini::yro_store::ndc
