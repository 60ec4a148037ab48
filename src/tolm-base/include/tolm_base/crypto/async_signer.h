#pragma once
// Awaitable forms of Signer and Verifier for code on an executor:
//   auto sig = co_await async_sign(signer, data, source);
// Include it only where Asio is linked (tolm-asio).

#include <boost/asio/awaitable.hpp>

#include "tolm_base/crypto/signer.h"

namespace tolm_base::crypto::signer {

// The data must stay alive until the await returns.
inline boost::asio::awaitable<HalvoResult<Signature>> async_sign(const Signer& signer, ConstBytes data,
                                                                 SignatureSource source) {
  co_return signer.sign(data, source);
}

inline boost::asio::awaitable<bool> async_verify(const Verifier& verifier, ConstBytes data, Signature sig) {
  co_return verifier.verify(data, sig);
}

}  // namespace tolm_base::crypto::signer
