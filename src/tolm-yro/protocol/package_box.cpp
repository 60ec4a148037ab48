/*
 * Encodes and decodes package boxes in two forms: a datagram, which is an optional key block, a
 * mix hash and the package area, and a stream box, which is the encrypted area alone. Encoding
 * writes the packages as plain bytes and then encrypts them where they lie. Decoding a datagram
 * finds the key by its hash or opens the key block, decrypts, and runs the package loop. Later
 * packages leave out fields that match the first one's, and a preset merge context extends this to
 * the first package, so both ends must use matching presets.
 */
#include "tolm_yro/protocol/package_box.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tolm_base/log/log.h"

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

namespace {

constexpr std::string_view kBoxTarget = "tolm_yro::protocol::package_box";
// Set on the first byte of the mix hash when the area is left unencrypted, so a first byte of 0x31
// becomes 0xB1.
constexpr uint8_t kPlaintextFlag = 0x80;

// Writes the chosen packages, the first (unless preset) with its
// first-package encoder; returns the rest after them.
HalvoResult<MutBytes> encode_packages(std::span<const DynamicPackage> packages, size_t from, MutBytes buf,
                                      MergeContext& mc, bool preset) {
  MutBytes rest = buf;
  for (size_t i = from; i < packages.size(); ++i) {
    // from is 1 when a leading Exchange is left out, so the First role goes to the first package
    // actually written rather than to index 0.
    const Role role = (i == from && !preset) ? Role::First : Role::Merged;
    HALVO_TRY(rest, packages[i].raw_encode_with_context(rest, mc, role));
  }
  return rest;
}

// Encrypts the plain bytes at the front of area in place; returns the rest
// after the cipher text.
HalvoResult<MutBytes> encrypt_area(const MixAesKey& key, MutBytes area, size_t plain_len) {
  // The cipher text is made of whole 16-byte blocks and can be longer than plain_len, so area has
  // to extend past the plain bytes.
  HALVO_TRY(size_t n, key.enc_key.inplace_encrypt(area, plain_len));
  return area.subspan(n);
}

// Decodes packages from plain bytes. `strict`: every error fails; otherwise
// NotSupport on a later package ends the box quietly.
HalvoResult<std::vector<DynamicPackage>> decode_packages(ConstBytes plain, const MergeMap* preset, bool strict) {
  std::vector<DynamicPackage> out;
  // Default-made, not value-initialized: the slots are optionals, and
  // zeroing the whole map first wrote some 350 bytes per box for nothing.
  MergeMap map;
  if (preset != nullptr) map = *preset;
  uint8_t version = 0;
  ConstBytes rest = plain;
  // An empty area is a valid box without packages when not strict. A strict call still enters the
  // loop once, so that the missing command byte is reported as an error.
  while (!rest.empty() || (strict && out.empty())) {
    // With a preset even the first package may omit keyed fields. Without one, a required keyed
    // field missing from it is an error.
    const Role role = (out.empty() && preset == nullptr) ? Role::First : Role::Merged;
    auto after = DynamicPackage::decode_append(rest, map, role, version, out);
    if (!after) {
      // The refused package was not read, so its length is unknown and whatever follows it is
      // given up too. A SynTunnel of version 1 followed by a SessionData yields a box with just
      // the SynTunnel.
      if (!strict && !out.empty() && after.error().code() == HalvoErrorCode::NotSupport) break;
      return std::move(after).error();
    }
    rest = *after;
  }
  return out;
}

// The mix hash of a key for a minute. A sender salts every box of a minute
// with the same hash, so the last one each thread made is kept.
KeyMixHash salted_hash(const MixAesKey& key, uint64_t minute) {
  struct Last {
    std::array<uint8_t, tolm_base::crypto::AesKey::kLen> mix{};
    uint64_t minute = 0;
    KeyMixHash hash;
    bool set = false;
  };
  thread_local Last last;
  const ConstBytes mix = key.mix_key.as_slice();
  // Both the mix key and the minute must match, or a thread sending under two keys in turn would
  // put one key's hash on the other's box. set covers the first call, when last still holds zeros.
  if (last.set && last.minute == minute && std::memcmp(last.mix.data(), mix.data(), last.mix.size()) == 0) {
    return last.hash;
  }
  last.hash = key.salted_hash(minute);
  std::memcpy(last.mix.data(), mix.data(), last.mix.size());
  last.minute = minute;
  last.set = true;
  return last.hash;
}

// A datagram's mix hash, read quietly: the hash's own decoder writes an
// error line for a short buffer, and any sender can send one per datagram
// (the receiver logs its drops through its own limiter).
HalvoResult<raw::Decoded<KeyMixHash>> read_mix_hash(ConstBytes input) {
  if (input.size() < sizeof(KeyMixHash::bytes))
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for decode KeyMixHash, except=8, got={}", input.size()));
  return raw::decode<KeyMixHash>(input);
}

// Opens one datagram, with work being either the input's own memory or a separate scratch. A known
// hash gives the key and the sender at once; otherwise the sender is named by the Exchange inside,
// and checking its signature with Exchange::verify is a separate step for the caller.
HalvoResult<PackageBox> decode_datagram(ConstBytes input, MutBytes work, const PackageBoxDecodeContext& ctx) {
  HALVO_TRY(auto h, read_mix_hash(input));
  const KeyMixHash hash = h.first;
  ConstBytes area = h.second;
  std::optional<BoxKeyLookup::Found> found = ctx.keystore.find_by_mix_hash(hash);
  std::vector<uint8_t> key_block;
  std::optional<tolm_base::crypto::AesKey> block_key;
  if (!found) {
    // Asked before the private-key operation, so a refused sender does not cost one.
    if (!ctx.keystore.admit_key_block())
      return HalvoError(HalvoErrorCode::OutOfLimit, "key block: the sender is past its rate of key-block opens");
    std::array<uint8_t, tolm_base::crypto::AesKey::kLen> key_buf{};
    // Starts again at input, not at area: the 8 bytes just tried as a hash are the beginning of
    // the key block in this case.
    auto opened = ctx.keystore.private_key().decrypt_aes_key(input, key_buf);
    // Any datagram under a hash we do not know comes here: the receiver
    // logs its drops through its own limiter, so this stays quiet.
    if (!opened) return std::move(opened).error();
    const ConstBytes after_block = opened->first;
    // The block's length is what the opening consumed: a 300-byte input with 267 bytes left keeps
    // the first 33.
    key_block.assign(input.begin(), input.begin() + (input.size() - after_block.size()));
    block_key.emplace(key_buf);
    std::fill(key_buf.begin(), key_buf.end(), 0);
    // The packages lie behind the hash that follows the key block, so it is read to step past it
    // and to fail when fewer than 8 bytes remain.
    HALVO_TRY(auto h2, read_mix_hash(after_block));
    area = h2.second;
  }
  // The area lies at its own offset in place, or is copied to the scratch's
  // start.
  MutBytes cipher;
  if (work.data() == input.data()) {
    // For a 104-byte input with a 96-byte area the offset is 8, just past the hash.
    cipher = work.subspan(input.size() - area.size(), area.size());
  } else {
    if (work.size() < area.size()) return HalvoError(HalvoErrorCode::OutOfLimit, "buffer not enough");
    // memmove keeps the copy right even if the scratch overlaps the input at another offset.
    if (!area.empty()) std::memmove(work.data(), area.data(), area.size());
    cipher = work.first(area.size());
  }
  // Refers into found or block_key, so neither may be moved from before the decryption below.
  const tolm_base::crypto::AesKey& enc_key = found ? found->key.enc_key : *block_key;
  HALVO_TRY(size_t plain_len, enc_key.inplace_decrypt(cipher, cipher.size()));
  const MergeMap* preset = ctx.merge_context ? &*ctx.merge_context : nullptr;
  HALVO_TRY(auto packages, decode_packages(cipher.first(plain_len), preset, false));

  if (found) {
    // Must stay after the decryption and the decoding, so that a matching hash on a damaged area
    // does not confirm the key. It also has to come before found is moved from.
    ctx.keystore.confirm_by_mix_hash(hash, *found);
    PackageBox box(std::move(found->remote), std::move(found->key));
    box.packages = std::move(packages);
    return box;
  }
  // No stored key names the sender here, so the box must open with an Exchange. A lone PingTunnel
  // under a fresh key block fails at this point.
  Exchange* exchange = packages.empty() ? nullptr : packages.front().get_if_mut<Exchange>();
  if (exchange == nullptr) return HalvoError(HalvoErrorCode::ErrorState, "unkown mix_key");
  auto remote = tolm_base::device_id(exchange->from_device_desc.desc);
  if (!remote) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      "PackageBox::raw_decode_with_context/from_device_desc error: no device id");
  }
  exchange->key_encrypted = std::move(key_block);
  // The AES key came from the key block and the mix key from the Exchange it protects; only now is
  // the pair complete.
  PackageBox box(*remote, MixAesKey{std::move(*block_key), exchange->mix_key});
  box.packages = std::move(packages);
  return box;
}

}  // namespace

// Null for a box that is empty or holds nothing but Exchanges. The pointer refers into packages
// and is lost when that vector is changed.
const DynamicPackage* PackageBox::first_non_exchange() const {
  for (const auto& p : packages) {
    if (p.cmd_code() != PackageCmdCode::Exchange) return &p;
  }
  return nullptr;
}

uint64_t current_unix_minute() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives minute 0 instead of wrapping to a huge unsigned value; 125
  // seconds give minute 2.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs) / 60;
}

HalvoResult<UnsealedBox> raw_encode_unsealed(const MixAesKey& key, std::span<const DynamicPackage> packages,
                                              MutBytes buf, const PackageBoxEncodeContext& ctx, uint64_t minute) {
  if (packages.empty()) std::abort();
  MutBytes rest = buf;
  const Exchange* exchange = packages.front().get_if<Exchange>();
  if (exchange != nullptr && !ctx.ignore_exchange) {
    const auto& block = exchange->key_encrypted;
    if (rest.size() < block.size()) {
      TOLM_ERROR(kBoxTarget, "try encode exchange without public-key");
      return HalvoError(HalvoErrorCode::OutOfLimit,
                        "PackageBox::raw_encode_with_context/key_encrypted error: buffer shorter than the key block");
    }
    if (!block.empty()) std::memcpy(rest.data(), block.data(), block.size());
    rest = rest.subspan(block.size());
  }
  // Kept because rest moves past the hash in the next step. The flag can be set only afterwards,
  // as encoding the hash would overwrite it.
  uint8_t* hash_at = rest.data();
  HALVO_TRY(rest, salted_hash(key, minute).raw_encode(rest, std::nullopt));
  if (ctx.plaintext) hash_at[0] |= kPlaintextFlag;

  const size_t from = (exchange != nullptr && ctx.ignore_exchange) ? 1 : 0;
  // With ignore_exchange, a box holding nothing but its Exchange has no package to write and
  // aborts, just like an empty one.
  if (from >= packages.size()) std::abort();
  MergeContext mc;
  if (ctx.merge_context) mc.values = *ctx.merge_context;
  // values is what fields are compared with to be left out, while fixed_values replaces a
  // package's own keyed values. The pointer leads into ctx, which must outlive the encoding.
  mc.fixed_values = &ctx.fixed_values;
  const MutBytes area = rest;
  HALVO_TRY(MutBytes after, encode_packages(packages, from, area, mc, ctx.merge_context.has_value()));
  // With a 33-byte key block and the 8-byte hash this is 41; without a block it is 8.
  const size_t area_at = buf.size() - area.size();
  return UnsealedBox{area_at, area.size() - after.size()};
}

HalvoResult<UnsealedBox> raw_encode_unsealed(const PackageBox& box, MutBytes buf,
                                              const PackageBoxEncodeContext& ctx) {
  return raw_encode_unsealed(box.key, box.packages, buf, ctx, ctx.minute ? *ctx.minute : current_unix_minute());
}

HalvoResult<MutBytes> raw_encode_with_context(const MixAesKey& key, std::span<const DynamicPackage> packages,
                                              MutBytes buf, const PackageBoxEncodeContext& ctx, uint64_t minute) {
  HALVO_TRY(UnsealedBox unsealed, raw_encode_unsealed(key, packages, buf, ctx, minute));
  const MutBytes area = buf.subspan(unsealed.area_at);
  // No cipher means no padding: a PingTunnel's area stays at its 23 plain bytes.
  if (ctx.plaintext) return area.subspan(unsealed.plain_len);
  return encrypt_area(key, area, unsealed.plain_len);
}

HalvoResult<MutBytes> raw_encode_with_context(const PackageBox& box, MutBytes buf,
                                              const PackageBoxEncodeContext& ctx) {
  return raw_encode_with_context(box.key, box.packages, buf, ctx, ctx.minute ? *ctx.minute : current_unix_minute());
}

// Writes neither key block nor hash, so the receiver must already know the key, as
// decode_stream_box does from its argument.
HalvoResult<MutBytes> raw_encode_tcp(const PackageBox& box, MutBytes buf) {
  if (box.packages.empty()) std::abort();
  MergeContext mc;
  HALVO_TRY(MutBytes after, encode_packages(box.packages, 0, buf, mc, false));
  return encrypt_area(box.key, buf, buf.size() - after.size());
}

HalvoResult<PackageBox> raw_decode_in_place(MutBytes data, const PackageBoxDecodeContext& ctx) {
  return decode_datagram(data, data, ctx);
}

HalvoResult<PackageBox> raw_decode_with_scratch(ConstBytes data, MutBytes scratch,
                                                const PackageBoxDecodeContext& ctx) {
  if (scratch.data() == data.data()) return decode_datagram(data, scratch, ctx);
  // How much of the input is area is known only after the key lookup, so the scratch must have
  // room for the whole input.
  if (scratch.size() < data.size()) return HalvoError(HalvoErrorCode::OutOfLimit, "buffer not enough");
  return decode_datagram(data, scratch, ctx);
}

HalvoResult<PackageBox> decode_stream_box(MutBytes body, const DeviceId& remote, const MixAesKey& key) {
  HALVO_TRY(size_t plain_len, key.enc_key.inplace_decrypt(body, body.size()));
  // Strict, so an empty body or an unsupported later package fails the whole box instead of
  // shortening it.
  HALVO_TRY(auto packages, decode_packages(body.first(plain_len), nullptr, true));
  PackageBox box(remote, key);
  box.packages = std::move(packages);
  return box;
}

// A fresh context and the First role make the bytes stand alone, with no keyed field left out for
// matching an earlier package. They are not encrypted.
HalvoResult<MutBytes> encode_single_package(const DynamicPackage& package, MutBytes buf) {
  MergeContext mc;
  return package.raw_encode_with_context(buf, mc, Role::First);
}

}  // namespace tolm_yro::protocol
