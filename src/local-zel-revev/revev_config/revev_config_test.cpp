/*
 * Checks how conf.toml is created, mapped and refused. Most tests join the fragments kList, kZel
 * and kDb into a text and pass it to RevevConfig::parse; those on files go through load_from in a
 * temporary directory. The order of the fragments matters, because a TOML key belongs to the last
 * table header above it. Error checks look at the code and at the key named in the message, and
 * one test makes sure that secrets stay out of messages.
 */
#include "local_zel_revev/revev_config/revev_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tolm_test/temp_dir.h"

namespace local_zel_revev::revev_config {
namespace {

using tolm_base::HalvoErrorCode;

// Written out by hand, line by line, from the template's description.
const char kExpectedTemplate[] =
    "\n[zel]\nzel_account = \"\"\nzel_key = \"\"\nzel_server = \"\"\nzel_tracker_server = \"\"\nhttp_domain = \"\"\n"
    "\n[db]\nhost = \"\"\nusername = \"\"\npassword = \"\"\ndb_name = \"\"\n"
    "\n[mycat]\nhost = \"\"\nusername = \"\"\npassword = \"\"\ndb_name = \"\"\n\n";

// A file that cannot be opened gives an empty string, so callers must check the content.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of an existing file.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps the permission bits only. If stat fails, the zeroed struct gives 0, which matches no
// expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Six lines, and the header stays in force at the end: a line appended straight after kZel is a
// key of [zel].
const std::string kZel =
    "[zel]\nzel_account = \"miner1\"\nzel_key = \"PVT_K1_secretkey\"\nzel_server = \"http://127.0.0.1:8888\"\n"
    "zel_tracker_server = \"http://127.0.0.1:9999\"\nhttp_domain = \"\"\n";
// Five lines; in the same way, what is appended after kDb lands in [db].
const std::string kDb =
    "[db]\nhost = \"127.0.0.1:3306\"\nusername = \"u\"\npassword = \"dbSecret9\"\ndb_name = \"revev\"\n";
// Must come before the first table header, or the list would become a key of that table. The
// weight 0 is there on purpose, as it is a valid value.
const std::string kList = "chunk_path_list = [[\"/data/a\", 3], [\"/data/b\", 0]]\n";

TEST(RevevConfigTest, FirstRunWritesTheTemplateAndStops) {
  tolm_test::TestTempDir tmp;
  auto dir = tmp.path() / "data" / "app" / "zel-revev";
  auto file = dir / "conf.toml";
  auto r = RevevConfig::load_from(file);
  // The write succeeds but the load still fails: the template's empty strings are all accepted,
  // and the first required key it lacks is chunk_path_list.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::Unknown);
  EXPECT_NE(r.error().msg().find("chunk_path_list"), std::string::npos) << r.error().msg();
  std::string written = read_file(file);
  EXPECT_EQ(written, kExpectedTemplate);
  // Length and line count are pinned as numbers too, so that the same edit made to both copies of
  // the template does not pass unnoticed.
  EXPECT_EQ(written.size(), 212u);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 20);
  EXPECT_EQ(conf_template(), written);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // The operator fills it in; the file is read as it stands, never rewritten.
  std::string filled = kList + kZel + kDb;
  // Overwrites the template in place; the second load must take the branch that only reads.
  write_file(file, filled);
  auto again = RevevConfig::load_from(file);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(read_file(file), filled);
}

TEST(RevevConfigTest, FilledTemplateWithEmptyMycatLoads) {
  // The list goes in front because the template opens with a table header. Its [mycat] has all
  // four keys, all empty, which must count as no second pool.
  std::string text = kList + std::string(kExpectedTemplate);
  auto r = RevevConfig::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->mycat.has_value());
  EXPECT_EQ(r->zel.check_interval(), 1800u);
}

TEST(RevevConfigTest, ReadsEveryField) {
  // The appended interval still belongs to [zel]. The empty password in [mycat] does not make the
  // table count as empty, since its other fields are set, and the unknown key extra does not fail
  // the load.
  std::string text = kList + kZel + "challenge_check_interval = 600\n" + kDb +
                     "[mycat]\nhost = \"h2\"\nusername = \"u2\"\npassword = \"\"\ndb_name = \"d2\"\nextra = 1\n";
  auto r = RevevConfig::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zel.zel_account, "miner1");
  EXPECT_EQ(r->zel.zel_key, "PVT_K1_secretkey");
  EXPECT_EQ(r->zel.challenge_check_interval, std::optional<uint64_t>(600));
  EXPECT_EQ(r->zel.rivo_service_owner, std::nullopt);
  // The four values given leave the other DbConfig fields at their defaults, so this also shows
  // that absent optional keys change nothing.
  EXPECT_EQ(r->db, (DbConfig{"127.0.0.1:3306", "u", "dbSecret9", "revev"}));
  ASSERT_TRUE(r->mycat.has_value());
  EXPECT_EQ(*r->mycat, (DbConfig{"h2", "u2", "", "d2"}));
  EXPECT_EQ(r->chunk_path_list, (std::vector<ChunkPath>{{"/data/a", 3}, {"/data/b", 0}}));
}

// The commented example the README points operators at reads as it stands,
// every key it explains with the value it shows: a key renamed or dropped
// here would leave the example naming a setting that no longer exists.
TEST(RevevConfigTest, TheCommentedExampleReadsWithEveryKeyItShows) {
  const std::string text =
      read_file(std::filesystem::path(TOLM_SOURCE_DIR) / "src/local-zel-revev/revev_config/conf.example.toml");
  // Stops here if the example cannot be read, instead of failing later with an error about missing
  // keys.
  ASSERT_FALSE(text.empty());
  auto r = RevevConfig::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->chunk_path_list, (std::vector<ChunkPath>{{"/srv/zel-chunks/disk1", 1}, {"/srv/zel-chunks/disk2", 2}}));
  EXPECT_EQ(r->zel.zel_account, "miner1");
  EXPECT_EQ(r->zel.http_domain, "miner1.example.net");
  EXPECT_EQ(r->zel.challenge_check_interval, std::optional<uint64_t>(1800));
  EXPECT_TRUE(r->zel.rivo_service_owner.has_value());
  EXPECT_EQ(r->zel.ca_file, "/etc/zel-revev/chain-ca.pem");
  EXPECT_EQ(r->db, (DbConfig{"127.0.0.1:3306", "zel", "change-me", "zel_revev", zel_revev::db_helper::SslMode::Off,
                             "", std::chrono::seconds(120), std::chrono::seconds(120)}));
  EXPECT_FALSE(r->mycat.has_value());
  EXPECT_TRUE(r->unknown_keys.empty());
}

TEST(RevevConfigTest, ReadsTheOptionalTransportKeys) {
  // Writes out its own [db] table, with ssl, ssl_ca and both time-outs below the four required
  // keys; ca_file comes before that header and so belongs to [zel].
  std::string text = kList + kZel + "ca_file = \"/etc/chain-ca.pem\"\n" +
                     "[db]\nhost = \"db.example:3306\"\nusername = \"u\"\npassword = \"p\"\ndb_name = \"d\"\n"
                     "ssl = \"required\"\nssl_ca = \"/etc/db-ca.pem\"\nread_timeout = 30\nwrite_timeout = 45\n";
  auto r = RevevConfig::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zel.ca_file, "/etc/chain-ca.pem");
  EXPECT_EQ(r->db.ssl, zel_revev::db_helper::SslMode::Required);
  EXPECT_EQ(r->db.ssl_ca, "/etc/db-ca.pem");
  EXPECT_EQ(r->db.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(r->db.write_timeout, std::chrono::seconds(45));

  // Without them: no TLS, two minutes each, no extra CA.
  auto plain = RevevConfig::parse(kList + kZel + kDb);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->zel.ca_file, "");
  EXPECT_EQ(plain->db.ssl, zel_revev::db_helper::SslMode::Off);
  EXPECT_EQ(plain->db.read_timeout, std::chrono::seconds(120));
  EXPECT_EQ(plain->db.write_timeout, std::chrono::seconds(120));

  // One case for each way to fail: an unknown mode, a mode that is no string, a time-out of 0 (out
  // of range) and a negative one (no unsigned integer). Each message must carry the section as
  // well as the key.
  const std::pair<std::string, std::string> bad[] = {
      {"ssl = \"yes\"\n", "db.ssl"},
      {"ssl = true\n", "db.ssl"},
      {"read_timeout = 0\n", "db.read_timeout"},
      {"write_timeout = -1\n", "db.write_timeout"},
  };
  for (const auto& [line, field] : bad) {
    SCOPED_TRACE(line);
    // The line follows kDb, so it is read as a key of [db]; the rest of the text is valid and
    // cannot be the cause.
    auto e = RevevConfig::parse(kList + kZel + kDb + line);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().msg().find(field), std::string::npos) << e.error().msg();
  }
}

// Sends an id through its text form and back: what to_string writes into the file, parse must read
// as the same id.
TEST(RevevConfigTest, ReadsTheServiceOwner) {
  tolm_base::ObjectId::Bytes b;
  b.fill(0x5A);
  const tolm_base::ObjectId owner(b);
  auto r = RevevConfig::parse(kList + kZel + "rivo_service_owner = \"" + owner.to_string() + "\"\n" + kDb);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zel.rivo_service_owner, std::optional<tolm_base::ObjectId>(owner));
}

TEST(RevevConfigTest, ASectionOfTheLocalStandInOfEarlierRunsIsLeftAlone) {
  auto plain = RevevConfig::parse(kList + kZel + kDb);
  ASSERT_TRUE(plain.ok());
  // The values inside the section are never looked at: a port of 65536, one above the highest TCP
  // port, and a number as a folder do no harm, because parse asks for no table of that name.
  auto r = RevevConfig::parse(kList + kZel + kDb + "[local_stack]\nport = 65536\nowner_folder = 3\n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->db, plain->db);
  EXPECT_EQ(r->chunk_path_list, plain->chunk_path_list);
}

// Keys that name no setting load (their defaults apply) and are listed, in
// the order of the file, for the start-up to warn of; every key the file
// may hold is known.
TEST(RevevConfigTest, KeysThatNameNoSettingAreListedInTheOrderOfTheFile) {
  const std::string text = "other = 1\n" + kList + kZel + "chalenge_check_interval = 5\n" + kDb +
                           "pasword = \"x\"\n\"a\\u0001b\" = 2\n[mycat]\nhost = \"\"\nusername = \"\"\n"
                           "password = \"\"\ndb_name = \"\"\nhots = \"h\"\n[more]\nx = 1\n";
  auto r = RevevConfig::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->zel.check_interval(), 1800u);
  const std::vector<UnknownKey> want = {{"other", 1},      {"zel.chalenge_check_interval", 9},
                                        {"db.pasword", 15}, {"db.a\\x01b", 16},
                                        {"mycat.hots", 22}, {"more", 23}};
  EXPECT_EQ(r->unknown_keys, want);

  tolm_base::ObjectId::Bytes owner;
  owner.fill(0x5A);
  // Uses each key that the reader's lists of known keys hold. A new setting should be added here
  // too, or nothing shows that it is missing from those lists.
  const std::string every = kList + kZel +
                            "challenge_check_interval = 60\nrivo_service_owner = \"" +
                            tolm_base::ObjectId(owner).to_string() +
                            "\"\nca_file = \"/c.pem\"\n" + kDb +
                            "ssl = \"off\"\nssl_ca = \"\"\nread_timeout = 5\nwrite_timeout = 5\n"
                            "[mycat]\nhost = \"h\"\nusername = \"u\"\npassword = \"p\"\ndb_name = \"d\"\n"
                            "ssl = \"off\"\nssl_ca = \"\"\nread_timeout = 5\nwrite_timeout = 5\n";
  auto known = RevevConfig::parse(every);
  ASSERT_TRUE(known.ok()) << known.error().to_string();
  // The streamed part is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(known->unknown_keys.empty()) << known->unknown_keys.front().key;
}

TEST(RevevConfigTest, MappingRules) {
  // When ok is true, code and names are not looked at.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    HalvoErrorCode code;
    std::string names;  // the key the error must name
  };
  // A missing key, a wrong type or a syntax error gives Unknown; a value of the right type that is
  // not allowed gives InvalidParam. So an interval of 0 and one of -5 differ in code. Some cases
  // depend on where a key lands: a list after kDb becomes db.chunk_path_list, so the root lacks
  // it, and a host written above the [db] header belongs to [zel], so db.host is missing. In the
  // case with [[chunk_path_list]] the list is an array, but its first element is a table and no
  // pair.
  const Case cases[] = {
      {"no mycat", kList + kZel + kDb, true, HalvoErrorCode::Ok, ""},
      {"empty list", "chunk_path_list = []\n" + kZel + kDb, true, HalvoErrorCode::Ok, ""},
      {"unknown keys ignored", "other = 1\n" + kList + kZel + "zzz = \"x\"\n" + kDb + "[more]\nx = 1\n", true,
       HalvoErrorCode::Ok, ""},
      {"misspelt optional key", kList + kZel + "challenge_check_intervall = 5\n" + kDb, true, HalvoErrorCode::Ok, ""},
      {"interval 0", kList + kZel + "challenge_check_interval = 0\n" + kDb, false, HalvoErrorCode::InvalidParam,
       "challenge_check_interval"},
      {"negative interval", kList + kZel + "challenge_check_interval = -5\n" + kDb, false, HalvoErrorCode::Unknown,
       "challenge_check_interval"},
      {"fractional interval", kList + kZel + "challenge_check_interval = 1.5\n" + kDb, false, HalvoErrorCode::Unknown,
       "challenge_check_interval"},
      {"quoted interval", kList + kZel + "challenge_check_interval = \"60\"\n" + kDb, false, HalvoErrorCode::Unknown,
       "challenge_check_interval"},
      {"service owner not an id", kList + kZel + "rivo_service_owner = \"not-an-id\"\n" + kDb, false,
       HalvoErrorCode::InvalidParam, "rivo_service_owner"},
      {"service owner a number", kList + kZel + "rivo_service_owner = 5\n" + kDb, false, HalvoErrorCode::Unknown,
       "rivo_service_owner"},
      {"duplicate key", kList + kZel + "zel_account = \"again\"\n" + kDb, false, HalvoErrorCode::Unknown,
       "zel_account"},
      {"missing list", kZel + kDb, false, HalvoErrorCode::Unknown, "chunk_path_list"},
      {"list below a table", kZel + kDb + kList, false, HalvoErrorCode::Unknown, "chunk_path_list"},
      {"missing zel key", kList + "[zel]\nzel_account = \"a\"\n" + kDb, false, HalvoErrorCode::Unknown, "zel.zel_key"},
      {"key in the wrong section",
       kList + kZel +
           "host = \"h\"\n[db]\nusername = \"u\"\npassword = \"p\"\n"
           "db_name = \"d\"\n",
       false, HalvoErrorCode::Unknown, "db.host"},
      {"missing db", kList + kZel, false, HalvoErrorCode::Unknown, "db"},
      {"mycat lacks a key", kList + kZel + kDb + "[mycat]\nhost = \"\"\nusername = \"\"\npassword = \"\"\n", false,
       HalvoErrorCode::Unknown, "mycat.db_name"},
      {"number for a string", kList + kZel + "[db]\nhost = 1\nusername = \"u\"\npassword = \"p\"\ndb_name = \"d\"\n",
       false, HalvoErrorCode::Unknown, "db.host"},
      {"negative weight", "chunk_path_list = [[\"/a\", -1]]\n" + kZel + kDb, false, HalvoErrorCode::Unknown,
       "chunk_path_list[0][1]"},
      {"fractional weight", "chunk_path_list = [[\"/a\", 2.5]]\n" + kZel + kDb, false, HalvoErrorCode::Unknown,
       "chunk_path_list[0][1]"},
      {"three values", "chunk_path_list = [[\"/a\", 1, 2]]\n" + kZel + kDb, false, HalvoErrorCode::Unknown,
       "chunk_path_list[0]"},
      {"weight first", "chunk_path_list = [[1, \"/a\"]]\n" + kZel + kDb, false, HalvoErrorCode::Unknown,
       "chunk_path_list[0][0]"},
      {"array of tables", kZel + kDb + "[[chunk_path_list]]\npath = \"/a\"\n", false, HalvoErrorCode::Unknown,
       "chunk_path_list"},
      {"table", "[chunk_path_list]\na = 1\n" + kZel + kDb, false, HalvoErrorCode::Unknown, "chunk_path_list"},
      {"syntax", kList + kZel + "[db\n", false, HalvoErrorCode::Unknown, "line"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RevevConfig::parse(tc.text);
    // Ends the test at the first mismatch, because the code below reads either the value or the
    // error, depending on the outcome.
    ASSERT_EQ(r.ok(), tc.ok) << (r.ok() ? std::string() : r.error().to_string());
    if (tc.ok) {
      // No accepted case sets the interval by its right name, so each must show the default of
      // 1800; for the misspelt key this proves that the value 5 was not used.
      EXPECT_EQ(r->zel.check_interval(), 1800u);
      continue;
    }
    EXPECT_EQ(r.error().code(), tc.code);
    // A substring search, so a case may give the bare key or the full path with its index, such as
    // chunk_path_list[0][1].
    EXPECT_NE(r.error().msg().find(tc.names), std::string::npos) << r.error().msg();
  }
}

TEST(RevevConfigTest, ErrorsNeverShowSecrets) {
  // The digits 77123456 stand where a password or key would, each time in a text that fails in
  // another way: a number instead of a string, a string without its closing quote, a malformed
  // number, a value without quotes and a bad escape. The first comes from the mapping code, the
  // others from the TOML parser, whose messages could quote the input.
  const std::string texts[] = {
      kList + kZel + "[db]\nhost = \"h\"\nusername = \"u\"\npassword = 77123456\ndb_name = \"d\"\n",
      kList + kZel + "[db]\nhost = \"h\"\nusername = \"u\"\npassword = \"77123456\ndb_name = \"d\"\n",
      kList + kZel + "[db]\nhost = \"h\"\nusername = \"u\"\npassword = 77123456x\ndb_name = \"d\"\n",
      kList + "[zel]\nzel_account = \"a\"\nzel_key = PVT77123456\n" + kDb,
      kList + "[zel]\nzel_account = \"a\"\nzel_key = \"PVT\\q77123456\"\n" + kDb,
  };
  for (const auto& text : texts) {
    auto r = RevevConfig::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg().find("77123456"), std::string::npos) << r.error().msg();
    // The ready-made fragments hold secrets as well: texts with kDb contain this one, and those
    // with kZel the one below. A message must not repeat them even when the error lies elsewhere.
    EXPECT_EQ(r.error().msg().find("dbSecret9"), std::string::npos) << r.error().msg();
    EXPECT_EQ(r.error().msg().find("secretkey"), std::string::npos) << r.error().msg();
  }
  // Not even the one character the reader stopped at.
  auto one = RevevConfig::parse(kList + kZel + "[db]\nhost = \"h\"\npassword = 9Q\n");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().msg().find("'Q'"), std::string::npos) << one.error().msg();
  EXPECT_NE(one.error().msg().find("line 10"), std::string::npos) << one.error().msg();
}

TEST(RevevConfigTest, FileProblemsAreIoErrors) {
  tolm_test::TestTempDir tmp;
  // A directory where the file should be: creating the file fails.
  std::filesystem::create_directories(tmp.path() / "d" / "conf.toml");
  // A directory is no regular file, so load_from tries to write the template, and the exclusive
  // create fails because the name is taken.
  auto r = RevevConfig::load_from(tmp.path() / "d" / "conf.toml");
  ASSERT_FALSE(r.ok());
  // With a start position of 0, rfind matches only at the beginning, so the message must start
  // with this prefix.
  EXPECT_EQ(r.error().msg().rfind("io_error: ", 0), 0u) << r.error().msg();
  // Text that is not UTF-8.
  auto bad = tmp.path() / "bad.toml";
  // The bytes 0xff and 0xfe never occur in UTF-8. They sit inside an otherwise well-formed TOML
  // string, so the encoding check has to catch them.
  write_file(bad, kList + kZel + kDb + "x = \"\xff\xfe\"\n");
  auto u = RevevConfig::load_from(bad);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().msg().rfind("io_error: ", 0), 0u) << u.error().msg();
}

}  // namespace
}  // namespace local_zel_revev::revev_config
