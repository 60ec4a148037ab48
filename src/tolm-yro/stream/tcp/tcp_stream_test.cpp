#include "tolm_yro/stream/tcp/tcp_stream.h"

#include <openssl/evp.h>

#include <deque>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "stream/tcp/fake_record_socket.h"
#include "tolm_yro/stream/tcp/record.h"

namespace tolm_yro::stream::tcp {
namespace {

using test::FakeSocket;

using namespace std::chrono_literals;
using tolm_base::HalvoErrorCode;

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Key bytes 00..2f: the AES key 00..1f, the IV 20..2f.
AesKey test_key() {
  std::array<uint8_t, AesKey::kLen> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return AesKey(b);
}

// Decodes a byte stream of records with OpenSSL alone, as a peer would.
// Each element is one record's plaintext; `rest` gets the bytes of an
// incomplete record.
std::vector<std::vector<uint8_t>> openssl_records(const std::vector<uint8_t>& wire, size_t* rest = nullptr) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(32 + i);
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    const size_t len = (size_t{wire[at]} << 8) | wire[at + 1];
    if (at + 2 + len > wire.size()) break;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> plain(len + 16);
    int n1 = 0;
    int n2 = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n1, wire.data() + at + 2, static_cast<int>(len)), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(n1 + n2));
    out.push_back(std::move(plain));
    at += 2 + len;
  }
  if (rest) *rest = wire.size() - at;
  return out;
}

TEST(TcpRecordTest, EncodesTheKnownVectorsThatOpenSslReads) {
  struct Case {
    std::string plain;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"0123456789", "00 10 d1 a8 a2 db 44 68 44 c5 c1 ea b3 3c 76 f5 f5 fb"},
      {"", "00 10 e2 74 0e 8a fa d4 e4 d1 5d 0d 66 1b 38 2e ca 89"},
  };
  for (const auto& c : cases) {
    auto r = encode_record(test_key(), bytes_of(c.plain));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, hex(c.wire)) << c.plain;
    auto back = openssl_records(*r);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], bytes_of(c.plain));
  }
}

TEST(TcpRecordTest, CutsDataIntoRecordsBehindTheRecordedBytes) {
  std::vector<uint8_t> buf(4 * record_room(100));
  const std::vector<uint8_t> recorded = bytes_of("abc");
  std::copy(recorded.begin(), recorded.end(), buf.begin() + 2);
  std::vector<uint8_t> data(250, 0x5a);
  auto n = encode_records(test_key(), buf, 3, data, 100);
  ASSERT_TRUE(n.ok());
  buf.resize(*n);
  auto records = openssl_records(buf);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], recorded);
  EXPECT_EQ(records[1].size(), 100u);
  EXPECT_EQ(records[2].size(), 100u);
  EXPECT_EQ(records[3].size(), 50u);
  std::vector<uint8_t> small(record_room(100) - 1);
  auto refused = encode_records(test_key(), small, 0, std::vector<uint8_t>(100, 1), 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::OutOfLimit);
}

// The records of one batch go through the cipher together: each must still
// be its own slice of the data, in write order, whatever the batch's size;
// a second write's data is cut from its own start.
TEST(TcpRecordTest, ABatchOfManyRecordsKeepsEveryRecordInItsPlace) {
  struct Case {
    std::string name;
    size_t max_record;
    size_t recorded;
    size_t data;
    size_t next;
  };
  const std::vector<Case> cases = {
      {"nine maximal records", 32768, 0, 9 * 32768, 0},
      {"recorded bytes, then records of several groups", 100, 7, 40 * 100 + 37, 0},
      {"records under one block", 10, 3, 95, 0},
      {"two writes of two records", 32768, 0, 2 * 32768, 2 * 32768 - 5},
      {"two writes each ending in a short record", 100, 0, 250, 130},
      {"recorded bytes, a write, the next write", 100, 7, 100, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.recorded + c.data + c.next);
    // No two records alike, so a record out of place shows.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> buf(((c.data + c.next) / c.max_record + 3) * record_room(c.max_record));
    std::copy(plain.begin(), plain.begin() + static_cast<long>(c.recorded), buf.begin() + 2);
    auto n = encode_records(test_key(), buf, c.recorded, ConstBytes(plain).subspan(c.recorded, c.data),
                            c.max_record, ConstBytes(plain).subspan(c.recorded + c.data));
    ASSERT_TRUE(n.ok()) << c.name;
    buf.resize(*n);
    size_t rest = 1;
    auto records = openssl_records(buf, &rest);
    EXPECT_EQ(rest, 0u) << c.name;
    std::vector<size_t> want;
    if (c.recorded > 0) want.push_back(c.recorded);
    for (size_t off = 0; off < c.data; off += c.max_record) want.push_back(std::min(c.max_record, c.data - off));
    for (size_t off = 0; off < c.next; off += c.max_record) want.push_back(std::min(c.max_record, c.next - off));
    ASSERT_EQ(records.size(), want.size()) << c.name;
    size_t at = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].size(), want[i]) << c.name << ", record " << i;
      EXPECT_TRUE(std::equal(records[i].begin(), records[i].end(), plain.begin() + static_cast<long>(at)))
          << c.name << ", record " << i;
      at += want[i];
    }
  }
}

TEST(TcpRecordTest, ReaderTakesRecordsInAnyPiecesAndRefusesBadOnes) {
  std::vector<uint8_t> wire = hex("00 10 d1 a8 a2 db 44 68 44 c5 c1 ea b3 3c 76 f5 f5 fb");
  auto empty = hex("00 10 e2 74 0e 8a fa d4 e4 d1 5d 0d 66 1b 38 2e ca 89");
  wire.insert(wire.end(), empty.begin(), empty.end());
  RecordReader reader(test_key(), 32768);
  std::vector<std::string> got;
  for (uint8_t b : wire) {
    auto room = reader.writable();
    ASSERT_FALSE(room.empty());
    room[0] = b;
    auto r = reader.commit(1);
    ASSERT_TRUE(r.ok());
    if (*r) got.emplace_back((*r)->begin(), (*r)->end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0123456789", ""}));
  EXPECT_TRUE(reader.at_boundary());

  // Reads that bring several records and end inside one: each whole record
  // comes out once, in order, and the unfinished one survives the reader
  // moving it to the front of its buffer.
  {
    const size_t max = 100;
    RecordReader ahead(test_key(), max);
    std::vector<uint8_t> stream;
    std::vector<std::string> sent;
    for (int i = 0; i < 7; ++i) {
      sent.push_back(std::string(static_cast<size_t>(40 + 9 * i), static_cast<char>('a' + i)));
      auto r = *encode_record(test_key(), bytes_of(sent.back()));
      stream.insert(stream.end(), r.begin(), r.end());
    }
    std::vector<std::string> out;
    size_t at = 0;
    while (at < stream.size()) {
      auto room = ahead.writable();
      ASSERT_FALSE(room.empty());
      const size_t n = std::min({room.size(), stream.size() - at, size_t{150}});
      std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n), room.begin());
      at += n;
      auto r = ahead.commit(n);
      while (r.ok() && *r) {
        out.emplace_back((*r)->begin(), (*r)->end());
        r = ahead.next();
      }
      ASSERT_TRUE(r.ok());
    }
    EXPECT_EQ(out, sent);
    EXPECT_TRUE(ahead.at_boundary());
  }

  struct Bad {
    std::string wire;
    HalvoErrorCode code;
  };
  const std::vector<Bad> bad = {
      // 32800 > 32784, the room of a 32768-byte record.
      {"80 20", HalvoErrorCode::OutOfLimit},
      {"00 00", HalvoErrorCode::InvalidData},
      // Not a multiple of the block.
      {"00 05 01 02 03 04 05", HalvoErrorCode::Unknown},
  };
  for (const auto& c : bad) {
    RecordReader r(test_key(), 32768);
    auto in = hex(c.wire);
    HalvoResult<std::optional<ConstBytes>> last = std::optional<ConstBytes>();
    size_t at = 0;
    while (at < in.size() && last.ok()) {
      auto room = r.writable();
      const size_t n = std::min(room.size(), in.size() - at);
      std::copy(in.begin() + at, in.begin() + at + n, room.begin());
      at += n;
      last = r.commit(n);
    }
    ASSERT_FALSE(last.ok()) << c.wire;
    if (c.code != HalvoErrorCode::Unknown) {
      EXPECT_EQ(last.error().code(), c.code) << c.wire;
    }
  }
}

// A ciphertext of `plain` with OpenSSL and no padding of its own: the
// caller's last bytes stand for the padding, well-formed or not.
std::vector<uint8_t> openssl_raw_cipher(const std::vector<uint8_t>& plain) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(32 + i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The length a record decrypts to, from its last blocks, is what decrypting
// all of it gives, and so is the error: paddings up to 255 bytes (which
// the decryption takes), broken ones, and ciphertexts of a block or many.
// Opened into a buffer of that length, a record gives the full
// decryption's bytes; a buffer a byte longer or shorter, or a record that
// does not decrypt, is refused.
TEST(TcpRecordTest, SealedPlainLengthIsTheFullDecryptions) {
  struct Case {
    size_t len;      // plaintext bytes before the padding
    size_t pad;      // padding bytes, each `value`
    uint8_t value;
    size_t flip;     // > 0: this many bytes from the end, one padding byte is wrong
  };
  const std::vector<Case> cases = {
      {0, 16, 16, 0},       {5, 11, 11, 0},      {4080, 16, 16, 0},   {4095, 1, 1, 0},
      {32768, 16, 16, 0},   {3896, 200, 200, 0}, {3841, 255, 255, 0}, {3841, 255, 255, 255},
      {3841, 255, 255, 250}, {3896, 200, 200, 17}, {4095, 1, 0, 0},     {4080, 16, 17, 0},
      {240, 16, 16, 0},     {256, 16, 16, 0},    {272, 16, 16, 0},    {20, 12, 255, 0},
      {288, 16, 16, 0},     {50, 254, 254, 0},   {50, 254, 254, 254},
  };
  const AesKey key = test_key();
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.len + c.pad, 0x3c);
    for (size_t i = 0; i < c.len; ++i) plain[i] = static_cast<uint8_t>(i * 5);
    for (size_t i = 0; i < c.pad; ++i) plain[c.len + i] = c.value;
    if (c.flip > 0) plain[plain.size() - c.flip] ^= 0x01;
    const auto cipher = openssl_raw_cipher(plain);
    auto whole = cipher;
    auto want = key.inplace_decrypt(whole, whole.size());
    auto got = sealed_plain_len(key, cipher);
    const std::string name = fmt::format("{}+{}x{} flip {}", c.len, c.pad, c.value, c.flip);
    ASSERT_EQ(got.ok(), want.ok()) << name;
    if (want.ok())
      EXPECT_EQ(*got, *want) << name;
    else
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << name;
    if (!want.ok()) {
      std::vector<uint8_t> out(c.len);
      auto opened = open_record(key, cipher, out);
      ASSERT_FALSE(opened.ok()) << name;
      EXPECT_EQ(opened.error().to_string(), want.error().to_string()) << name;
      continue;
    }
    std::vector<uint8_t> out(*want + 1, 0xee);
    ASSERT_TRUE(open_record(key, cipher, MutBytes(out).first(*want)).ok()) << name;
    EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, whole.begin())) << name;
    EXPECT_EQ(out.back(), 0xee) << name;
    for (size_t other : {*want + 1, *want - std::min<size_t>(*want, 1)}) {
      if (other == *want) continue;
      std::vector<uint8_t> wrong(other);
      auto opened = open_record(key, cipher, wrong);
      ASSERT_FALSE(opened.ok()) << name << " into " << other;
      EXPECT_EQ(opened.error().code(), HalvoErrorCode::InvalidData) << name << " into " << other;
    }
  }
  // Not a whole number of blocks.
  const std::vector<uint8_t> odd(5000, 1);
  auto whole = odd;
  auto want = key.inplace_decrypt(whole, whole.size());
  auto got = sealed_plain_len(key, odd);
  ASSERT_FALSE(got.ok());
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(got.error().to_string(), want.error().to_string());
}

// ---- the stream over a socket the test drives ------------------------------------------

class RecordingEnds final : public StreamEnds {
 public:
  void on_break(const HalvoError& e) override { breaks.push_back(e); }
  void on_closed() override { ++closed; }
  std::vector<HalvoError> breaks;
  int closed = 0;
};

struct Rig {
  types::ManualScheduler sched{1'000'000'000};
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(sched);
  std::shared_ptr<RecordingEnds> ends = std::make_shared<RecordingEnds>();
  std::shared_ptr<TcpStream> stream;
  int wakes = 0;

  explicit Rig(TcpStreamSettings settings = {}, bool reads_anywhere = false) {
    socket->anywhere = reads_anywhere;
    auto s = TcpStream::create(ends, socket, test_key(), settings, std::shared_ptr<types::Scheduler>(&sched, [](auto*) {}));
    EXPECT_TRUE(s.ok());
    stream = *s;
  }
  ~Rig() {
    // Ends the receive loop so the stream lets go of itself.
    stream->close_read();
    socket->end();
    sched.run_due();
  }
  Waker waker() {
    return [this] { ++wakes; };
  }
  void record(const std::string& plain) { socket->feed(*encode_record(test_key(), bytes_of(plain))); }
};

// `plain` bytes and as much padding as fills a maximal record's room, as
// a record on the wire.
std::vector<uint8_t> full_room_record(size_t max_record, size_t plain) {
  const size_t room = record_cipher_room(max_record);
  std::vector<uint8_t> bytes(room, static_cast<uint8_t>(room - plain));
  for (size_t i = 0; i < plain; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto cipher = openssl_raw_cipher(bytes);
  std::vector<uint8_t> wire = {static_cast<uint8_t>(room >> 8), static_cast<uint8_t>(room)};
  wire.insert(wire.end(), cipher.begin(), cipher.end());
  return wire;
}

// A record of full room whose padding is short carries more plaintext than
// the record size; the reader and the stream's two ways of taking a record
// (in place below 4096 ciphertext bytes, sealed above) refuse it.
TEST(TcpRecordTest, APlaintextOverTheRecordSizeIsRefused) {
  for (size_t max_record : {size_t{100}, size_t{32768}})
  for (size_t plain : {max_record, max_record + 1, record_cipher_room(max_record) - 1}) {
    const std::string name = fmt::format("{} bytes at {}", plain, max_record);
    const bool fits = plain <= max_record;
    const auto wire = full_room_record(max_record, plain);
    RecordReader reader(test_key(), max_record);
    auto room = reader.writable();
    ASSERT_GE(room.size(), wire.size()) << name;
    std::copy(wire.begin(), wire.end(), room.begin());
    auto r = reader.commit(wire.size());
    ASSERT_EQ(r.ok(), fits) << name;
    if (fits) {
      ASSERT_TRUE(*r) << name;
      EXPECT_EQ((*r)->size(), plain) << name;
    } else {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::InvalidData) << name;
    }

    for (bool ready : {false, true}) {
      TcpStreamSettings settings;
      settings.max_record = max_record;
      Rig rig(settings);
      rig.socket->ready_reads = ready;
      std::vector<uint8_t> buf(plain + 1);
      EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending()) << name;
      rig.socket->feed(wire);
      rig.sched.run_due();
      rig.sched.advance(200ms);
      EXPECT_EQ(rig.wakes, 1) << name;
      auto got = rig.stream->poll_read(rig.waker(), buf);
      if (fits) {
        ASSERT_TRUE(got.is_ready()) << name;
        EXPECT_EQ(got.value(), plain) << name;
      } else {
        ASSERT_TRUE(got.is_error()) << name;
        EXPECT_EQ(got.error().kind, IoErrorKind::BrokenPipe) << name;
        EXPECT_NE(got.error().message.find("plaintext bytes over"), std::string::npos) << name << ": "
                                                                                        << got.error().message;
      }
    }
  }
}

TEST(TcpStreamWriteTest, GathersShortWritesAndCutsLongOnes) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    std::vector<size_t> accepted;
    std::vector<size_t> records;  // plaintext sizes on the wire
    std::string first_header;
  };
  const std::vector<Case> cases = {
      {"one short write", {10}, {10}, {10}, "00 10"},
      {"three short writes", {300, 300, 300}, {300, 300, 300}, {900}, "03 90"},
      {"a write that fills the recording", {100, 1000}, {100, 1000}, {1100}, "04 50"},
      {"one MiB", {1 << 20}, {294912}, std::vector<size_t>(9, 32768), "80 10"},
  };
  for (const auto& c : cases) {
    Rig rig;
    size_t fill = 0;
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::vector<uint8_t> data(c.writes[i]);
      for (auto& b : data) b = static_cast<uint8_t>(fill++ * 7);
      auto p = rig.stream->poll_write(rig.waker(), data);
      ASSERT_TRUE(p.is_ready()) << c.name;
      EXPECT_EQ(p.value(), c.accepted[i]) << c.name;
      sent.insert(sent.end(), data.begin(), data.begin() + static_cast<long>(p.value()));
    }
    EXPECT_EQ(rig.socket->writes, c.records.size() > 1 || c.writes.size() == 2 ? 1 : 0) << c.name;
    rig.sched.run_due();
    EXPECT_EQ(rig.socket->writes, 1) << c.name;
    size_t rest = 1;
    auto records = openssl_records(rig.socket->written, &rest);
    EXPECT_EQ(rest, 0u) << c.name;
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].size(), c.records[i]) << c.name;
      joined.insert(joined.end(), records[i].begin(), records[i].end());
    }
    EXPECT_EQ(joined, sent) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(rig.socket->written.begin(), rig.socket->written.begin() + 2), hex(c.first_header))
        << c.name;
    EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_ready()) << c.name;
  }
}

// A bulk write of one or two records waits for the next write, whose
// records then go out in the same batch behind its own; the records on the
// wire are those the writes give one by one. With no next write the
// socket's thread sends it alone, and a flush, a close or a short write
// sends it first.
TEST(TcpStreamWriteTest, AWriteOfARecordOrTwoWaitsForTheNext) {
  enum class Then { Nothing, Flush, Close };
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    size_t take_now;               // what the socket takes at once
    std::vector<size_t> accepted;  // each write's; 0: pending
    size_t batches_before;         // batches on the socket before its thread runs
    Then then;
    std::vector<size_t> records;   // plaintext sizes on the wire
  };
  const size_t k32 = 32768;
  const std::vector<Case> cases = {
      {"alone, sent by the socket's thread", {20000}, 0, {20000}, 0, Then::Nothing, {20000}},
      {"beside the next write's records", {20000, 40000}, 0, {20000, 40000}, 1, Then::Nothing, {20000, k32, 7232}},
      {"two maximal records beside two more", {2 * k32, 2 * k32}, 0, {2 * k32, 2 * k32}, 1, Then::Nothing,
       {k32, k32, k32, k32}},
      {"the next write takes the room left", {20000, 1 << 20}, 0, {20000, 8 * k32}, 1, Then::Nothing,
       {20000, k32, k32, k32, k32, k32, k32, k32, k32}},
      {"the room left by two records", {2 * k32, 1 << 20}, 0, {2 * k32, 7 * k32}, 1, Then::Nothing,
       std::vector<size_t>(9, k32)},
      {"before a short write, taken at once", {20000, 10}, 1 << 20, {20000, 10}, 1, Then::Nothing, {20000, 10}},
      {"before a short write, which waits", {20000, 10}, 0, {20000, 0}, 1, Then::Nothing, {20000}},
      {"by a flush", {50000}, 0, {50000}, 1, Then::Flush, {k32, 17232}},
      {"by a close", {50000}, 0, {50000}, 1, Then::Close, {k32, 17232}},
      {"three records go at once", {2 * k32 + 1}, 0, {2 * k32 + 1}, 1, Then::Nothing, {k32, k32, 1}},
      {"under 16 KiB goes at once", {16383}, 0, {16383}, 1, Then::Nothing, {16383}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.socket->take_now = c.take_now;
    size_t fill = 0;
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::vector<uint8_t> data(c.writes[i]);
      for (auto& b : data) {
        b = static_cast<uint8_t>(fill * 13 + (fill >> 12));
        ++fill;
      }
      auto p = rig.stream->poll_write(rig.waker(), data);
      ASSERT_FALSE(p.is_error()) << c.name;
      EXPECT_EQ(p.is_ready() ? p.value() : 0, c.accepted[i]) << c.name << ", write " << i;
      if (p.is_ready()) sent.insert(sent.end(), data.begin(), data.begin() + static_cast<long>(p.value()));
    }
    if (c.then == Then::Flush) {
      EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_pending()) << c.name;
    }
    if (c.then == Then::Close) {
      EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_pending()) << c.name;
    }
    EXPECT_EQ(rig.socket->writes + rig.socket->writes_now, static_cast<int>(c.batches_before)) << c.name;
    rig.sched.run_due();
    size_t rest = 1;
    auto records = openssl_records(rig.socket->written, &rest);
    EXPECT_EQ(rest, 0u) << c.name;
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& r : records) {
      sizes.push_back(r.size());
      joined.insert(joined.end(), r.begin(), r.end());
    }
    EXPECT_EQ(sizes, c.records) << c.name;
    EXPECT_EQ(joined, sent) << c.name;
    if (c.then == Then::Close) {
      EXPECT_EQ(rig.socket->write_shutdowns, 1) << c.name;
      EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready()) << c.name;
    } else {
      EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_ready()) << c.name;
    }
    // Every waiter that waited was woken.
    const bool waited = c.then != Then::Nothing || std::count(c.accepted.begin(), c.accepted.end(), 0u) > 0;
    EXPECT_EQ(rig.wakes, waited ? 1 : 0) << c.name;
  }
}

TEST(TcpStreamWriteTest, OneBatchAtATimeAndWaitersWoken) {
  Rig rig;
  rig.socket->hold_writes = true;
  std::vector<uint8_t> big(2000, 1);
  ASSERT_TRUE(rig.stream->poll_write(rig.waker(), big).is_ready());
  EXPECT_TRUE(rig.stream->poll_write(rig.waker(), big).is_pending());
  // A second writer while one waits is not registered.
  EXPECT_TRUE(rig.stream->poll_write([] { ADD_FAILURE() << "second writer woken"; }, big).is_pending());
  EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_pending());
  // Zero bytes complete at once, even while sending.
  auto zero = rig.stream->poll_write(rig.waker(), {});
  ASSERT_TRUE(zero.is_ready());
  EXPECT_EQ(zero.value(), 0u);
  rig.socket->release_write();
  EXPECT_EQ(rig.wakes, 2);
  EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_ready());
}

TEST(TcpStreamWriteTest, CloseSendsTheRecordingFirstAndASecondCloseIsReady) {
  {
    Rig rig;
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("0123456789")).is_ready());
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_pending());
    EXPECT_EQ(rig.socket->written, hex("00 10 d1 a8 a2 db 44 68 44 c5 c1 ea b3 3c 76 f5 f5 fb"));
    EXPECT_EQ(rig.socket->write_shutdowns, 0);
    rig.sched.run_due();
    EXPECT_EQ(rig.socket->write_shutdowns, 1);
    EXPECT_EQ(rig.wakes, 1);
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready());
    auto w = rig.stream->poll_write(rig.waker(), bytes_of("x"));
    ASSERT_TRUE(w.is_error());
    EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(w.error().message, "send queue closing");
    EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_error());
  }
  {
    Rig rig;
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready());
    EXPECT_EQ(rig.socket->write_shutdowns, 1);
    // Idle and closing: nothing would ever wake a second closer.
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready());
  }
}

TEST(TcpStreamWriteTest, AFailedOrStuckSendBreaksTheStream) {
  struct Case {
    std::string name;
    bool stuck;
    HalvoErrorCode code;
  };
  for (const auto& c : std::vector<Case>{{"write error", false, HalvoErrorCode::ConnectionReset},
                                         {"batch never taken", true, HalvoErrorCode::Timeout}}) {
    TcpStreamSettings settings;
    settings.break_timeout = 60s;
    Rig rig(settings);
    if (c.stuck)
      rig.socket->hold_writes = true;
    else
      rig.socket->write_error = HalvoError(HalvoErrorCode::ConnectionReset, "reset");
    std::vector<uint8_t> big(2000, 1);
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), big).is_ready());
    EXPECT_TRUE(rig.stream->poll_write(rig.waker(), big).is_pending());
    if (c.stuck) {
      rig.sched.advance(59s);
      EXPECT_TRUE(rig.ends->breaks.empty()) << c.name;
      rig.sched.advance(1s + 1us);
    } else {
      rig.sched.run_due();
    }
    ASSERT_EQ(rig.ends->breaks.size(), 1u) << c.name;
    EXPECT_EQ(rig.ends->breaks[0].code(), c.code) << c.name;
    EXPECT_EQ(rig.wakes, 1) << c.name;
    EXPECT_TRUE(rig.stream->poll_write(rig.waker(), big).is_error()) << c.name;
    std::vector<uint8_t> ten(10);
    auto r = rig.stream->poll_read(rig.waker(), ten);
    ASSERT_TRUE(r.is_error()) << c.name;
    EXPECT_EQ(r.error().message, "read closed") << c.name;
    // A late completion of the stuck write changes nothing.
    rig.socket->release_write();
    EXPECT_EQ(rig.ends->breaks.size(), 1u) << c.name;
  }
}

// A batch the socket takes whole at once is done before poll_write returns
// (the next write goes on, no timer is left watching it); one taken in part
// sends the rest on its way, behind the part taken, and waits as before.
TEST(TcpStreamWriteTest, ABatchTakenAtOnceIsDoneAtOnce) {
  const std::vector<uint8_t> first(2000, 0x11);
  const std::vector<uint8_t> second(3000, 0x22);
  const size_t batch = record_room(2000);  // one record
  struct Case {
    std::string name;
    size_t take_now;  // what the socket's buffer takes at once, in all
    bool first_at_once;
    bool second_at_once;
  };
  for (const auto& c : std::vector<Case>{{"room for both", 1 << 20, true, true},
                                         {"room for the first", batch, true, false},
                                         {"one byte short", batch - 1, false, false},
                                         {"the header only", 2, false, false},
                                         {"no room", 0, false, false}}) {
    Rig rig;
    rig.socket->hold_writes = true;
    rig.socket->take_now = c.take_now;
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), first).is_ready()) << c.name;
    EXPECT_EQ(rig.socket->writes, c.first_at_once ? 0 : 1) << c.name;
    EXPECT_EQ(rig.socket->written.size(), batch) << c.name;
    auto next = rig.stream->poll_write(rig.waker(), second);
    EXPECT_EQ(next.is_ready(), c.first_at_once) << c.name;
    if (!c.first_at_once) {
      rig.socket->release_write();
      EXPECT_EQ(rig.wakes, 1) << c.name;
      ASSERT_TRUE(rig.stream->poll_write(rig.waker(), second).is_ready()) << c.name;
    }
    EXPECT_EQ(rig.stream->poll_flush(rig.waker()).is_ready(), c.second_at_once) << c.name;
    // Only a batch on its way is watched for the break timeout.
    EXPECT_EQ(rig.sched.pending(), c.second_at_once ? 0u : 1u) << c.name;
    rig.socket->release_write();
    EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_ready()) << c.name;
    auto records = openssl_records(rig.socket->written);
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0], first) << c.name;
    EXPECT_EQ(records[1], second) << c.name;
    EXPECT_TRUE(rig.ends->breaks.empty()) << c.name;
  }
}

// Waiters that came while the recording gathered are woken when its batch
// is taken at once, and a close whose last record is taken at once is done.
TEST(TcpStreamWriteTest, ABatchTakenAtOnceWakesFlushersAndEndsTheClose) {
  {
    Rig rig;
    rig.socket->take_now = 1 << 20;
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("abc")).is_ready());
    EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_pending());
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), std::vector<uint8_t>(2000, 7)).is_ready());
    EXPECT_EQ(rig.wakes, 1);
    EXPECT_TRUE(rig.stream->poll_flush(rig.waker()).is_ready());
    EXPECT_EQ(openssl_records(rig.socket->written).size(), 1u);
  }
  {
    Rig rig;
    rig.socket->take_now = 1 << 20;
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("0123456789")).is_ready());
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready());
    EXPECT_EQ(rig.socket->written, hex("00 10 d1 a8 a2 db 44 68 44 c5 c1 ea b3 3c 76 f5 f5 fb"));
    EXPECT_EQ(rig.socket->write_shutdowns, 1);
    EXPECT_TRUE(rig.stream->poll_close(rig.waker()).is_ready());
    EXPECT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("x")).is_error());
  }
}

// The break timeout counts from the start of the batch that is stuck, not
// of an earlier one, and batches that go out leave no timers behind.
TEST(TcpStreamWriteTest, TheBreakTimeoutCountsFromTheStuckBatch) {
  TcpStreamSettings settings;
  settings.break_timeout = 60s;
  Rig rig(settings);
  rig.socket->hold_writes = true;
  std::vector<uint8_t> big(2000, 1);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rig.stream->poll_write(rig.waker(), big).is_ready());
    rig.socket->release_write();
  }
  EXPECT_EQ(rig.socket->writes, 100);
  EXPECT_LE(rig.sched.pending(), 1u);
  rig.sched.advance(30s);
  ASSERT_TRUE(rig.stream->poll_write(rig.waker(), big).is_ready());
  // 60 s after the first batch, 30 s into this one.
  rig.sched.advance(30s);
  EXPECT_TRUE(rig.ends->breaks.empty());
  rig.sched.advance(30s - 1us);
  EXPECT_TRUE(rig.ends->breaks.empty());
  rig.sched.advance(1us);
  ASSERT_EQ(rig.ends->breaks.size(), 1u);
  EXPECT_EQ(rig.ends->breaks[0].code(), HalvoErrorCode::Timeout);
  // Nothing on its way any more: no timer keeps looking.
  rig.sched.advance(10min);
  EXPECT_EQ(rig.sched.pending(), 0u);
}

TEST(TcpStreamReadTest, PendingReadWakesForEnoughBufferOrTimeout) {
  Rig rig;
  rig.record(std::string(40, 'a'));
  rig.sched.run_due();
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending());
  // A second read while one is pending is not registered.
  EXPECT_TRUE(rig.stream->poll_read([] { ADD_FAILURE() << "second reader woken"; }, buf).is_pending());
  rig.record(std::string(60, 'b'));
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 1);
  auto r = rig.stream->poll_read(rig.waker(), buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value(), 100u);

  rig.record(std::string(40, 'c'));
  rig.sched.run_due();
  EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending());
  rig.sched.advance(199ms);
  EXPECT_EQ(rig.wakes, 1);
  rig.sched.advance(1ms);
  EXPECT_EQ(rig.wakes, 2);
  r = rig.stream->poll_read(rig.waker(), buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value(), 40u);
}

TEST(TcpStreamReadTest, ReadOverHalfTheRingCompletesPastTheDrainMark) {
  TcpStreamSettings settings;
  settings.recv_buffer = 4096;
  settings.max_record = 1024;
  Rig rig(settings);
  std::vector<uint8_t> buf(4096);
  EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending());
  rig.record(std::string(1024, 'a'));
  rig.record(std::string(1024, 'a'));
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 0);  // exactly half is not more than half
  rig.record("a");
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 1);
  auto r = rig.stream->poll_read(rig.waker(), buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value(), 2049u);
}

// The remote closes with an empty record, or by ending the connection
// between records or inside the next record's length (one of its two
// bytes): only an end after a whole length is an error.
TEST(TcpStreamReadTest, RemoteCloseGivesTheBufferedBytesThenEndOfStream) {
  enum class Close { EmptyRecord, End, EndInLength };
  for (Close how : {Close::EmptyRecord, Close::End, Close::EndInLength}) for (bool ready : {false, true}) {
    Rig rig;
    rig.socket->ready_reads = ready;
    rig.record("0123456789");
    if (how == Close::EmptyRecord) {
      rig.record("");
    } else {
      if (how == Close::EndInLength) rig.socket->feed(hex("00"));
      rig.socket->end();
    }
    rig.sched.run_due();
    EXPECT_EQ(rig.stream->read_state(), TcpReadState::RemoteClosed);
    std::vector<uint8_t> buf(100);
    auto r = rig.stream->poll_read(rig.waker(), buf);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(r.value(), 10u);
    for (int i = 0; i < 2; ++i) {
      r = rig.stream->poll_read(rig.waker(), buf);
      ASSERT_TRUE(r.is_ready());
      EXPECT_EQ(r.value(), 0u);
    }
    EXPECT_EQ(rig.stream->read_state(), TcpReadState::Closed);
  }
}

TEST(TcpStreamReadTest, BadRecordsAndCloseReadFailWaitingReaders) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> act;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"length over the record room", [](Rig& r) { r.socket->feed(hex("80 20")); }, "32800"},
      {"eof inside a record", [](Rig& r) {
         r.socket->feed(hex("00 10 d1 a8"));
         r.socket->end();
       }, "eof in a record"},
      {"eof right after a length", [](Rig& r) {
         r.socket->feed(hex("00 10"));
         r.socket->end();
       }, "eof in a record"},
      {"close read", [](Rig& r) { r.stream->close_read(); }, "read closed"},
  };
  for (const auto& c : cases) for (bool ready : {false, true}) {
    Rig rig;
    rig.socket->ready_reads = ready;
    std::vector<uint8_t> buf(10);
    EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending());
    c.act(rig);
    rig.sched.run_due();
    EXPECT_EQ(rig.wakes, 1) << c.name;
    auto r = rig.stream->poll_read(rig.waker(), buf);
    ASSERT_TRUE(r.is_error()) << c.name;
    EXPECT_EQ(r.error().kind, IoErrorKind::BrokenPipe) << c.name;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.name << ": " << r.error().message;
    // The write side goes on.
    EXPECT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("x")).is_ready()) << c.name;
    EXPECT_TRUE(rig.ends->breaks.empty()) << c.name;
  }
}

TEST(TcpStreamReadTest, ReceiveLoopWaitsForRingSpace) {
  for (bool ready : {false, true}) {
  TcpStreamSettings settings;
  settings.recv_buffer = 2048;
  settings.max_record = 1024;
  Rig rig(settings);
  rig.socket->ready_reads = ready;
  rig.record(std::string(1024, 'a'));
  rig.record(std::string(600, 'b'));
  rig.record("c");
  rig.sched.run_due();
  // 1624 buffered, 424 free: less than one record fits, the socket is left alone.
  EXPECT_EQ(rig.stream->buffered(), 1624u);
  EXPECT_FALSE(rig.socket->read_waiting());
  std::vector<uint8_t> buf(500);
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_ready());
  rig.sched.run_due();
  EXPECT_EQ(rig.stream->buffered(), 1124u);  // 924 free: still waiting
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_ready());
  rig.sched.run_due();
  EXPECT_EQ(rig.stream->buffered(), 625u);  // resumed, the third record came in
  }
}

// Bytes already there are read without a trip through read_some, in order,
// a bounded number of reads in a row, and what is there while the ring is
// full stays in the socket.
TEST(TcpStreamReadTest, BytesThereAtOnceAreReadWithoutWaiting) {
  TcpStreamSettings settings;
  settings.recv_buffer = 64 * 1024;
  settings.max_record = 1024;
  Rig rig(settings);
  rig.socket->ready_reads = true;
  std::vector<uint8_t> wire;
  std::vector<uint8_t> sent;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> plain(900 + static_cast<size_t>(i));
    for (size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<uint8_t>((sent.size() + j) * 13);
    auto rec = *encode_record(test_key(), plain);
    wire.insert(wire.end(), rec.begin(), rec.end());
    sent.insert(sent.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(rig.socket->reads, 1);
  rig.socket->feed(wire);
  rig.sched.run_due();
  EXPECT_EQ(rig.stream->buffered(), sent.size());
  // Each read takes at most two records' room (2 x 1042 bytes): 40 records
  // need about 20 reads, and at most 8 of them in a row skip read_some.
  EXPECT_GE(rig.socket->reads, 3);
  EXPECT_LE(rig.socket->reads, 5);
  EXPECT_EQ(rig.socket->longest_ready_run, 8);
  std::vector<uint8_t> got(sent.size());
  auto r = rig.stream->poll_read(rig.waker(), got);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value(), sent.size());
  EXPECT_EQ(got, sent);

  // A ring of 2 records: what is there beyond them waits, and comes in
  // order as the ring drains.
  settings.recv_buffer = 2048;
  Rig full(settings);
  full.socket->ready_reads = true;
  for (int i = 0; i < 5; ++i) full.record(std::string(1024, static_cast<char>('a' + i)));
  full.sched.run_due();
  std::vector<uint8_t> one(1024);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(full.stream->buffered(), i < 4 ? 2048u : 1024u) << i;
    ASSERT_TRUE(full.stream->poll_read(full.waker(), one).is_ready()) << i;
    EXPECT_EQ(one, std::vector<uint8_t>(1024, static_cast<uint8_t>('a' + i))) << i;
    full.sched.run_due();
  }
  EXPECT_EQ(full.stream->buffered(), 0u);
}

// Over a socket that may be read from any thread, bytes nobody waits for
// stay in it: the loop asks nothing of the socket then, the next read takes
// them on its own thread (in order, a ring's worth at most, with no trip
// through the socket's thread as the ring drains), and only a read or a
// readable() that would wait has the socket watched, for bytes, the end or
// a bad record.
TEST(TcpStreamReadTest, BytesNobodyWaitsForStayInTheSocketForTheNextRead) {
  TcpStreamSettings settings;
  settings.max_record = 1024;
  settings.recv_buffer = 2048;
  Rig rig(settings, true);
  rig.socket->ready_reads = true;
  auto rec = [&](char c) { rig.record(std::string(1000, c)); };
  auto plain = [](char c) { return std::vector<uint8_t>(1000, static_cast<uint8_t>(c)); };
  EXPECT_EQ(rig.socket->reads, 0);
  for (char c : {'a', 'b', 'c', 'd'}) rec(c);
  rig.sched.run_due();
  EXPECT_EQ(rig.stream->buffered(), 0u);
  EXPECT_FALSE(rig.socket->read_waiting());
  // Each read pulls what the ring holds room for: two records of the four.
  std::vector<uint8_t> one(1000);
  for (char c : {'a', 'b', 'c', 'd'}) {
    auto r = rig.stream->poll_read(rig.waker(), one);
    ASSERT_TRUE(r.is_ready()) << c;
    EXPECT_EQ(one, plain(c)) << c;
    EXPECT_EQ(rig.stream->buffered(), c == 'd' ? 0u : 1000u) << c;
  }
  EXPECT_EQ(rig.socket->reads, 0);
  EXPECT_EQ(rig.socket->posts, 0);
  // Nothing there: the read waits and the socket is watched for it.
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), one).is_pending());
  EXPECT_TRUE(rig.socket->read_waiting());
  rec('e');
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 1);
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), one).is_ready());
  EXPECT_EQ(one, plain('e'));
  EXPECT_FALSE(rig.socket->read_waiting());
  // readable() likewise.
  ASSERT_TRUE(rig.stream->readable(rig.waker()).is_pending());
  EXPECT_TRUE(rig.socket->read_waiting());
  rec('f');
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 2);
  auto ready = rig.stream->readable(rig.waker());
  ASSERT_TRUE(ready.is_ready());
  EXPECT_EQ(ready.value(), 1000u);
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), one).is_ready());
  // The end while nobody waits is found by the next read.
  rig.socket->end();
  rig.sched.run_due();
  EXPECT_EQ(rig.stream->read_state(), TcpReadState::Open);
  ASSERT_TRUE(rig.stream->poll_read(rig.waker(), one).is_pending());
  rig.sched.run_due();
  EXPECT_EQ(rig.wakes, 3);
  EXPECT_EQ(rig.stream->read_state(), TcpReadState::RemoteClosed);
  auto end = rig.stream->poll_read(rig.waker(), one);
  ASSERT_TRUE(end.is_ready());
  EXPECT_EQ(end.value(), 0u);

  // A bad record that the read pulls fails it, as it fails a waiting one.
  for (bool ready_reads : {true, false}) {
    Rig bad(settings, true);
    bad.socket->ready_reads = ready_reads;
    bad.socket->feed({0xff, 0xff, 1, 2, 3});
    bad.sched.run_due();
    auto r = bad.stream->poll_read(bad.waker(), one);
    if (r.is_pending()) {
      bad.sched.run_due();
      EXPECT_EQ(bad.wakes, 1) << ready_reads;
      r = bad.stream->poll_read(bad.waker(), one);
    }
    ASSERT_TRUE(r.is_error()) << ready_reads;
    EXPECT_NE(r.error().message.find("TcpStream::recv_record/length error"), std::string::npos) << r.error().message;
  }
}

// Large records are kept as they came and decrypted by the read that takes
// them: reads of any size, across records large and small, give the bytes
// in order, the buffered count is the plaintext's, and a ring smaller than
// the records resumes the receive loop as it drains.
TEST(TcpStreamReadTest, LargeRecordsComeOutWholeInReadsOfAnySize) {
  const std::vector<size_t> records = {32768, 4081, 4079, 20000, 1, 32768, 4095, 100};
  std::vector<uint8_t> sent;
  std::vector<std::vector<uint8_t>> wire;
  for (size_t r : records) {
    std::vector<uint8_t> plain(r);
    for (size_t j = 0; j < r; ++j) plain[j] = static_cast<uint8_t>((sent.size() + j) * 11 + (j >> 8));
    wire.push_back(*encode_record(test_key(), plain));
    sent.insert(sent.end(), plain.begin(), plain.end());
  }
  struct Case {
    size_t read;
    size_t recv_buffer;
    bool ready;
  };
  for (const auto& c : std::vector<Case>{{1, 262144, false}, {4095, 262144, true}, {65536, 262144, false},
                                         {200000, 262144, true}, {1000, 65536, true}, {50000, 65536, false}}) {
    const std::string name = fmt::format("read {} ring {} ready {}", c.read, c.recv_buffer, c.ready);
    TcpStreamSettings settings;
    settings.recv_buffer = c.recv_buffer;
    Rig rig(settings);
    rig.socket->ready_reads = c.ready;
    for (const auto& w : wire) rig.socket->feed(w);
    rig.sched.run_due();
    if (c.recv_buffer >= sent.size()) {
      EXPECT_EQ(rig.stream->buffered(), sent.size()) << name;
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(c.read);
    for (int i = 0; i < 100000 && got.size() < sent.size(); ++i) {
      const size_t before = rig.stream->buffered();
      auto r = rig.stream->poll_read(rig.waker(), buf);
      if (r.is_pending()) {
        rig.sched.advance(200ms);
        continue;
      }
      ASSERT_TRUE(r.is_ready()) << name;
      EXPECT_EQ(rig.stream->buffered(), before - r.value()) << name;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.value()));
      rig.sched.run_due();
    }
    EXPECT_EQ(got, sent) << name;
  }
}

// A large record that does not decrypt fails the waiting reader with the
// error decrypting it gives, as a small one does; a close while large
// records wait drops them.
TEST(TcpStreamReadTest, ALargeRecordThatDoesNotDecryptFailsTheReader) {
  std::vector<uint8_t> plain(8000, 0x61);
  auto rec = *encode_record(test_key(), plain);
  rec[rec.size() - 1] ^= 0x5a;
  std::vector<uint8_t> cipher(rec.begin() + 2, rec.end());
  auto want = test_key().inplace_decrypt(cipher, cipher.size());
  ASSERT_FALSE(want.ok());
  {
    Rig rig;
    std::vector<uint8_t> buf(10);
    EXPECT_TRUE(rig.stream->poll_read(rig.waker(), buf).is_pending());
    rig.socket->feed(rec);
    rig.sched.run_due();
    EXPECT_EQ(rig.wakes, 1);
    auto r = rig.stream->poll_read(rig.waker(), buf);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(r.error().message, want.error().to_string());
  }
  {
    Rig rig;
    rig.socket->feed(*encode_record(test_key(), plain));
    rig.sched.run_due();
    EXPECT_EQ(rig.stream->buffered(), plain.size());
    rig.stream->close_read();
    EXPECT_EQ(rig.stream->buffered(), 0u);
    std::vector<uint8_t> buf(10);
    auto r = rig.stream->poll_read(rig.waker(), buf);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message, "read closed");
  }
}

TEST(TcpStreamTest, ShutdownBothClosesBothSidesAndTellsTheContainer) {
  Rig rig;
  ASSERT_TRUE(rig.stream->poll_write(rig.waker(), bytes_of("abc")).is_ready());
  EXPECT_TRUE(rig.stream->shutdown(Shutdown::Both, nullptr).is_ready());
  EXPECT_EQ(rig.ends->closed, 1);
  EXPECT_EQ(rig.socket->read_shutdowns, 1);
  rig.sched.run_due();
  EXPECT_EQ(rig.socket->write_shutdowns, 1);
  auto records = openssl_records(rig.socket->written);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], bytes_of("abc"));
  EXPECT_EQ(rig.stream->to_string(), fmt::format("TcpStream:{{local:{}, remote:{}}}", rig.socket->local(), rig.socket->remote()));
  EXPECT_EQ(rig.stream->clone_as_package_handler(), nullptr);
}

}  // namespace
}  // namespace tolm_yro::stream::tcp
