/*
 * Turns a signature into its wire bytes and back, and merges lists of signatures. The wire order
 * is a control byte, the source, an 8-byte time, a kind byte and the signature bytes. Encoding
 * measures the full size first and then hands the shrinking rest of the buffer from step to step;
 * decoding passes the unread rest along in the same way. Merging treats two signatures that agree
 * under compare_source as one entry and keeps the later of them.
 */
#include "tolm_base/crypto/signature.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/time.h"
#include "tolm_base/log/log.h"

namespace tolm_base::crypto::signature {
namespace {

constexpr std::string_view kTarget = "tolm_base::crypto::signature";
constexpr uint8_t kMaxKeyIndex = 63;

HalvoError short_sign(SignData::Kind kind) {
  switch (kind) {
    case SignData::Kind::Rsa1024: return codec::raw::not_enough_buffer("rsa1024 signature");
    case SignData::Kind::Rsa2048: return codec::raw::not_enough_buffer("rsa2048 signature");
    case SignData::Kind::Rsa3072: return codec::raw::not_enough_buffer("rsa3072 signature");
    case SignData::Kind::Ecc: break;
  }
  return codec::raw::not_enough_buffer("secp256k1 signature");
}

}  // namespace

// ---- SignatureSource, SignData --------------------------------------------------

HalvoResult<size_t> SignatureSource::raw_measure(Purpose p) const {
  switch (kind()) {
    // The control byte is left out here because Signature::raw_measure adds it; this is just the
    // index value.
    case Kind::RefIndex: return size_t{1};
    case Kind::Object: return as_object()->raw_measure(p);
    case Kind::Key: break;
  }
  return as_key()->raw_measure(p);
}

// The wire has no length field, so the decoder depends on this table to know how many bytes follow
// the kind byte. Rsa2048 gives 2048 / 8 = 256.
size_t SignData::size_of(Kind kind) {
  switch (kind) {
    case Kind::Rsa1024: return 128;
    case Kind::Rsa2048: return 256;
    case Kind::Rsa3072: return 384;
    case Kind::Ecc: break;
  }
  return 64;
}

// The size must match exactly, so longer input is refused as well as shorter. The bytes are
// copied, and the result does not depend on the caller's buffer.
HalvoResult<SignData> SignData::create(Kind kind, ConstBytes bytes) {
  if (bytes.size() != size_of(kind)) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("SignData::create: kind {} needs {} bytes, got={}", static_cast<int>(kind),
                                  size_of(kind), bytes.size()));
  }
  return SignData(kind, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// ---- Signature --------------------------------------------------------------------

Signature::Signature() : sign_time_(base::time::halvo_time_now()) {}

HalvoResult<size_t> Signature::raw_measure(Purpose p) const {
  HALVO_TRY(size_t source, sign_source_.raw_measure(p));
  // Control byte, source, time, kind byte, signature. A reference index with an Ecc signature
  // takes 1 + 1 + 8 + 1 + 64 = 75 bytes.
  return 1 + source + 8 + 1 + sign_.bytes().size();
}

HalvoResult<MutBytes> Signature::raw_encode(MutBytes buf, Purpose p) const {
  HALVO_TRY(size_t need, raw_measure(p));
  // This check runs before the first write, so the unchecked writes to rest further down rely on
  // raw_measure matching what the steps below produce.
  if (buf.size() < need) {
    auto msg = fmt::format("not enough buffer for encode Signature buf, except={}, got={}", need, buf.size());
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  const auto kind = sign_source_.kind();
  // The index shares its byte with the two source kind bits, leaving six bits: 63 << 2 is 252,
  // while 64 << 2 is 256 and would be cut to 0. A key source skips the check because its index is
  // not written.
  if (kind != SignatureSource::Kind::Key && sign_key_index_ > kMaxKeyIndex) {
    auto msg = fmt::format("Signature::raw_encode: sign_key_index {} does not fit, max={}", sign_key_index_,
                           kMaxKeyIndex);
    TOLM_ERROR(kTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidParam, std::move(msg));
  }
  buf[0] = kind == SignatureSource::Kind::Key
               ? uint8_t{2}
               : static_cast<uint8_t>(sign_key_index_ << 2 | static_cast<uint8_t>(kind));
  MutBytes rest = buf.subspan(1);
  switch (kind) {
    case SignatureSource::Kind::RefIndex:
      rest[0] = *sign_source_.as_ref_index();
      rest = rest.subspan(1);
      break;
    case SignatureSource::Kind::Object: {
      HALVO_TRY(rest, sign_source_.as_object()->raw_encode(rest, p));
      break;
    }
    case SignatureSource::Kind::Key: {
      HALVO_TRY(rest, sign_source_.as_key()->raw_encode(rest, p));
      break;
    }
  }
  HALVO_TRY(rest, codec::raw::encode(sign_time_, rest, p));
  rest[0] = static_cast<uint8_t>(sign_.kind());
  std::memcpy(rest.data() + 1, sign_.bytes().data(), sign_.bytes().size());
  return rest.subspan(1 + sign_.bytes().size());
}

HalvoResult<Decoded<Signature>> Signature::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto ctrl, codec::raw::decode<uint8_t>(buf));
  // A key source carries no key index: the encoder writes 0x02 alone, so any
  // bits a peer set above it read back as 0, and the value re-encodes to
  // the bytes it came from.
  const uint8_t key_index = (ctrl.first & 0x03) == 2 ? 0 : ctrl.first >> 2;
  ConstBytes rest = ctrl.second;
  SignatureSource source;
  // The low two bits select the source and the upper six hold the index: 0x0D is kind 1 (object)
  // with index 3.
  switch (ctrl.first & 0x03) {
    case 0: {
      HALVO_TRY(auto index, codec::raw::decode<uint8_t>(rest));
      source = SignatureSource::ref_index(index.first);
      rest = index.second;
      break;
    }
    case 1: {
      HALVO_TRY(auto link, ObjectLink::raw_decode(rest));
      source = SignatureSource::object(link.first);
      rest = link.second;
      break;
    }
    case 2: {
      HALVO_TRY(auto key, ObjectPublicKey::raw_decode(rest));
      source = SignatureSource::key(std::move(key.first));
      rest = key.second;
      break;
    }
    default:
      return HalvoError(HalvoErrorCode::Unknown, "invalid signature type");
  }
  HALVO_TRY(auto time, codec::raw::decode<uint64_t>(rest));
  HALVO_TRY(auto kind_byte, codec::raw::decode<uint8_t>(time.second));
  SignData::Kind kind;
  // Kinds are mapped one by one, not cast, because size_of would give 64 for a value outside the
  // enum. Bytes 3, 4 and those above 5 end here.
  switch (kind_byte.first) {
    case 0: kind = SignData::Kind::Rsa1024; break;
    case 1: kind = SignData::Kind::Rsa2048; break;
    case 2: kind = SignData::Kind::Rsa3072; break;
    case 5: kind = SignData::Kind::Ecc; break;
    default:
      return HalvoError(HalvoErrorCode::NotMatch, fmt::format("Invalid Signature KeyType:{}", kind_byte.first));
  }
  const size_t n = SignData::size_of(kind);
  rest = kind_byte.second;
  // Must come before subspan, which needs n bytes to be present.
  if (rest.size() < n) return short_sign(kind);
  HALVO_TRY(SignData sign, SignData::create(kind, rest.subspan(0, n)));
  return Decoded<Signature>{Signature(std::move(source), key_index, time.first, std::move(sign)), rest.subspan(n)};
}

// ---- ObjectSigns ------------------------------------------------------------------

namespace {

// Returns how many entries were appended; replacing an older entry is not counted. On equal times
// our entry stays.
size_t merge_list(std::optional<ObjectSigns::List>& ours, const std::optional<ObjectSigns::List>& theirs) {
  if (!theirs) return 0;
  ObjectSigns::List fresh;
  ObjectSigns::List& list = ours ? *ours : fresh;
  size_t added = 0;
  for (const Signature& s : *theirs) {
    // The search also covers entries appended earlier in this call, so two entries of the same
    // source within theirs end up as one.
    auto it = std::find_if(list.begin(), list.end(), [&](const Signature& t) { return t.compare_source(s); });
    if (it == list.end()) {
      list.push_back(s);
      ++added;
    } else if (s.sign_time() > it->sign_time()) {
      *it = s;
    }
  }
  // An absent list becomes present only if something was added, so merging an empty list into an
  // absent one leaves it absent.
  if (!ours && added > 0) ours = std::move(fresh);
  return added;
}

bool holds_none(const std::optional<ObjectSigns::List>& l) { return !l || l->empty(); }

// Gives 0 for an absent or empty list, which leaves the maximum over both lists unaffected.
uint64_t latest(const std::optional<ObjectSigns::List>& l) {
  uint64_t t = 0;
  if (l) {
    for (const auto& s : *l) t = std::max(t, s.sign_time());
  }
  return t;
}

}  // namespace

bool ObjectSigns::is_empty() const { return holds_none(desc_signs_) && holds_none(body_signs_); }

// Replaces the whole body list, so earlier body signatures are dropped whatever their source or
// time.
void ObjectSigns::set_body_sign(Signature sign) { body_signs_ = List{std::move(sign)}; }

size_t ObjectSigns::merge(const ObjectSigns& other) {
  return merge_list(desc_signs_, other.desc_signs_) + merge_list(body_signs_, other.body_signs_);
}

uint64_t ObjectSigns::latest_sign_time() const { return std::max(latest(desc_signs_), latest(body_signs_)); }

}  // namespace tolm_base::crypto::signature
