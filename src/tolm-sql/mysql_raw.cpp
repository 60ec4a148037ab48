#include "mysql_raw.h"

#include <fmt/core.h>
#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tolm_sql::detail {
namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Every session runs strict (a value too long for its column is an error,
// not a silent cut) and reads a double quote as a string quote, whatever the
// server's defaults are.
constexpr const char* kSessionSetup =
    "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,"
    "NO_ENGINE_SUBSTITUTION'";

bool is_client_error(unsigned errnum) { return errnum >= 2000 && errnum < 3000; }

MysqlClientError conn_error(RawConn& c) {
  MysqlClientError e;
  e.errnum = mysql_errno(c.mysql);
  e.sqlstate = mysql_sqlstate(c.mysql);
  e.text = mysql_error(c.mysql);
  e.kind = is_client_error(e.errnum) ? MysqlClientError::Other : MysqlClientError::Server;
  if (e.kind == MysqlClientError::Other) c.broken = true;
  return e;
}

MysqlClientError stmt_error(RawConn& c, MYSQL_STMT* s) {
  MysqlClientError e;
  e.errnum = mysql_stmt_errno(s);
  e.sqlstate = mysql_stmt_sqlstate(s);
  e.text = mysql_stmt_error(s);
  e.kind = is_client_error(e.errnum) ? MysqlClientError::Other : MysqlClientError::Server;
  if (e.kind == MysqlClientError::Other) c.broken = true;
  return e;
}

MysqlClientError other_error(std::string text) {
  MysqlClientError e;
  e.kind = MysqlClientError::Other;
  e.text = std::move(text);
  return e;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Prepares and runs a statement with its values bound.
HalvoResult<StmtPtr> run_prepared(RawConn& c, const Statement& st, const std::string& info) {
  StmtPtr s(mysql_stmt_init(c.mysql));
  if (!s) return map_sql_error(conn_error(c), info, c.log_target);
  if (mysql_stmt_prepare(s.get(), st.sql.data(), st.sql.size()) != 0)
    return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  if (mysql_stmt_param_count(s.get()) != st.params.size()) {
    return map_sql_error(other_error(fmt::format("statement has {} placeholders but {} values",
                                                 mysql_stmt_param_count(s.get()), st.params.size())),
                         info, c.log_target);
  }
  std::vector<MYSQL_BIND> binds(st.params.size());
  std::vector<unsigned long> lengths(st.params.size());
  std::vector<my_bool> nulls(st.params.size(), 0);
  for (size_t i = 0; i < st.params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(b));
    const SqlValue& v = st.params[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
      nulls[i] = 1;
      b.is_null = &nulls[i];
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(iv);
    } else if (auto* uv = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(uv);
      b.is_unsigned = 1;
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(sv->data());
      lengths[i] = sv->size();
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    } else {
      const auto& bytes = std::get<SqlBytes>(v).data;
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<uint8_t*>(bytes.data());
      lengths[i] = bytes.size();
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(s.get(), binds.data()) != 0) {
    return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  }
  if (mysql_stmt_execute(s.get()) != 0) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  return s;
}

bool is_integer_type(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool is_binary_type(const MYSQL_FIELD& f) {
  // charsetnr 63 is "binary": blobs and varbinary; everything else reads as text.
  return f.charsetnr == 63 && !is_integer_type(f.type);
}

}  // namespace

RawConn::~RawConn() {
  if (mysql) mysql_close(mysql);
}

HalvoResult<std::unique_ptr<RawConn>> raw_connect(const MysqlConnectOptions& o, int options_site, int connect_site,
                                                  std::string_view log_target) {
  library_init();
  auto c = std::make_unique<RawConn>();
  c->log_target = log_target;
  c->mysql = mysql_init(nullptr);
  if (!c->mysql) return map_sql_error(other_error("out of memory"), sql_info(options_site, o.display_url()), log_target);
  auto secs = [](std::chrono::seconds s) { return static_cast<unsigned>(std::max<int64_t>(1, s.count())); };
  unsigned timeout = secs(o.connect_timeout);
  unsigned read_timeout = secs(o.read_timeout);
  unsigned write_timeout = secs(o.write_timeout);
  // Off: no TLS (a loopback server needs none). Required: TLS or no
  // connection, with the server's certificate and name checked.
  my_bool tls = o.ssl == SslMode::Required ? 1 : 0;
  bool failed = mysql_optionsv(c->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
                mysql_optionsv(c->mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout) != 0 ||
                mysql_optionsv(c->mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout) != 0 ||
                mysql_optionsv(c->mysql, MYSQL_OPT_SSL_ENFORCE, &tls) != 0 ||
                mysql_optionsv(c->mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &tls) != 0 ||
                mysql_optionsv(c->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
                mysql_optionsv(c->mysql, MYSQL_INIT_COMMAND, kSessionSetup) != 0;
  if (!failed && tls && !o.ssl_ca.empty()) failed = mysql_optionsv(c->mysql, MYSQL_OPT_SSL_CA, o.ssl_ca.c_str()) != 0;
  if (failed) return map_sql_error(conn_error(*c), sql_info(options_site, o.display_url()), log_target);
  const char* db = o.database && !o.database->empty() ? o.database->c_str() : nullptr;
  if (!mysql_real_connect(c->mysql, o.host.c_str(), o.user.c_str(), o.password.c_str(), db, o.port, nullptr, 0)) {
    auto e = conn_error(*c);
    e.kind = MysqlClientError::Other;
    return map_sql_error(std::move(e), sql_info(connect_site, o.display_url()), log_target);
  }
  return c;
}

HalvoResult<ExecResult> raw_execute(RawConn& c, const Statement& st, const std::string& info) {
  HALVO_TRY(StmtPtr s, run_prepared(c, st, info));
  ExecResult r;
  r.rows_affected = mysql_stmt_affected_rows(s.get());
  r.last_insert_id = mysql_stmt_insert_id(s.get());
  if (r.rows_affected == static_cast<uint64_t>(-1)) r.rows_affected = 0;
  // A statement that returns rows anyway: drain them so the connection stays usable.
  if (mysql_stmt_field_count(s.get()) > 0) {
    if (mysql_stmt_store_result(s.get()) != 0) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  }
  return r;
}

HalvoResult<std::vector<SqlRow>> raw_query(RawConn& c, const Statement& st, size_t limit, const std::string& info) {
  HALVO_TRY(StmtPtr s, run_prepared(c, st, info));
  std::vector<SqlRow> rows;
  unsigned ncols = mysql_stmt_field_count(s.get());
  if (ncols == 0) return rows;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(s.get()));
  if (!meta) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  if (mysql_stmt_store_result(s.get()) != 0) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  auto names = std::make_shared<std::vector<std::string>>();
  for (unsigned i = 0; i < ncols; ++i) names->emplace_back(fields[i].name);

  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols), errors(ncols);
  std::vector<uint64_t> ints(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(b));
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
    if (is_integer_type(fields[i].type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
    } else {
      // Length first (truncated fetch), the bytes with fetch_column below.
      b.buffer_type = is_binary_type(fields[i]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = nullptr;
      b.buffer_length = 0;
    }
  }
  if (mysql_stmt_bind_result(s.get(), binds.data()) != 0) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
  for (;;) {
    int rc = mysql_stmt_fetch(s.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
    std::vector<SqlValue> values(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) continue;
      if (is_integer_type(fields[i].type)) {
        if (binds[i].is_unsigned)
          values[i] = ints[i];
        else
          values[i] = static_cast<int64_t>(ints[i]);
        continue;
      }
      std::string buf(lengths[i], '\0');
      if (lengths[i] > 0) {
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof(one));
        unsigned long got = 0;
        one.buffer_type = binds[i].buffer_type;
        one.buffer = buf.data();
        one.buffer_length = lengths[i];
        one.length = &got;
        if (mysql_stmt_fetch_column(s.get(), &one, i, 0) != 0) return map_sql_error(stmt_error(c, s.get()), info, c.log_target);
      }
      if (binds[i].buffer_type == MYSQL_TYPE_BLOB)
        values[i] = SqlBytes{std::vector<uint8_t>(buf.begin(), buf.end())};
      else
        values[i] = std::move(buf);
    }
    rows.emplace_back(names, std::move(values));
    if (limit != 0 && rows.size() >= limit) break;
  }
  return rows;
}

HalvoResult<void> raw_simple(RawConn& c, const char* sql, const std::string& info) {
  if (mysql_real_query(c.mysql, sql, std::strlen(sql)) != 0) return map_sql_error(conn_error(c), info, c.log_target);
  return {};
}

bool raw_ping(RawConn& c) {
  if (mysql_ping(c.mysql) != 0) {
    c.broken = true;
    return false;
  }
  return true;
}

}  // namespace tolm_sql::detail
