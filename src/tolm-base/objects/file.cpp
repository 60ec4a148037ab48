/*
 * Codes the file desc content as a fixed-size length and hash, and converts the file body to and
 * from its protobuf message. The body's chunk list is a plain list of ids, a reference to a file
 * by its id, or a bundle; the message's type field selects the form on decode. The bundle helpers
 * derive a total length and a hash from the chunk ids alone.
 */
#include "tolm_base/objects/file.h"

#include <fmt/core.h>

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::file::FileBodyContent> {
  using Message = FileBodyProto;

  static HalvoResult<FileBodyProto> transform(const objects::file::FileBodyContent& c) {
    using namespace objects::file;
    ChunkListProto list;
    if (const auto* in_list = std::get_if<ChunkInList>(&c.chunk_list.value)) {
      // The plain list leaves the type at the message's default, while the other two forms set
      // theirs.
      HALVO_TRY(list.chunk_list, raw_list(in_list->list));
    } else if (const auto* in_file = std::get_if<ChunkInFile>(&c.chunk_list.value)) {
      list.type = ChunkListProto::ChunkInFile;
      HALVO_TRY(list.file_id, raw_field(in_file->file_id));
    } else {
      // Only the bundle is left of the three alternatives, so std::get cannot miss here.
      const auto& bundle = std::get<ChunkInBundle>(c.chunk_list.value).bundle;
      list.type = ChunkListProto::ChunkInBundle;
      HALVO_TRY(list.chunk_list, raw_list(bundle.list));
      list.hash_method = ChunkListProto::Serial;
    }
    return FileBodyProto{std::move(list)};
  }

  static HalvoResult<objects::file::FileBodyContent> transform(FileBodyProto&& m) {
    using namespace objects::file;
    // A message without a chunk list is read as a default ChunkListProto, so its absence alone is
    // no error.
    const ChunkListProto list = m.chunk_list.value_or(ChunkListProto{});
    FileBodyContent c;
    switch (list.type) {
      case ChunkListProto::ChunkInList: {
        HALVO_TRY(auto ids, from_raw_list<ChunkId>(list.chunk_list));
        c.chunk_list.value = ChunkInList{std::move(ids)};
        break;
      }
      case ChunkListProto::ChunkInFile: {
        HALVO_TRY(auto id, from_raw_field<FileId>(list.file_id));
        c.chunk_list.value = ChunkInFile{id};
        break;
      }
      case ChunkListProto::ChunkInBundle: {
        HALVO_TRY(auto ids, from_raw_list<ChunkId>(list.chunk_list));
        c.chunk_list.value = ChunkInBundle{ChunkBundle{std::move(ids), ChunkBundleHashMethod::Serial}};
        break;
      }
    }
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::file {

namespace {

// Passes the result through untouched, so a step can be logged and still propagated by HALVO_TRY.
template <class R>
R logged(R r, std::string_view step) {
  if (!r.ok()) TOLM_ERROR(kFileTarget, "FileDescContent::{} error:{}", step, r.error().to_string());
  return r;
}

}  // namespace

HalvoResult<codec::raw::MutBytes> FileDescContent::raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const {
  // Covers both fields at once, so a short buffer fails before the length is written.
  if (buf.size() < kLen) {
    return HalvoError(HalvoErrorCode::OutOfLimit, "[raw_encode] not enough buffer for FileDescContent");
  }
  HALVO_TRY(auto rest, codec::raw::encode(len, buf, p));
  return logged(codec::raw::encode(hash, rest, p), "raw_encode/hash");
}

HalvoResult<codec::raw::Decoded<FileDescContent>> FileDescContent::raw_decode(codec::raw::ConstBytes buf) {
  // The hash is read from what the length leaves over: with 39 bytes the length succeeds and the
  // hash step fails on 31.
  HALVO_TRY(auto l, logged(codec::raw::decode<uint64_t>(buf), "raw_decode/len"));
  HALVO_TRY(auto h, logged(codec::raw::decode<HashValue>(l.second), "raw_decode/hash"));
  return codec::raw::Decoded<FileDescContent>{FileDescContent{l.first, h.first}, h.second};
}

// Adds up the lengths that the chunk ids themselves report, without reading chunk data; an empty
// bundle gives 0.
uint64_t ChunkBundle::len() const {
  uint64_t total = 0;
  for (const auto& id : list) total += id.len();
  return total;
}

// Hashes the ids joined in list order, not the chunks' contents, so the same chunks in another
// order give another hash.
HashValue ChunkBundle::calc_hash_value() const {
  std::vector<uint8_t> all;
  all.reserve(list.size() * ChunkId::kLen);
  for (const auto& id : list) all.insert(all.end(), id.as_array().begin(), id.as_array().end());
  return hash_data(all);
}

// The pointer refers into this object, so it must not outlive it or a change of value. It is null
// for ChunkInFile, which holds just a file id; callers have to check.
const std::vector<ChunkId>* ChunkList::inner_chunk_list() const {
  if (const auto* l = std::get_if<ChunkInList>(&value)) return &l->list;
  if (const auto* b = std::get_if<ChunkInBundle>(&value)) return &b->bundle.list;
  return nullptr;
}

HALVO_PROTOBUF_CONTENT_CODEC(FileBodyContent)

}  // namespace tolm_base::objects::file
