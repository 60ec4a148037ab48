/*
 * Converts a proof's descriptor content to and from its protobuf message and builds the content
 * codec on that conversion, which must be specialized before the codec macro uses it.
 */
#include "tolm_rivo_client/proof/proof.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"
#include "tolm_rivo_client/protos/challenge.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<tolm_rivo_client::RivoProofDesc> {
  using Content = tolm_rivo_client::RivoProofDesc;
  using Message = tolm_rivo_client::protos::ProofDesc;

  static HalvoResult<Message> transform(const Content& c) {
    Message m;
    m.challenge = tolm_rivo_client::id_field(c.challenge);
    m.proof = tolm_rivo_client::hash_field(c.proof);
    return m;
  }

  // Both fields: the first 32 bytes, further bytes ignored; shorter fails.
  static HalvoResult<Content> transform(Message&& m) {
    Content c;
    // An absent field arrives as an empty vector, so a message without the challenge fails here
    // instead of giving a zero id.
    HALVO_TRY(c.challenge, tolm_rivo_client::object_id_from_field(m.challenge));
    HALVO_TRY(c.proof, from_raw_field<HashValue>(m.proof));
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_rivo_client {

HALVO_PROTOBUF_CONTENT_CODEC(RivoProofDesc)

}  // namespace tolm_rivo_client
