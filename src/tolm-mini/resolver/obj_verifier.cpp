/*
 * Checks the signatures on an object against the public key of a signer. verify_object settles who
 * the signer is, loading it by id from the NOC store or the meta chain when needed;
 * verify_by_object then applies the signer's single key or its m-of-n keys, and verify_signs tries
 * one key against the signature lists. Signatures that do not match give a result with valid
 * false, not an error. bind_noc must have run before a signer has to be loaded, since the store is
 * used without a null check.
 */
#include "tolm_mini/resolver/obj_verifier.h"

#include <cstdlib>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::resolver {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::crypto::MNPublicKey;
using tolm_base::crypto::PublicKey;
using tolm_base::crypto::PublicKeyVerifier;
using tolm_base::crypto::Signature;
using tolm_lib::VerifySignEntry;
namespace asio = boost::asio;

namespace {

std::string key_text(const PublicKey& key) { return tolm_base::base::text::hex_encode(key.key_bytes()); }

std::string sign_text(const Signature& sign) {
  return fmt::format("{}@{}", tolm_base::base::text::hex_encode(sign.sign().bytes()), sign.sign_time());
}

HalvoError logged(HalvoErrorCode code, std::string text) {
  TOLM_ERROR(kVerifierTarget, "{}", text);
  return HalvoError(code, std::move(text));
}

}  // namespace

ObjectVerifier::ObjectVerifier(DeviceId local_device_id, std::shared_ptr<MetaAccess> meta)
    : local_device_id_(local_device_id), meta_(std::move(meta)) {}

void ObjectVerifier::bind_noc(std::shared_ptr<yro_store::noc::NocStore> noc) {
  // A second binding is a start-up fault, not something input can cause.
  if (noc_) {
    TOLM_ERROR(kVerifierTarget, "the verifier's noc is bound twice");
    std::abort();
  }
  noc_ = std::move(noc);
}

asio::awaitable<HalvoResult<VerifySignResult>> ObjectVerifier::verify_object(VerifyObjectRequest req) {
  std::shared_ptr<const AnyNamedObject> signer;
  switch (req.signer.kind) {
    case SignerSource::Kind::Owner: {
      // The object names its owner by id alone, so the owner's object is loaded to get at its key.
      auto owner = req.object->owner();
      if (!owner) co_return logged(HalvoErrorCode::NotFound, fmt::format("verify but object has no owner: {}", req.object_id));
      auto found = co_await search_object(*owner);
      if (!found.ok()) {
        TOLM_ERROR(kVerifierTarget, "search sign object's owner failed: obj={}, owner={}, {}", req.object_id, *owner,
                   found.error().to_string());
        co_return std::move(found).error();
      }
      signer = std::move(*found);
      break;
    }
    case SignerSource::Kind::Own:
      signer = req.object;
      break;
    case SignerSource::Kind::Object: {
      auto& info = *req.signer.object;
      // An attached signer must pass its own decoding and check before its key is used. If no
      // decoded object is there afterwards, the signer is loaded by id instead.
      HALVO_CO_CHECK(info.decode_and_verify());
      if (info.object) {
        signer = info.object;
        break;
      }
      auto found = co_await search_object(info.object_id);
      if (!found.ok()) {
        TOLM_ERROR(kVerifierTarget, "search sign object failed: obj={}, {}", info.object_id, found.error().to_string());
        co_return std::move(found).error();
      }
      signer = std::move(*found);
      break;
    }
    case SignerSource::Kind::Signs:
      co_return logged(HalvoErrorCode::NotSupport, fmt::format("verify signs not support yet! {}", req.object_id));
  }
  co_return verify_by_object(*req.object, req.object_id, req.sign_type, *signer);
}

HalvoResult<VerifySignResult> ObjectVerifier::verify_by_object(const AnyNamedObject& object, const ObjectId& object_id,
                                                               VerifySignType sign_type,
                                                               const AnyNamedObject& signer) const {
  // The signer's id only labels log lines and result entries. If it cannot be computed, a default
  // ObjectId takes its place and the check goes on.
  auto signer_calc = signer.calculate_id();
  const ObjectId signer_id = signer_calc.ok() ? *signer_calc : ObjectId();
  TOLM_INFO(kVerifierTarget, "verify by object: obj={}, sign_obj={}", object_id, signer_id);
  VerifySignResult result;
  auto key = signer.public_key();
  if (!key) {
    return logged(HalvoErrorCode::NotFound,
                  fmt::format("object's sign obj has no public key: obj={}, sign object={}", object_id, signer_id));
  }
  if (const PublicKey* single = key->single()) {
    PublicKeyVerifier checker(*single);
    // With one key, both parts are checked in a single call, and an error, such as an object
    // without signs, is passed to the caller.
    HALVO_TRY(bool ok, verify_signs(object, object_id, signer_id, checker, sign_type, result));
    result.valid = ok;
    return result;
  }
  const MNPublicKey& mn = *key->mn();
  std::vector<PublicKeyVerifier> checkers;
  checkers.reserve(mn.keys.size());
  for (const auto& k : mn.keys) checkers.emplace_back(k);
  // Counts how many of the keys signed the given part. An error for a key counts as no pass, so an
  // object without signs falls short of a threshold of 1 or more and ends as valid false, where
  // the single-key path returns NotFound.
  const auto count_passes = [&](VerifySignType part) {
    size_t pass = 0;
    for (const auto& c : checkers) {
      auto r = verify_signs(object, object_id, signer_id, c, part, result);
      if (r.ok() && *r) ++pass;
    }
    return pass;
  };
  // Desc and body are counted apart, each against the threshold. With 3 keys and threshold 2, desc
  // signed by keys 0 and 1 and body by keys 1 and 2 passes; body signed by key 2 alone gives 1 < 2
  // and fails.
  if (tolm_lib::verifies_desc(sign_type)) {
    const size_t pass = count_passes(VerifySignType::Desc);
    if (pass < mn.threshold) {
      TOLM_ERROR(kVerifierTarget, "verify object desc mn signs but not match! obj={}, m={}, n={}, pass={}", object_id,
                 mn.threshold, mn.keys.size(), pass);
      // Entries of the keys that did pass stay in result, so the verdict is valid and not a
      // non-empty list.
      result.valid = false;
      return result;
    }
  }
  if (tolm_lib::verifies_body(sign_type)) {
    const size_t pass = count_passes(VerifySignType::Body);
    if (pass < mn.threshold) {
      TOLM_ERROR(kVerifierTarget, "verify object body mn signs but not match! obj={}, m={}, n={}, pass={}", object_id,
                 mn.threshold, mn.keys.size(), pass);
      result.valid = false;
      return result;
    }
  }
  result.valid = true;
  return result;
}

// Checks one key. Each part that sign_type asks for needs at least one signature matching that
// key: a missing or empty list is an error, a list without a match gives false. Matches are
// appended to result, which verify_by_object shares across keys, so it may already hold entries on
// entry and keeps a desc match even if the body then fails.
HalvoResult<bool> ObjectVerifier::verify_signs(const AnyNamedObject& object, const ObjectId& object_id,
                                               const ObjectId& signer_id, const tolm_base::crypto::Verifier& checker,
                                               VerifySignType sign_type, VerifySignResult& result) const {
  const auto* signs = object.signs();
  if (!signs) return logged(HalvoErrorCode::NotFound, fmt::format("object has no signs: obj={}", object_id));
  if (tolm_lib::verifies_desc(sign_type)) {
    const auto& list = signs->desc_signs();
    if (!list || list->empty()) {
      return logged(HalvoErrorCode::NotFound, fmt::format("object has no desc signs: obj={}", object_id));
    }
    bool matched = false;
    // Stops at the first match: with three signatures of which the second matches, index 1 is
    // recorded and index 2 is not tried.
    for (size_t i = 0; i < list->size() && !matched; ++i) {
      auto hash = object.desc_hash();
      // A failing hash skips the signature instead of ending the call, so it shows up to the
      // caller as no match.
      if (!hash.ok()) {
        TOLM_ERROR(kVerifierTarget, "verify desc sign error! obj={}, sign={}, index={}, {}", object_id,
                   sign_text((*list)[i]), i, hash.error().to_string());
        continue;
      }
      if (checker.verify(hash->as_slice(), (*list)[i])) {
        result.desc_signs.push_back(VerifySignEntry{static_cast<uint8_t>(i), true, signer_id});
        matched = true;
      }
    }
    if (!matched) {
      TOLM_WARN(kVerifierTarget, "verify object desc signs but not match! obj={}, pk={}", object_id,
                key_text(checker.public_key()));
      return false;
    }
  }
  if (tolm_lib::verifies_body(sign_type)) {
    const auto& list = signs->body_signs();
    if (!list || list->empty()) {
      return logged(HalvoErrorCode::NotFound, fmt::format("object has no body signs: obj={}", object_id));
    }
    bool matched = false;
    for (size_t i = 0; i < list->size() && !matched; ++i) {
      auto hash = object.body_hash();
      // There are two ways to have nothing to check against: the hash fails, or it succeeds but is
      // empty because the object has no body. Both are logged and lead to false, not to an error.
      std::optional<HalvoError> failed;
      if (!hash.ok()) {
        failed = hash.error();
      } else if (!*hash) {
        auto calc = object.calculate_id();
        std::string text = fmt::format("object has no body: {}", calc.ok() ? *calc : object_id);
        TOLM_ERROR(kVerifierUtilTarget, "{}", text);
        failed = HalvoError(HalvoErrorCode::NotFound, std::move(text));
      }
      if (failed) {
        TOLM_ERROR(kVerifierTarget, "verify body sign error! obj={}, sign={}, {}", object_id, sign_text((*list)[i]),
                   failed->to_string());
        continue;
      }
      if (checker.verify((*hash)->as_slice(), (*list)[i])) {
        result.body_signs.push_back(VerifySignEntry{static_cast<uint8_t>(i), true, signer_id});
        matched = true;
      }
    }
    if (!matched) {
      TOLM_ERROR(kVerifierTarget, "verify object body signs but not match! obj={}, pk={}", object_id,
                 key_text(checker.public_key()));
      return false;
    }
  }
  TOLM_INFO(kVerifierTarget, "verify object signs success! obj={}, pk={}, type={}", object_id,
            key_text(checker.public_key()), tolm_lib::debug_name(sign_type));
  return true;
}

asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> ObjectVerifier::search_object(const ObjectId& id) {
  TOLM_DEBUG(kVerifierTarget, "will search object: {}", id);
  std::vector<uint8_t> bytes;
  yro_store::noc::NocGetObjectRequest get;
  get.protocol = tolm_lib::NONInputProtocol::Native;
  get.source = local_device_id_;
  get.object_id = id;
  auto stored = co_await noc_->get_object(get);
  // A store error, a missing row and a row without bytes all lead on to the meta chain; an error
  // from the chain itself is returned.
  if (stored.ok() && *stored && (*stored)->object_raw) {
    bytes = std::move(*(*stored)->object_raw);
  } else {
    HALVO_CO_TRY(auto from_meta, co_await meta_->get_object(id));
    if (!from_meta) co_return logged(HalvoErrorCode::NotFound, fmt::format("object not found from meta: {}", id));
    bytes = std::move(from_meta->object_raw);
  }
  // Both sources end in decode_object, so bytes from the store get the same id check as those from
  // the chain.
  co_return decode_object(id, bytes);
}

HalvoResult<std::shared_ptr<const AnyNamedObject>> ObjectVerifier::decode_object(
    const ObjectId& expected, tolm_base::codec::raw::ConstBytes bytes) {
  auto decoded = AnyNamedObject::raw_decode(bytes);
  if (!decoded.ok()) {
    TOLM_ERROR(kVerifierTarget, "decode raw data from meta chain failed! obj={} err={}", expected,
               decoded.error().to_string());
    return std::move(decoded).error();
  }
  auto object = std::make_shared<const AnyNamedObject>(std::move(decoded->first));
  // The id is computed again from the decoded object, so the bytes of some other object give
  // Unmatch and its key is not used to check a signature.
  HALVO_TRY(ObjectId got, object->calculate_id());
  if (got != expected) {
    return logged(HalvoErrorCode::Unmatch, fmt::format("object id not match: except={}, got={}", expected, got));
  }
  return object;
}

}  // namespace tolm_mini::resolver
