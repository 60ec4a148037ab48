/*
 * Converts a list of File descs to and from a protobuf message with two levels, an entry per NFT
 * and the desc bytes inside it. Encoding first turns the descs into byte vectors, then hands them
 * to one writer that serves both measuring and writing. Decoding goes in three passes: collect the
 * entries, take the desc bytes out of them, then decode those as File descs. List order is kept
 * throughout, and the first error ends the call.
 */
#include "tolm_core/nft/nft_list.h"

#include "codec/core_message.h"
#include "tolm_base/objects/object.h"

namespace tolm_core::nft {

namespace pb = tolm_base::codec::protobuf;
using codec::Field;
using codec::Writer;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::NamedObjectContext;

namespace {

using Encoded = std::vector<std::vector<uint8_t>>;

// Runs ahead of the writing because the writer callback returns nothing and could not report a
// desc that fails to encode.
HalvoResult<Encoded> encode_descs(const std::vector<FileDesc>& list) {
  Encoded out;
  out.reserve(list.size());
  for (const auto& d : list) {
    HALVO_TRY(auto bytes, raw::to_vec(d));
    out.push_back(std::move(bytes));
  }
  return out;
}

// Borrows descs, which must outlive the writer. A 48-byte desc becomes 0a 30 plus the desc (50
// bytes), then 0a 32 plus that, so 52 bytes for the entry.
auto list_writer(const Encoded& descs) {
  return [&descs](Writer& w) {
    for (const auto& d : descs) {
      w.message_field(1, [&d](Writer& inner) { inner.bytes_field(1, d); });
    }
  };
}

// Keeps the inner text but not the inner code: the caller sees Failed whatever the cause was.
HalvoError parse_failed(std::string_view where, const HalvoError& inner) {
  std::string msg = fmt::format("{}: {}", where, inner.msg());
  TOLM_ERROR(kNftListTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::Failed, std::move(msg));
}

// The File desc in one entry; its context must name a File.
HalvoResult<FileDesc> decode_file_desc(raw::ConstBytes bytes) {
  // A context that does not decode is passed over here; FileDesc::raw_decode below reads the same
  // bytes and its error is the one returned.
  auto ctx = NamedObjectContext::raw_decode(bytes);
  if (ctx && ctx->first.obj_type() != tolm_base::FileDescContent::obj_type()) {
    std::string msg = fmt::format("obj_type_code not match! required={}, got={}",
                                  tolm_base::FileDescContent::obj_type(), ctx->first.obj_type());
    TOLM_ERROR(kNftListTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
  }
  HALVO_TRY(auto d, FileDesc::raw_decode(bytes));
  return std::move(d.first);
}

}  // namespace

HalvoResult<size_t> NftListDescContent::raw_measure(raw::Purpose) const {
  HALVO_TRY(auto descs, encode_descs(nft_list));
  return codec::message_size(list_writer(descs));
}

HalvoResult<raw::MutBytes> NftListDescContent::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  HALVO_TRY(auto descs, encode_descs(nft_list));
  return codec::encode_message(buf, list_writer(descs), kNftListTarget);
}

HalvoResult<raw::Decoded<NftListDescContent>> NftListDescContent::raw_decode(raw::ConstBytes buf) {
  // The whole message parses before any desc is decoded, so a malformed
  // message is told apart from a bad desc.
  std::vector<raw::ConstBytes> entries;
  auto listed = codec::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    // The entries are views into buf, not copies, so buf must stay valid until the descs are
    // decoded.
    if (f.number == 1 && pb::is_len(f)) entries.push_back(f.bytes);
    return {};
  });
  if (!listed) return parse_failed("NftListDescContent.nft_list", listed.error());

  std::vector<raw::ConstBytes> descs;
  descs.reserve(entries.size());
  for (const auto& entry : entries) {
    // Stays empty when the entry has no desc field. The entry is still kept, so it fails in the
    // last pass instead of silently shortening the list.
    raw::ConstBytes desc;
    auto parsed = codec::for_each_field(entry, [&](const Field& f) -> HalvoResult<void> {
      if (f.number == 1 && pb::is_len(f)) desc = f.bytes;
      return {};
    });
    if (!parsed) return parse_failed("NftFileDesc.desc", parsed.error());
    descs.push_back(desc);
  }

  NftListDescContent out;
  out.nft_list.reserve(descs.size());
  for (const auto& bytes : descs) {
    HALVO_TRY(FileDesc d, decode_file_desc(bytes));
    out.nft_list.push_back(std::move(d));
  }
  return raw::Decoded<NftListDescContent>{std::move(out), buf.subspan(buf.size())};
}

}  // namespace tolm_core::nft
