/*
 * Encodes and decodes the challenge and proof messages field by field. Each emit() is run twice by
 * the shared encoder, once to add up sizes and once to write, so it must make the same calls both
 * times. Each merge_from() applies fields to the value as they are read and keeps unrecognized
 * ones in unknown_fields, which emit() puts last. A challenge descriptor nests its samples,
 * parsing each as a message of its own.
 */
#include "tolm_rivo_client/protos/challenge.h"

#include "protos/read_util.h"

namespace tolm_rivo_client::protos {

using detail::expect_type;
using detail::keep_unknown;
using tolm_base::codec::protobuf::to_vec;

// ---- ChallengeSample: 1, 2, 3 ----

template <class Out>
void ChallengeSample::emit(Out& out) const {
  // Zero is left out and reads back as the default. A sample of all zeros has an empty body, yet
  // its parent still writes it, as 1A 00.
  if (chunk_index != 0) out.varint_field(1, chunk_index);
  if (offset_in_chunk != 0) out.varint_field(2, offset_in_chunk);
  if (sample_len != 0) out.varint_field(3, sample_len);
  out.unknown(unknown_fields);
}

// Fields not in the input keep their present value, and a repeated one overwrites the earlier. A
// failure does not undo fields already applied.
HalvoResult<void> ChallengeSample::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ChallengeSample";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "chunk_index"));
        chunk_index = detail::low32(f);
        return {};
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "offset_in_chunk"));
        offset_in_chunk = f.value;
        return {};
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "sample_len"));
        sample_len = detail::low32(f);
        return {};
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- ChallengeDesc: 1, 2, 3 per sample, 4 ----

template <class Out>
void ChallengeDesc::emit(Out& out) const {
  if (!contract.empty()) out.bytes_field(1, contract);
  if (!contract_state.empty()) out.bytes_field(2, contract_state);
  for (const auto& s : samples) out.message_field(3, s);
  // Written whenever present, even as 0 (bytes 20 00), so a zero reference stays distinct from
  // none.
  if (state_ref) out.varint_field(4, *state_ref);
  out.unknown(unknown_fields);
}

HalvoResult<void> ChallengeDesc::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ChallengeDesc";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "contract"));
        contract = to_vec(f.bytes);
        return {};
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "contract_state"));
        contract_state = to_vec(f.bytes);
        return {};
      case 3: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "samples"));
        // Parsed into a fresh value and appended only on success, so repeated fields build the
        // list in input order and a malformed sample is never added.
        HALVO_TRY(auto s, ChallengeSample::parse(f.bytes));
        samples.push_back(std::move(s));
        return {};
      }
      case 4:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "state_ref"));
        state_ref = detail::low32(f);
        return {};
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- ProofDesc: 1, 2 ----

template <class Out>
void ProofDesc::emit(Out& out) const {
  // An empty value is not written, so after decoding it cannot be told from an absent one.
  if (!challenge.empty()) out.bytes_field(1, challenge);
  if (!proof.empty()) out.bytes_field(2, proof);
  out.unknown(unknown_fields);
}

HalvoResult<void> ProofDesc::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ProofDesc";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "challenge"));
        challenge = to_vec(f.bytes);
        return {};
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "proof"));
        proof = to_vec(f.bytes);
        return {};
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// The emit bodies exist only in this file, while the header's inline encoder members call them
// from other files. A new message needs both instantiations, or those callers fail to link.
template void ChallengeSample::emit<Sizer>(Sizer&) const;
template void ChallengeSample::emit<Emitter>(Emitter&) const;
template void ChallengeDesc::emit<Sizer>(Sizer&) const;
template void ChallengeDesc::emit<Emitter>(Emitter&) const;
template void ProofDesc::emit<Sizer>(Sizer&) const;
template void ProofDesc::emit<Emitter>(Emitter&) const;

}  // namespace tolm_rivo_client::protos
