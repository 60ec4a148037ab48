/*
 * Builds an owner's contract from a stack folder and turns its summary into text and back. The
 * build loads the device and its key, cuts the data into chunks, then writes a signed contract,
 * state and challenge, in that order because each later object names the ids of the earlier ones.
 * From the encoded contract records and the chunk roots it derives the merkle root, and it writes
 * the padded stream to a tree file. The summary text carries the ids and sizes that a later run
 * needs to find these objects again.
 */
#include "local_zel_revev/owner/rivo_owner.h"

#include <charconv>
#include <fstream>

#include <fmt/core.h>

#include "tolm_base/base/time.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base/log/log.h"
#include "zel_rivo_revev/zel/challenge_answer.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_mini/stack/owner_folder.h"
#include "tolm_mini/yro/local_device_manager.h"
#include "zel_revev/revev_chunk_cache/revev_chunk_cache.h"
#include "zel_rivo_revev/contract_store/contract_store.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

namespace local_zel_revev::owner {

namespace fs = std::filesystem;
namespace owner_folder = tolm_mini::stack::owner_folder;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using zel_rivo_revev::contract_store::RivoChallengeObject;
using zel_rivo_revev::contract_store::RivoContract;
using zel_rivo_revev::contract_store::RivoContractStateObject;

namespace {

// Contract times are counted in microseconds, so durations given in seconds are multiplied by
// this.
constexpr uint64_t kMicrosPerSecond = 1'000'000;

// The owner device's signature over the object's id, in its desc list.
template <class O>
HalvoResult<void> sign(O& obj, const tolm_base::crypto::private_key::PrivateKey& key) {
  HALVO_TRY(ObjectId id, obj.id());
  // The key signs the bytes of the id, not the encoded object.
  HALVO_TRY(auto s, key.sign(id.as_slice(), tolm_base::crypto::signature::SignatureSource::ref_index(0)));
  // The list is assigned, not appended to, so signing the same object again leaves a single
  // signature.
  obj.signs.desc_signs_mut() = tolm_base::crypto::signature::ObjectSigns::List{std::move(s)};
  return tolm_base::halvo_ok();
}

// Writes the object under its own id and returns that id for the next object to refer to. Sign
// before calling, or the stored file lacks the signature.
template <class O>
HalvoResult<ObjectId> keep(const fs::path& folder, const O& obj) {
  HALVO_TRY(ObjectId id, obj.id());
  HALVO_TRY(auto raw, obj.to_vec());
  HALVO_CHECK(owner_folder::write_object(owner_folder::objects_dir(folder), id, raw));
  return id;
}

HalvoResult<std::vector<uint8_t>> read_file(const fs::path& p) {
  std::vector<uint8_t> raw;
  HALVO_CHECK(tolm_base::objects::object_file::read_file_into(p.string(), raw));
  return raw;
}

}  // namespace

// Returns at the first failure without removing what was already written, so a failed build can
// leave objects in the folder.
HalvoResult<OwnerContract> build_contract(const OwnerBuildParams& params) {
  if (!zel_rivo_revev::zel::answerable_chunk_size(params.chunk_size)) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("build_contract/chunk_size error: {} is no power of two from 64 KiB to 64 MiB",
                                  params.chunk_size));
  }
  OwnerContract out;
  out.chunk_size = params.chunk_size;

  // The owner's device and its key: the folder is laid out as an object
  // stack's root, whose device (etc/desc/device.desc and .sec) and its
  // owner (owner.desc) are the owner's. Both are objects of the folder too,
  // so the miner can fetch them.
  std::optional<tolm_base::crypto::private_key::PrivateKey> key;
  std::vector<uint8_t> device_raw;
  std::vector<uint8_t> owner_raw;
  const fs::path desc_dir = params.folder / "etc" / "desc";
  // Tested ahead of the load so that a wrong folder gives a NotFound that says what is expected
  // there.
  if (std::error_code ec; !fs::exists(desc_dir / "device.desc", ec)) {
    return HalvoError(HalvoErrorCode::NotFound, "build_contract/device error: " + (desc_dir / "device.desc").string() +
                                                    " is missing (the folder is an object stack's root)");
  }
  HALVO_TRY(auto loaded, tolm_mini::yro::LocalDeviceManager::load(desc_dir, "device"));
  // Loading succeeds without a secret key, but the three objects below cannot be signed without
  // one.
  if (!loaded.second) {
    return HalvoError(HalvoErrorCode::NotFound,
                      "build_contract/device error: " + (desc_dir / "device.sec").string() + " is missing");
  }
  HALVO_TRY(out.device, loaded.first.desc.calculate_id());
  if (!loaded.first.desc.owner) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      "build_contract/device error: " + (desc_dir / "device.desc").string() + " names no owner");
  }
  out.owner = *loaded.first.desc.owner;
  key.emplace(std::move(*loaded.second));
  // The files' own bytes are stored, not a new encoding of the loaded device.
  HALVO_TRY(device_raw, read_file(desc_dir / "device.desc"));
  HALVO_TRY(owner_raw, read_file(desc_dir / "owner.desc"));
  HALVO_CHECK(owner_folder::write_object(owner_folder::objects_dir(params.folder), out.device, device_raw));
  HALVO_CHECK(owner_folder::write_object(owner_folder::objects_dir(params.folder), out.owner, owner_raw));

  // The data, cut into chunks, and each chunk's merkle root.
  HALVO_TRY(auto pieces, owner_folder::split_data(params.folder, params.chunk_size));
  // An empty data set is refused here, which also guarantees that the challenge sample below has
  // at least one byte.
  if (pieces.empty()) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      "build_contract/data error: " + owner_folder::data_dir(params.folder).string() +
                          " holds no bytes");
  }
  std::vector<tolm_base::HashValue> roots;
  for (const auto& p : pieces) {
    HALVO_TRY(auto bytes, owner_folder::read_piece(p));
    HALVO_TRY(auto digest, zel_revev::revev_chunk_cache::digest_chunk(bytes, params.chunk_size));
    // The tree is optional and itself holds a result, so both its presence and its success are
    // checked before the root is taken.
    if (!digest.tree || !digest.tree->ok()) {
      return HalvoError(HalvoErrorCode::Failed, "build_contract/merkle error: no tree for chunk " + p.id.to_string());
    }
    // roots and out.chunks are filled in the same pass and stay aligned by index. The merkle root
    // depends on this order, which must match the order of the pieces in the tree file.
    roots.push_back((*digest.tree)->root);
    out.chunks.push_back(p.id);
    out.data_size += p.len;
  }

  // Taken once, so the contract's start and the challenge's expiry are measured from the same
  // instant.
  const uint64_t now = tolm_base::halvo_time_now();
  RivoContract contract;
  contract.desc.desc_content.witness =
      zel_rivo_revev::zel::ZELContractData{params.order_id, params.miner_account, std::nullopt, params.chunk_size};
  contract.desc.desc_content.start_at = now;
  // One year: 365 * 86400 = 31536000 seconds, times 1000000 gives 31536000000000 microseconds.
  contract.desc.desc_content.end_at = now + 365 * 86400 * kMicrosPerSecond;
  contract.desc.owner = out.owner;
  HALVO_CHECK(sign(contract, *key));
  HALVO_TRY(out.contract, keep(params.folder, contract));

  RivoContractStateObject state;
  state.desc.desc_content.contract = out.contract;
  tolm_rivo_client::RivoDataSourceChangedState changed;
  changed.chunks = out.chunks;
  HALVO_TRY(auto list_bytes, tolm_base::codec::raw::to_vec(out.chunks));
  // This hash covers the encoded list of chunk ids, not the data, so it changes when a chunk is
  // added, dropped or moved.
  changed.stored_hash = tolm_base::hash_data(list_bytes);
  state.desc.desc_content.state.value = std::move(changed);
  HALVO_CHECK(sign(state, *key));
  HALVO_TRY(out.state, keep(params.folder, state));

  RivoChallengeObject challenge;
  challenge.desc.desc_content.contract = out.contract;
  challenge.desc.desc_content.contract_state = out.state;
  // At most 16 bytes, or all of the data when there is less: 5 bytes of data give 5. The bound
  // also makes the narrowing cast lossless.
  const uint16_t sample_len = static_cast<uint16_t>(std::min<uint64_t>(16, out.data_size));
  challenge.desc.desc_content.samples = {tolm_rivo_client::RivoChallengeSample{0, 0, sample_len}};
  // With expire_after_seconds at 600 the challenge expires 600000000 microseconds after now.
  challenge.desc.expired_time = now + params.expire_after_seconds * kMicrosPerSecond;
  HALVO_CHECK(sign(challenge, *key));
  HALVO_TRY(out.challenge, keep(params.folder, challenge));

  // What the owner commits on the chain: the root over the contract's
  // records and its chunks, as the miner computes it after the sync.
  zel_rivo_revev::contract_store::ContractStoreValue value{contract, {state}};
  // The buffer is sized by measuring first, because raw_encode writes into a span that cannot
  // grow.
  HALVO_TRY(size_t meta_len, value.raw_measure());
  std::vector<uint8_t> meta(meta_len);
  HALVO_CHECK(value.raw_encode(meta));
  HALVO_TRY(auto root, zel_rivo_revev::merkle::contract_merkle_root(meta, roots, params.chunk_size));
  out.merkle_root = root.root;
  out.data_block_count = root.data_block_count;
  out.meta_pieces = root.meta_roots.size();

  // The tree file holds the encoded records followed by the chunks, each part filled up to a whole
  // number of chunks. An existing file is overwritten.
  std::ofstream tree(tree_path(params.folder), std::ios::binary | std::ios::trunc);
  auto put = [&tree, size = params.chunk_size](std::span<const uint8_t> bytes) {
    tree.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The outer remainder stops a full part from getting a whole chunk of zeros. With a size of
    // 65536, a part of 150 bytes gets 65386 zeros and one of 65536 gets none.
    const std::vector<uint8_t> zeros((size - bytes.size() % size) % size, 0);
    tree.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
  };
  put(meta);
  for (const auto& p : pieces) {
    // The pieces are read a second time instead of being kept from the first pass, so only one
    // chunk's bytes need to be in memory at once.
    HALVO_TRY(auto bytes, owner_folder::read_piece(p));
    put(bytes);
  }
  // Closing flushes the buffer, so a full disk may show only here. Stream errors persist, and the
  // one check below therefore covers every write above.
  tree.close();
  if (!tree) {
    return HalvoError(HalvoErrorCode::UnknownIOError,
                      "build_contract/tree error: cannot write " + tree_path(params.folder).string());
  }
  return out;
}

fs::path tree_path(const fs::path& folder) { return folder / "contract.tree"; }

// One key=value pair per line. parse_summary looks for these key names, so a renamed key must
// change in both places. Chunks are written as a count, not as a list.
std::string summary_text(const OwnerContract& c) {
  return fmt::format(
      "owner={}\ndevice={}\ncontract={}\nstate={}\nchallenge={}\nchunks={}\ndata_size={}\nchunk_size={}\n"
      "merkle_root={}\ndata_block_count={}\nmeta_pieces={}\n",
      c.owner.to_string(), c.device.to_string(), c.contract.to_string(), c.state.to_string(), c.challenge.to_string(),
      c.chunks.size(), c.data_size, c.chunk_size, c.merkle_root.to_hex_string(), c.data_block_count, c.meta_pieces);
}

// Restores the five ids and, where present, the chunk size. The remaining fields keep their
// defaults, so the result is not a full copy of what build_contract returned. Lines may come in
// another order, and unknown ones are ignored.
HalvoResult<OwnerContract> parse_summary(std::string_view text) {
  OwnerContract c;
  const std::pair<std::string_view, ObjectId*> keys[] = {
      {"owner", &c.owner}, {"device", &c.device}, {"contract", &c.contract}, {"state", &c.state},
      {"challenge", &c.challenge}};
  for (const auto& [key, field] : keys) {
    const std::string prefix = std::string(key) + "=";
    // A key counts only at the start of a line, so a longer key that merely ends in the same
    // letters does not match.
    size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
    if (at == std::string_view::npos) {
      return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("parse_summary/{} error: missing", key));
    }
    // find gives the position of the newline, one before the key. In "owner=X\ndevice=Y" the
    // newline is at 7, the key at 8 and the value at 8 + 7 = 15.
    if (at != 0) ++at;
    auto value = text.substr(at + prefix.size());
    // On a last line without a newline, find returns npos and substr keeps the whole rest.
    value = value.substr(0, value.find('\n'));
    auto id = ObjectId::from_str(value);
    if (!id.ok()) {
      return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("parse_summary/{} error: {}", key, id.error().msg()));
    }
    *field = *id;
  }
  // The chunk size, where the summary has it (as summary_text writes it).
  const std::string_view size_key = "\nchunk_size=";
  // Unlike the ids, a missing chunk size is no error and leaves the field at its default.
  if (size_t at = text.find(size_key); at != std::string_view::npos) {
    auto value = text.substr(at + size_key.size());
    value = value.substr(0, value.find('\n'));
    uint32_t size = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    // Requiring the parse to reach the end rejects values such as "65536k". An empty value, or one
    // too large for 32 bits, is reported through ec.
    if (ec != std::errc() || end != value.data() + value.size()) {
      return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("parse_summary/chunk_size error: {}", value));
    }
    c.chunk_size = size;
  }
  return c;
}

}  // namespace local_zel_revev::owner
