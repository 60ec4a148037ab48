// Random graphs of name links into the name resolver: every lookup ends,
// within the link bound, in an object, an address or an error, never in a
// link to another name, and asks the meta chain at most once per step.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tolm_mini_testing/resolver_test_util.h"
#include "fuzz_quiet_log.h"
#include "tolm_lib_testing/fake_http_requestor.h"
#include "tolm_mini/name/name_resolver.h"
#include "tolm_test/run_coro.h"

namespace {

using tolm_mini::name::NameLink;
using tolm_mini::name::NameResolver;
namespace asio = boost::asio;

std::string name_of(size_t i) { return "n" + std::to_string(i); }

// A plain coroutine function: GCC 12 emits two coroutine lambdas of one
// function under one symbol.
template <class Resolver>
asio::awaitable<tolm_base::HalvoResult<NameLink>> lookup_first(Resolver resolver, bool use_cache) {
  co_return co_await resolver->lookup(name_of(0), use_cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  const size_t n = data[0] % 12 + 1;
  const bool use_cache = (data[0] & 0x80) != 0;
  auto meta = std::make_shared<tolm_mini::resolver::test::FakeMeta>();
  for (size_t i = 0; i < n && 1 + i < size; ++i) {
    const uint8_t b = data[1 + i];
    switch (b % 5) {
      case 0: {
        tolm_base::ObjectId::Bytes bytes{};
        bytes.fill(b);
        meta->put_link(name_of(i), tolm_base::ObjectId(bytes));
        break;
      }
      case 1:
        meta->put_link(name_of(i), name_of((b / 5) % n));
        break;
      case 2:
        meta->put_link(name_of(i), *tolm_base::IpAddr::from_str("10.0.0." + std::to_string(b)));
        break;
      case 3:
        meta->put_name(name_of(i), tolm_base::HalvoError(tolm_base::HalvoErrorCode::HttpError, "down"));
        break;
      default:
        break;  // no such name
    }
  }
  auto timer = std::make_shared<tolm_lib_testing::ManualRequestorTimer>();
  auto resolver = NameResolver::create(meta, [] { return uint64_t{13'000'000'000'000'000}; }, timer);
  for (int round = 0; round < 2; ++round) {
    const size_t before = meta->name_calls();
    auto r = tolm_test::run_coro([resolver, use_cache] { return lookup_first(resolver, use_cache); });
    if (r.ok() && r->index() == tolm_base::base::name::kOtherNameLink) std::abort();
    // One query per step, at most the bound plus the first name.
    if (meta->name_calls() - before > tolm_mini::name::kMaxLinkDepth + 1u) std::abort();
  }
  return 0;
}
