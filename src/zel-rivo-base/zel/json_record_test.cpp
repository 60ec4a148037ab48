/*
 * Tests for reading JSON texts into record structs with json::read and for writing records back
 * with to_json. Many cases sit in tables that pair a text with the value or the message it must
 * give. A record may arrive as an object, matched by member name, or as an array, matched by
 * position, and the tests cover both forms. Many failures are compared by the start of the message
 * only, since the line and column come after it. The writer tests compare whole strings, so the
 * order of members is part of what they check.
 */
#include "zel_rivo_base/zel/json_record.h"

#include <gtest/gtest.h>

#include "zel_rivo_base/zel/rpc_types.h"
#include "zel_rivo_base/zel/table_types.h"

namespace zel_rivo_base::zel {
namespace {

using tolm_base::HalvoErrorCode;

// A complete text for GetInfoResult. Cases that append to it therefore fail because of what
// follows the closing brace, not because of the record itself.
const std::string kInfo =
    R"({"chain_id":"ab","head_block_num":10,"last_irreversible_block_num":7,)"
    R"("last_irreversible_block_id":"cd","last_irreversible_block_time":"2023-01-02T03:04:05.000"})";

// In the object form an optional member may be absent or null, and both give an empty optional. In
// the array form its place can't be dropped: null has to stand as the fifth element.
TEST(JsonRecordTest, ReadsGetInfoWithOptionalTime) {
  struct Case {
    std::string text;
    std::optional<std::string> time;
  };
  // The closing brace is left off so that the object cases can add the optional member, or
  // nothing, before they end the text.
  const std::string base =
      R"({"chain_id":"ab","head_block_num":10,"last_irreversible_block_num":-1,"last_irreversible_block_id":"cd")";
  const Case cases[] = {
      {base + "}", std::nullopt},
      {base + R"(,"last_irreversible_block_time":null})", std::nullopt},
      {base + R"(,"last_irreversible_block_time":"t"})", "t"},
      {R"(["ab",10,-1,"cd",null])", std::nullopt},
      {R"(["ab",10,-1,"cd","t"])", "t"},
      {" \t\r\n" + base + "}\n \t\r", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::read<GetInfoResult>(c.text);
    // This has to be an ASSERT, because the lines below read through the result and need it to
    // hold a value.
    ASSERT_TRUE(r.ok()) << c.text << " " << r.error().msg();
    EXPECT_EQ(r->chain_id, "ab");
    EXPECT_EQ(r->head_block_num, 10);
    EXPECT_EQ(r->last_irreversible_block_num, -1);
    EXPECT_EQ(r->last_irreversible_block_id, "cd");
    EXPECT_EQ(r->last_irreversible_block_time, c.time);
  }
}

TEST(JsonRecordTest, SkipsUnknownMembersAndDecodesEscapes) {
  auto r = json::read<GetInfoResult>(
      R"({"x":{"a":[1,{"b":null}],"chain_id":5},"chain_id":"a\"\\\u00e9\n","y":[[],{}],)"
      R"("head_block_num":1,"last_irreversible_block_num":2,"last_irreversible_block_id":"",)"
      R"("z":1.5e3})");
  ASSERT_TRUE(r.ok()) << r.error().msg();
  EXPECT_EQ(r->chain_id, "a\"\\\xC3\xA9\n");
}

// The reader doesn't convert between types. A quoted 10 is refused for an integer member, and so
// is 1e3, although its value is whole, because an exponent makes it a floating point number.
// Duplicates are refused even for a name the record doesn't know, such as x, while a single
// unknown member is skipped.
TEST(JsonRecordTest, RefusesBrokenRules) {
  struct Case {
    std::string text;
    std::string message;  // the start of the reader's message
  };
  // Pastes the argument in unquoted as the value of head_block_num, so a string case has to bring
  // its own quotes. The rest of the record is valid, which leaves that value as the only cause of
  // failure.
  auto info_with = [](std::string_view head) {
    return std::string(R"({"chain_id":"ab","head_block_num":)") + std::string(head) +
           R"(,"last_irreversible_block_num":7,"last_irreversible_block_id":"cd"})";
  };
  // The integer 9223372036854775808 is 2^63, one above the largest i64, so it is reported as an
  // invalid value rather than an invalid type. The array cases with 4 and 6 elements sit on either
  // side of the required 5.
  const Case cases[] = {
      {info_with("\"10\""), "invalid type: string \"10\", expected i64 at line 1 column "},
      {info_with("1.5"), "invalid type: floating point `1.5`, expected i64"},
      {info_with("1e3"), "invalid type: floating point `1e3`, expected i64"},
      {info_with("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {info_with("true"), "invalid type: boolean `true`, expected i64"},
      {info_with("null"), "invalid type: null, expected i64"},
      {info_with("{}"), "invalid type: map, expected i64"},
      {R"({"chain_id":1,"head_block_num":1,"last_irreversible_block_num":7,"last_irreversible_block_id":"cd"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"chain_id":null,"head_block_num":1,"last_irreversible_block_num":7,"last_irreversible_block_id":"cd"})",
       "invalid type: null, expected a string"},
      {R"({"chain_id":"a","chain_id":"b","head_block_num":1,"last_irreversible_block_num":7,"last_irreversible_block_id":"cd"})",
       "duplicate field `chain_id`"},
      {R"({"x":1,"x":2,"chain_id":"a","head_block_num":1,"last_irreversible_block_num":7,"last_irreversible_block_id":"cd"})",
       "duplicate field `x`"},
      {R"({"chain_id":"a","head_block_num":1,"last_irreversible_block_num":7})",
       "missing field `last_irreversible_block_id`"},
      {R"(["ab",10,7,"cd"])", "invalid length 4, expected struct GetInfoResult with 5 elements"},
      {R"(["ab",10,7,"cd",null,1])", "invalid length 6, expected struct GetInfoResult with 5 elements"},
      {kInfo + "x", "trailing characters at line 1 column "},
      {kInfo + " {}", "trailing characters"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"chain_id":"ab")", "EOF while parsing a value"},
      {"\"text\"", "invalid type: string \"text\", expected struct GetInfoResult"},
      {"[1,]", ""},
      {"{\"a\":1,}", ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) {
    auto r = json::read<GetInfoResult>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData);
    // A search with rfind from position 0 can match only at the very start, so this is a
    // starts-with test. An empty expected message matches any text, which leaves those cases to
    // the error code and the position check below.
    EXPECT_EQ(r.error().msg().rfind(c.message, 0), 0u) << c.text << " -> " << r.error().msg();
    EXPECT_NE(r.error().msg().find(" at line "), std::string::npos) << r.error().msg();
  }
}

TEST(JsonRecordTest, PositionPointsAtTheFailure) {
  auto r = json::read<GetInfoResult>("{\n\"chain_id\":1}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "invalid type: integer `1`, expected a string at line 2 column 13");
  // A failure far into a long text is placed as exactly.
  std::string pad(10000, ' ');
  // The spaces push the opening brace to column 10001 and the digit to 10013, and the error again
  // names the next column, 10014.
  auto far = json::read<GetInfoResult>(pad + "{\"chain_id\":1}");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().msg(), "invalid type: integer `1`, expected a string at line 1 column 10014");
  // For trailing text the position is that of the first unwanted character: x comes after two
  // spaces on the second line, so column 3.
  auto t = json::read<GetInfoResult>(kInfo + "\n  x");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().msg(), "trailing characters at line 2 column 3");
}

// A record used as a member is read by the same rules as one at the top level: unknown members are
// skipped, required ones must be present, and the array form is accepted.
TEST(JsonRecordTest, NestedHeaderFollowsTheSameRules) {
  const std::string header =
      R"("timestamp":"t","producer":"p","confirmed":0,"previous":"a","transaction_mroot":"b","action_mroot":"c")";
  const std::string ok = R"({"id":"i","header":{)" + header + R"(,"schedule_version":3,"extra":{"n":[1]}},)"
                         R"("block_num":5,"dpos_proposed_irreversible_blocknum":4,"dpos_irreversible_blocknum":3,"more":1})";
  auto r = json::read<GetBlockHeaderStateResult>(ok);
  ASSERT_TRUE(r.ok()) << r.error().msg();
  EXPECT_EQ(r->header.schedule_version, 3);
  EXPECT_EQ(r->header.timestamp, "t");
  EXPECT_EQ(r->block_num, 5);

  // Only schedule_version is left out, and the outer record is complete, so the missing field can
  // only come from the nested header.
  const std::string missing = R"({"id":"i","header":{)" + header + R"(},"block_num":5,)"
                              R"("dpos_proposed_irreversible_blocknum":4,"dpos_irreversible_blocknum":3})";
  auto m = json::read<GetBlockHeaderStateResult>(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().msg().rfind("missing field `schedule_version`", 0), 0u);

  // Both levels use the array form here. The inner array has 7 elements and its last one, 3,
  // becomes schedule_version.
  auto arr = json::read<GetBlockHeaderStateResult>(R"(["i",["t","p",0,"a","b","c",3],5,4,3])");
  ASSERT_TRUE(arr.ok()) << arr.error().msg();
  EXPECT_EQ(arr->header.schedule_version, 3);
  // The outer array still has its 5 elements, so the length error has to name the inner record,
  // SignedBlockHeader, and not the outer one.
  auto short_header = json::read<GetBlockHeaderStateResult>(R"(["i",["t","p",0,"a","b","c"],5,4,3])");
  ASSERT_FALSE(short_header.ok());
  EXPECT_EQ(short_header.error().msg().rfind(
                "invalid length 6, expected struct SignedBlockHeader with 7 elements", 0),
            0u);
}

// Each instantiation has the same signature, so the table below can hold plain function pointers
// for different record types. If the read succeeds, a fixed text is returned, which makes the
// comparison fail with a readable message instead of asking a good result for its error.
template <class T>
std::string empty_array_error() {
  auto r = json::read<T>("[]");
  return r.ok() ? std::string("no error") : r.error().msg();
}

// An empty array makes the reader state the record's name and its full element count, which pins
// the number of fields in each description. Optional fields are counted too. GetBlockResult has
// the 7 header fields plus 4 of its own, which gives 11, and GetBlockInfoResult has 7 plus 5,
// which gives 12. A count of one is written as "element", without the s.
TEST(JsonRecordTest, ShortArrayTextsNameEveryRecord) {
  struct Case {
    std::string (*read)();
    std::string expected;
  };
  const Case cases[] = {
      {&empty_array_error<GetInfoResult>, "struct GetInfoResult with 5 elements"},
      {&empty_array_error<GetRawAbiResult>, "struct GetRawAbiResult with 4 elements"},
      {&empty_array_error<SignedBlockHeader>, "struct SignedBlockHeader with 7 elements"},
      {&empty_array_error<GetBlockResult>, "struct GetBlockResult with 11 elements"},
      {&empty_array_error<GetBlockInfoResult>, "struct GetBlockInfoResult with 12 elements"},
      {&empty_array_error<GetBlockHeaderStateResult>,
       "struct GetBlockHeaderStateResult with 5 elements"},
      {&empty_array_error<TransactResult>, "struct TransactResult with 1 element"},
      {&empty_array_error<ReadOnlyTransactResult>, "struct ReadOnlyTransactResult with 6 elements"},
      {&empty_array_error<GetTableRowsResult<ZELChallengeInfo>>,
       "struct GetTableRowsResult with 3 elements"},
  };
  for (const auto& c : cases) {
    // Column 2 is the closing bracket of the two-character text.
    EXPECT_EQ(c.read(), "invalid length 0, expected " + c.expected + " at line 1 column 2");
  }
}

// One element of the wrong type fails the whole read, so no shortened list is returned. A lone
// string isn't taken as a list of one.
TEST(JsonRecordTest, ReadOnlyTransactListsMustHoldStrings) {
  // The text stops right after the colon, so each case supplies the value of pending_transactions
  // and the closing brace.
  const std::string head =
      R"({"head_block_num":1,"head_block_id":"a","last_irreversible_block_num":1,)"
      R"("last_irreversible_block_id":"b","code_hash":"c","pending_transactions":)";
  auto ok = json::read<ReadOnlyTransactResult>(head + R"(["x","y"]})");
  ASSERT_TRUE(ok.ok()) << ok.error().msg();
  EXPECT_EQ(ok->pending_transactions, (std::vector<std::string>{"x", "y"}));
  auto bad = json::read<ReadOnlyTransactResult>(head + R"(["x",1]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg().rfind("invalid type: integer `1`, expected a string", 0), 0u);
  auto not_list = json::read<ReadOnlyTransactResult>(head + R"("x"})");
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().msg().rfind("invalid type: string \"x\", expected a sequence", 0), 0u);
}

// The members stand in the order in which to_json writes them and without any spaces, because the
// writer test below compares its output with this exact text.
const std::string kRow =
    R"({"order_id":42,"pre_merkle_root":"aa","pre_data_block_count":3,"merkle_root":"bb",)"
    R"("data_block_count":3,"merkle_submitter":"m","data_id":1,"hash_data":"h","challenge_times":0,)"
    R"("nonce":"n","state":3,"challenge_date":"d"})";

TEST(TableRowsTest, ReadsChallengeRows) {
  auto r = json::read<GetTableRowsResult<ZELChallengeInfo>>(
      R"({"rows":[)" + kRow + R"(],"more":false,"next_key":""})");
  ASSERT_TRUE(r.ok()) << r.error().msg();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].order_id, 42u);
  EXPECT_EQ(r->rows[0].state, 3u);
  EXPECT_EQ(r->rows[0].nonce, "n");
  auto empty = json::read<GetTableRowsResult<ZELChallengeInfo>>(R"({"rows":[],"more":false,"next_key":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_FALSE(empty->more);
  // The array form works at both levels: the outer elements are rows, more and next_key, and the
  // inner pair fills account and then address.
  auto arr = json::read<GetTableRowsResult<TolmAccount>>(R"([[["a","b"]],true,"k"])");
  ASSERT_TRUE(arr.ok()) << arr.error().msg();
  EXPECT_EQ(arr->rows[0].address, "b");
  EXPECT_TRUE(arr->more);
}

// Rows are not dropped one by one. The first row in the edited texts is good, and the read still
// has to fail because of the second.
TEST(TableRowsTest, OneBadRowFailsTheWholeResult) {
  // Builds a result with an untouched row followed by an edited copy. The text to replace must
  // occur in kRow, since replace throws std::out_of_range when find returns npos.
  auto with = [](std::string_view from, std::string_view to) {
    std::string row = kRow;
    row.replace(row.find(from), from.size(), to);
    return R"({"rows":[)" + kRow + "," + row + R"(],"more":false,"next_key":""})";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The value 4294967296 is 2^32, one above the largest u32. It and the negative order_id are
  // integers, so they count as invalid values, while a quoted 3 is an invalid type.
  const Case cases[] = {
      {with(R"("state":3)", R"("state":"3")"), "invalid type: string \"3\", expected u32"},
      {with(R"("state":3)", R"("state":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("order_id":42)", R"("order_id":-42)"), "invalid value: integer `-42`, expected u64"},
      {with(R"("nonce":"n",)", ""), "missing field `nonce`"},
      {R"({"rows":[],"more":0,"next_key":""})", "invalid type: integer `0`, expected a boolean"},
      {R"({"rows":{},"more":false,"next_key":""})", "invalid type: map, expected a sequence"},
      {R"({"rows":[1],"more":false,"next_key":""})",
       "invalid type: integer `1`, expected struct ZELChallengeInfo"},
  };
  for (const auto& c : cases) {
    auto r = json::read<GetTableRowsResult<ZELChallengeInfo>>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().msg().rfind(c.message, 0), 0u) << r.error().msg();
  }
  // The largest u64, 2^64 - 1, must be read without loss. It is in the edited copy, hence index 1
  // below.
  auto big = json::read<GetTableRowsResult<ZELChallengeInfo>>(
      with(R"("order_id":42)", R"("order_id":18446744073709551615)"));
  ASSERT_TRUE(big.ok()) << big.error().msg();
  EXPECT_EQ(big->rows[1].order_id, UINT64_MAX);
}

// Only addr is required. An absent member and a null one both leave the optional empty.
TEST(TableRowsTest, ReadsTolmInfo) {
  struct Case {
    std::string text;
    std::optional<std::string> http;
    std::optional<uint64_t> v;
  };
  const Case cases[] = {
      {R"({"addr":"x"})", std::nullopt, std::nullopt},
      {R"({"addr":"x","http":null,"v":null,"mid":null})", std::nullopt, std::nullopt},
      {R"({"addr":"x","http":"h","v":7})", "h", 7},
  };
  for (const auto& c : cases) {
    auto r = json::read<TolmInfo>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << r.error().msg();
    EXPECT_EQ(r->addr, "x");
    EXPECT_EQ(r->http, c.http);
    EXPECT_EQ(r->v, c.v);
  }
  EXPECT_FALSE(json::read<TolmInfo>(R"({"http":"h"})").ok());
}

// Members that were never set are left out, except json, which is written as true by default. The
// output order is fixed by the writer: lower_bound is assigned before index_position here but
// comes out after it.
TEST(JsonWriterTest, TableParamsWriteOnlySetMembersInOrder) {
  GetTableRowsParams p;
  p.code = "c";
  p.table = "t";
  p.scope = "s";
  EXPECT_EQ(to_json(p), R"({"json":true,"code":"c","table":"t","scope":"s"})");
  p.json = false;
  // An empty string and false are still set values, so both must appear in the output. Only an
  // optional without a value is skipped.
  p.lower_bound = "";
  p.upper_bound = "9";
  p.limit = -1;
  p.reverse = false;
  p.show_payer = true;
  p.index_position = "2";
  p.key_type = "i64";
  p.encode_type = "dec";
  EXPECT_EQ(to_json(p),
            R"({"json":false,"code":"c","table":"t","scope":"s","index_position":"2","key_type":"i64",)"
            R"("encode_type":"dec","lower_bound":"","upper_bound":"9","limit":-1,"reverse":false,)"
            R"("show_payer":true})");
}

// The quote inside addr must be escaped on output. Setting http and mid after v doesn't move them
// to the end: http is still written before v.
TEST(JsonWriterTest, TolmInfoAndChallengeRows) {
  TolmInfo info;
  info.addr = "5aSix\"q";
  info.v = 2;
  EXPECT_EQ(to_json(info), R"({"addr":"5aSix\"q","v":2})");
  info.http = "h";
  info.mid = "m";
  EXPECT_EQ(to_json(info), R"({"addr":"5aSix\"q","http":"h","v":2,"mid":"m"})");

  auto rows = json::read<GetTableRowsResult<ZELChallengeInfo>>(
      R"({"rows":[)" + kRow + R"(],"more":true,"next_key":"k"})");
  ASSERT_TRUE(rows.ok());
  // Reading and writing again must give the same text byte for byte, which ties the reader's field
  // names to the names spelled out in the writer.
  EXPECT_EQ(to_json(*rows), R"({"rows":[)" + kRow + R"(],"more":true,"next_key":"k"})");
}

}  // namespace
}  // namespace zel_rivo_base::zel
