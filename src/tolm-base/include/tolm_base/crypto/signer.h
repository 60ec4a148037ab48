#pragma once
// The two small interfaces through which the rest of the system signs and
// verifies. The key-backed implementations finish at once, so the interface
// is plain calls; code that runs on an executor awaits them through
// async_signer.h, which keeps Asio out of this header.

#include <memory>

#include "tolm_base/crypto/private_key.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/crypto/signature.h"

namespace tolm_base::crypto::signer {

using codec::raw::ConstBytes;

class Signer {
 public:
  virtual ~Signer() = default;
  virtual const PublicKey& public_key() const = 0;
  // A signature of data, made now, naming the given source.
  [[nodiscard]] virtual HalvoResult<Signature> sign(ConstBytes data, const SignatureSource& source) const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual const PublicKey& public_key() const = 0;
  // True when sig is a valid signature of data by this verifier's key.
  virtual bool verify(ConstBytes data, const Signature& sig) const = 0;
};

class PrivateKeySigner final : public Signer {
 public:
  PrivateKeySigner(PublicKey public_key, PrivateKey private_key)
      : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}
  // The public half is taken from the private key.
  [[nodiscard]] static HalvoResult<PrivateKeySigner> from_private_key(PrivateKey private_key) {
    HALVO_TRY(PublicKey pub, private_key.public_key());
    return PrivateKeySigner(std::move(pub), std::move(private_key));
  }

  const PublicKey& public_key() const override { return public_key_; }
  HalvoResult<Signature> sign(ConstBytes data, const SignatureSource& source) const override {
    return private_key_.sign(data, source);
  }

 private:
  PublicKey public_key_;
  PrivateKey private_key_;
};

class PublicKeyVerifier final : public Verifier {
 public:
  explicit PublicKeyVerifier(PublicKey key) : key_(std::move(key)) {}
  const PublicKey& public_key() const override { return key_; }
  bool verify(ConstBytes data, const Signature& sig) const override { return key_.verify(data, sig); }

 private:
  PublicKey key_;
};

// A shared handle to any verifier is a verifier that answers as it does.
class SharedVerifier final : public Verifier {
 public:
  explicit SharedVerifier(std::shared_ptr<const Verifier> inner) : inner_(std::move(inner)) {}
  const PublicKey& public_key() const override { return inner_->public_key(); }
  bool verify(ConstBytes data, const Signature& sig) const override { return inner_->verify(data, sig); }

 private:
  std::shared_ptr<const Verifier> inner_;
};

}  // namespace tolm_base::crypto::signer

namespace tolm_base::crypto {
using signer::PrivateKeySigner;
using signer::PublicKeyVerifier;
using signer::SharedVerifier;
using signer::Signer;
using signer::Verifier;
}  // namespace tolm_base::crypto
