// Proofs of challenges over readers that hold the chunks in memory, checked
// against SHA-256 of the sampled bytes computed apart, and the proof object's
// layout written out by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "test_util.h"
#include "tolm_rivo_client/proof/proof_object.h"

namespace tolm_rivo_client {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::rep;

using test::id_of;
using test::chunk_of;
// Fills from the last byte backwards, so the most significant byte comes first: be64(5) is seven
// zero bytes and then 05.
Bytes be64(uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

// Chunks in memory. Reads hand out at most three bytes at a time, so callers
// must loop; a chunk listed in `fail` refuses, one in `cut` ends early.
struct MemoryChunks {
  std::map<ChunkId, Bytes> data;
  std::optional<ChunkId> fail;
  // The stream of this chunk loses its last byte, which the proof code sees as an early end and
  // not as an error.
  std::optional<ChunkId> cut;
  // Every range requested, in order, including those of a refused chunk; tests use it to see what
  // was read and whether anything was.
  std::vector<std::pair<ChunkId, ByteRange>> asked;

  HalvoResult<Bytes> bytes_of(const ChunkId& id, const std::vector<ByteRange>& ranges) {
    for (const auto& r : ranges) asked.emplace_back(id, r);
    if (fail && *fail == id) return HalvoError(HalvoErrorCode::NotFound, "chunk not stored");
    const Bytes& all = data.at(id);
    Bytes out;
    for (const auto& r : ranges) {
      // A range beyond the data is refused outright, so a short stream comes only from `cut`.
      if (r.end > all.size()) return HalvoError(HalvoErrorCode::OutOfLimit, "range past the chunk");
      out.insert(out.end(), all.begin() + static_cast<long>(r.start), all.begin() + static_cast<long>(r.end));
    }
    if (cut && *cut == id && !out.empty()) out.pop_back();
    return out;
  }
};

// Hands out at most three bytes a read.
class PieceReader : public ChunkByteReader {
 public:
  explicit PieceReader(Bytes b) : bytes_(std::move(b)) {}
  Task<size_t> read(raw::MutBytes buf) override {
    // Gives 0 once all bytes are handed out, which is the end-of-stream signal the proof loop
    // relies on. A 10-byte sample arrives as 3, 3, 3 and 1.
    const size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{3}});
    std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// Serves ranges from a MemoryChunks it only refers to: the proof task owns and destroys the
// reader, while the test still needs the record of requests afterwards.
class MemoryReader : public AsyncChunkReader {
 public:
  explicit MemoryReader(MemoryChunks& c) : chunks_(c) {}
  Task<std::unique_ptr<ChunkByteReader>> read_ranges(ChunkId id, std::vector<ByteRange> ranges) override {
    HALVO_CO_TRY(Bytes b, chunks_.bytes_of(id, ranges));
    co_return std::unique_ptr<ChunkByteReader>(new PieceReader(std::move(b)));
  }

 private:
  MemoryChunks& chunks_;
};

// Runs the coroutine to its end on a private io_context. The task holds references to the
// arguments, which is fine here because it finishes before this function returns.
HalvoResult<RivoProofObject> prove(const RivoChallengeObject& c, const std::vector<ChunkId>& chunks,
                                   MemoryChunks& data, const RivoService& service) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc, RivoProofObject::from_challenge(c, chunks, std::make_unique<MemoryReader>(data), service),
      boost::asio::use_future);
  // Returns when no work is left, so the future is already filled and get() does not block; an
  // exception thrown inside the task would come out of get().
  ioc.run();
  return fut.get();
}

// The ids and both times are fixed, so the challenge's descriptor depends on the samples alone and
// expected values can be computed from it repeatedly.
RivoChallengeObject challenge_with(std::vector<RivoChallengeSample> samples) {
  RivoChallengeObject c;
  c.desc.desc_content.contract = id_of(0x11);
  c.desc.desc_content.contract_state = id_of(0x22);
  c.desc.desc_content.samples = std::move(samples);
  c.desc.create_time = 5;
  c.desc.expired_time = 6;
  return c;
}

// Gives each test three chunks of 40 bytes, listed in chunks_ in the order 1, 2, 3. A sample's
// chunk_index is therefore one less than the number passed to slice(): index 2 is slice(3, ...).
class RivoProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t k = 1; k <= 3; ++k) {
      Bytes b(40);
      // Chunk 1 holds 100 to 139, chunk 2 holds 200 to 239, and chunk 3, wrapping at 256, holds 44
      // to 83. No value occurs twice, so a wrong chunk, offset or order changes the hash.
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(k * 100 + i);
      data_.data[chunk_of(k)] = b;
    }
  }
  // The range must lie within the chunk's 40 bytes; it is not checked here.
  Bytes slice(uint8_t chunk, size_t from, size_t len) {
    const Bytes& b = data_.data.at(chunk_of(chunk));
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
  }
  Bytes id_bytes(const RivoChallengeObject& c) { return c.id()->to_vec(); }

  MemoryChunks data_;
  const std::vector<ChunkId> chunks_{chunk_of(1), chunk_of(2), chunk_of(3)};
  const RivoService service_{id_of(0x77)};
};

// Each case lists the samples and the bytes they should add after the id. With no samples, or one
// of length 0, the hash covers the id alone; a repeated sample is hashed again, not merged.
TEST_F(RivoProofTest, HashIsTheChallengeIdThenTheSamplesInOrder) {
  const struct {
    const char* name;
    std::vector<RivoChallengeSample> samples;
    std::vector<Bytes> sampled;
  } cases[] = {
      {"no_samples", {}, {}},
      {"empty_sample", {{1, 7, 0}}, {}},
      {"one", {{0, 3, 10}}, {slice(1, 3, 10)}},
      {"order_kept_and_repeats_hashed_twice", {{2, 0, 40}, {0, 39, 1}, {2, 0, 40}},
       {slice(3, 0, 40), slice(1, 39, 1), slice(3, 0, 40)}},
  };
  for (const auto& c : cases) {
    const auto challenge = challenge_with(c.samples);
    // The expected input is joined into one buffer and hashed in a single call, while the proof is
    // fed piece by piece.
    std::vector<Bytes> parts{id_bytes(challenge)};
    parts.insert(parts.end(), c.sampled.begin(), c.sampled.end());
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    const HashValue want = tolm_base::hash_data(all);

    auto p = prove(challenge, chunks_, data_, service_);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().to_string();
    EXPECT_EQ(p->desc.desc_content.proof, want) << c.name;
    EXPECT_EQ(p->desc.desc_content.challenge, *challenge.id()) << c.name;
    EXPECT_EQ(p->desc.desc_content, (RivoProofDesc{*challenge.id(), want})) << c.name;
  }
  // One range per sample, asked of the sample's chunk.
  EXPECT_EQ(data_.asked.back(), std::make_pair(chunk_of(3), ByteRange{0, 40}));
}

// A sample whose stream ends early (its range runs past the chunk's data) is
// hashed with zeros for the bytes not delivered, also when the buffer held
// an earlier, longer sample.
TEST_F(RivoProofTest, ASampleTheReaderEndsInsideIsZeroFilled) {
  // The second sample asks for 8 bytes and gets 7, in reads of 3, 3 and 1 followed by a 0. The
  // shared buffer still holds the first sample, so without the zero fill its byte 7, value 107,
  // would be hashed.
  data_.cut = chunk_of(2);
  const auto challenge = challenge_with({{0, 0, 10}, {1, 0, 8}});
  Bytes all = id_bytes(challenge);
  for (const auto& p : {slice(1, 0, 10), slice(2, 0, 7), Bytes{0}}) all.insert(all.end(), p.begin(), p.end());
  auto p = prove(challenge, chunks_, data_, service_);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->desc.desc_content.proof, tolm_base::hash_data(all));
  // The same value computed apart from the proof's steps: SHA-256 over the
  // challenge id, the first sample and the cut second one padded by hand.
  tolm_base::crypto::hash::Sha256 apart;
  apart.update(id_bytes(challenge));
  apart.update(slice(1, 0, 10));
  Bytes second = slice(2, 0, 7);
  // Grows the 7 delivered bytes to the requested 8 with one zero.
  second.resize(8, 0);
  apart.update(second);
  EXPECT_EQ(p->desc.desc_content.proof, apart.finish());
}

// Covers both places a proof can fail: the check of the samples, which must come before any read,
// and the reader itself. In the last case the first sample is read successfully and the second is
// refused, so a partly fed hash must not become a proof.
TEST_F(RivoProofTest, FailuresBuildNoProof) {
  const struct {
    const char* name;
    std::vector<RivoChallengeSample> samples;
    std::optional<ChunkId> fail;
    std::optional<ChunkId> cut;
    HalvoErrorCode code;
    const char* text;
  } cases[] = {
      {"chunk_index_past_the_list", {{0, 0, 1}, {3, 0, 1}}, std::nullopt, std::nullopt, HalvoErrorCode::OutOfLimit,
       "samples[1] error: chunk_index 3 is not below the 3 chunks"},
      {"range_past_2_64", {{0, UINT64_MAX - 4, 5}}, std::nullopt, std::nullopt, HalvoErrorCode::OutOfLimit,
       "passes the largest offset"},
      {"reader_refuses", {{0, 0, 1}, {1, 0, 1}}, chunk_of(2), std::nullopt, HalvoErrorCode::NotFound,
       "chunk not stored"},
  };
  for (const auto& c : cases) {
    data_.fail = c.fail;
    data_.cut = c.cut;
    // Cleared per case, or requests from an earlier case would hide whether this one read
    // anything.
    data_.asked.clear();
    const auto challenge = challenge_with(c.samples);
    auto r = prove(challenge, chunks_, data_, service_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << c.name << ": " << r.error().msg();
    // Samples are checked before anything is read.
    if (c.code == HalvoErrorCode::OutOfLimit) {
      EXPECT_TRUE(data_.asked.empty()) << c.name;
    }
  }
}

// Pins the encoding byte by byte, because a change in field order or flags would change object
// ids. The two times come from the built object, since they differ from run to run.
TEST_F(RivoProofTest, ProofObjectLayout) {
  const auto challenge = challenge_with({{0, 0, 4}});
  auto p = prove(challenge, chunks_, data_, service_);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE(p->body.has_value() && p->desc.create_time.has_value());
  EXPECT_LE(*p->desc.create_time, p->body->update_time);
  const Bytes cid = challenge.id()->to_vec();
  const Bytes proof(p->desc.desc_content.proof.as_array().begin(), p->desc.desc_content.proof.as_array().end());
  // In order: type and flags, the service's dec id, one reference to the challenge, the creation
  // time, the descriptor content, then the body with its update time. The content length 0x44 is
  // 68, two fields of 2 + 32 bytes each.
  const Bytes want = cat({hex("80 0C 02 62"), service_.dec_id().to_vec(), hex("01"), cid, hex("00"),
                          be64(*p->desc.create_time), hex("00 01 00 44 0A 20"), cid, hex("12 20"), proof, hex("00"),
                          be64(p->body->update_time), hex("00 00 00")});
  ASSERT_EQ(want.size(), 162U);
  EXPECT_EQ(*p->to_vec(), want);
  auto back = RivoProofObject::raw_decode(want);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // The second part of the result is the input left over; the decoder must have used all 162
  // bytes.
  EXPECT_TRUE(back->second.empty());
  EXPECT_EQ(back->first, *p);
  EXPECT_FALSE(p->desc.owner.has_value() || p->desc.expired_time || p->desc.prev || p->nonce);

  // Two proofs at different times: the same hash and challenge, other ids.
  auto later = *p;
  // The creation time is part of what the id covers, but not of the descriptor content.
  later.desc.create_time = *p->desc.create_time + 1;
  EXPECT_EQ(later.desc.desc_content, p->desc.desc_content);
  EXPECT_NE(*later.id(), *p->id());
}

TEST(RivoProofObject, CodecEdges) {
  RivoProofDesc content{id_of(0x11), HashValue()};
  auto fresh = RivoProofObject(
      tolm_base::NamedObjectBuilder<RivoProofType>::create(content, EmptyBodyContent{}).build());
  const Bytes bytes = *fresh.to_vec();
  // 4 bytes of type and flags, 8 of creation time, 72 of descriptor content with its 4-byte
  // prefix, and 12 of body.
  EXPECT_EQ(bytes.size(), 96U);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), hex("80 0C 02 02"));

  auto owned = fresh;
  owned.desc.owner = id_of(0x55);
  const Bytes owned_bytes = *owned.to_vec();
  EXPECT_EQ(Bytes(owned_bytes.begin(), owned_bytes.begin() + 4), hex("80 0C 0A 02"));
  // The owner follows the 4 header bytes and the 8-byte creation time, so it fills bytes 12 to 43.
  EXPECT_EQ(Bytes(owned_bytes.begin() + 12, owned_bytes.begin() + 44), Bytes(32, 0x55));
  EXPECT_EQ(RivoProofObject::raw_decode(owned_bytes)->first, owned);

  // The canonical descriptor content, shared by the failure inputs and the expected re-encoding at
  // the end.
  const std::string desc = "00 01 00 44 0A 20" + rep("11", 32) + "12 20" + rep("33", 32);
  const struct {
    const char* name;
    std::string in;
    HalvoErrorCode code;
    const char* text;
  } failures[] = {
      {"challenge_bytes", "80 0B 00 00" + desc, HalvoErrorCode::Unmatch, "required=32780, got=32779"},
      {"area", "80 0C 10 00" + desc, HalvoErrorCode::InvalidData, "area field not support for object type=32780"},
      {"author", "80 0C 20 00" + desc, HalvoErrorCode::InvalidData, "author field not support for object type=32780"},
      {"key", "80 0C 40 00" + desc, HalvoErrorCode::InvalidData, "public key field not support for object type=32780"},
      {"no_challenge_field", "80 0C 00 00 00 01 00 22 12 20" + rep("33", 32), HalvoErrorCode::InvalidFormat,
       "convert protobuf message to type error! "},
  };
  // The first input changes the object type, the next three set a flag this type refuses, and the
  // last has a well-formed message of 0x22 = 34 bytes holding only the proof field.
  for (const auto& f : failures) {
    auto d = RivoProofObject::raw_decode(hex(f.in));
    ASSERT_FALSE(d.ok()) << f.name;
    EXPECT_EQ(d.error().code(), f.code) << f.name;
    EXPECT_NE(d.error().msg().find(f.text), std::string::npos) << f.name << ": " << d.error().msg();
  }
  // Format 0, version 3, a longer challenge field, body content of 3 bytes:
  // all read; the canonical form comes back.
  auto loose = RivoProofObject::raw_decode(hex("80 0C 00 02 03 00 00 45 0A 21" + rep("11", 32) + "AA 12 20" +
                                               rep("33", 32) + "00 00 00 00 00 00 00 00 07 00 00 03 01 02 03"));
  ASSERT_TRUE(loose.ok()) << loose.error().to_string();
  EXPECT_EQ(loose->first.desc.desc_content.challenge, id_of(0x11));
  // The extra AA and the three body bytes are gone, and the content length is back from 0x45 to
  // 0x44.
  EXPECT_EQ(*loose->first.to_vec(), hex("80 0C 00 02" + desc + "00 00 00 00 00 00 00 00 07 00 00 00"));
}

}  // namespace
}  // namespace tolm_rivo_client
