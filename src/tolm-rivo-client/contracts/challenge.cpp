/*
 * Turns a challenge desc into its protobuf message and back, and gives samples a debug text. The
 * codec macro at the end relies on the two transform overloads; the specialization stands before
 * it because C++ wants an explicit specialization declared before the first use that would
 * instantiate it. Reading is stricter on ids than on numbers: an id that cannot be read ends the
 * conversion with an error, while the sample fields and state_ref are fitted to the content.
 */
#include "tolm_rivo_client/contracts/challenge.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_rivo_client/contracts/debug_text.h"
#include "tolm_rivo_client/protos/challenge.h"

namespace tolm_rivo_client {

std::string RivoChallengeSample::debug_string() const {
  return debug::StructText("RivoChallengeSample")
      .field("chunk_index", chunk_index)
      .field("offset_in_chunk", offset_in_chunk)
      .field("sample_len", sample_len)
      .done();
}

std::string samples_text(const std::vector<RivoChallengeSample>& samples) { return debug::text(samples); }

}  // namespace tolm_rivo_client

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<tolm_rivo_client::RivoChallengeDesc> {
  using Content = tolm_rivo_client::RivoChallengeDesc;
  using Message = tolm_rivo_client::protos::ChallengeDesc;

  static HalvoResult<Message> transform(const Content& c) {
    Message m;
    m.contract = tolm_rivo_client::id_field(c.contract);
    m.contract_state = tolm_rivo_client::id_field(c.contract_state);
    m.samples.reserve(c.samples.size());
    for (const auto& s : c.samples) {
      tolm_rivo_client::protos::ChallengeSample ms;
      ms.chunk_index = s.chunk_index;
      ms.offset_in_chunk = s.offset_in_chunk;
      ms.sample_len = s.sample_len;
      m.samples.push_back(std::move(ms));
    }
    m.state_ref = c.state_ref;
    return m;
  }

  static HalvoResult<Content> transform(Message&& m) {
    Content c;
    HALVO_TRY(c.contract, tolm_rivo_client::object_id_from_field(m.contract));
    HALVO_TRY(c.contract_state, tolm_rivo_client::object_id_from_field(m.contract_state));
    c.samples.reserve(m.samples.size());
    for (const auto& s : m.samples) {
      // The casts keep the low 16 bits, so a chunk_index of 70000 in the message becomes 4464
      // (70000 - 65536).
      c.samples.push_back({static_cast<uint16_t>(s.chunk_index), s.offset_in_chunk, static_cast<uint16_t>(s.sample_len)});
    }
    using tolm_rivo_client::RivoStateRef;
    // Any value other than Current reads as Named, while the writing side above copies state_ref
    // unchanged.
    c.state_ref = static_cast<uint32_t>(m.state_ref == static_cast<uint32_t>(RivoStateRef::Current)
                                            ? RivoStateRef::Current
                                            : RivoStateRef::Named);
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_rivo_client {

HALVO_PROTOBUF_CONTENT_CODEC(RivoChallengeDesc)

}  // namespace tolm_rivo_client
