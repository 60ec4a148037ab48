/*
 * Turns a channel or a pair of URL texts into a target, and a target into the URL to call or the
 * text to log. URLs are checked once, in custom(), and kept as text; meta_url() later trims that
 * text or looks the kind up in the built-in table.
 */
#include "tolm_meta_lib/meta_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tolm_base/base/channel.h"

namespace tolm_meta_lib::meta_target {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// The built-in services, one line per target that has one.
struct BuiltInService {
  MetaTarget::Kind kind;
  std::string_view url;
};
// Formal has no row here, so meta_url() runs off the end of the table and answers NotImplement. A
// row added for a kind is enough to give it a URL.
constexpr BuiltInService kBuiltInServices[] = {
    {MetaTarget::Dev, "http://meta-dev.tolm.network:1423"},
    {MetaTarget::Test, "http://meta-test.tolm.network:1423"},
};

// field only names the faulty argument in the error; base asks for the stricter check that the
// meta URL needs.
tolm_base::HalvoResult<std::string> parse_absolute(std::string_view text, std::string_view field, bool base) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      "MetaTarget::custom/" + std::string(field) + " error: not an absolute URL: " + u.error().message());
  }
  // "mailto:x" parses as absolute, but has neither an authority nor a path starting with "/", so
  // "view" could not be resolved against it.
  if (base && !u->has_authority() && !u->is_path_absolute()) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      "MetaTarget::custom/" + std::string(field) + " error: not usable as a base URL");
  }
  return std::string(u->buffer());
}

}  // namespace

MetaTarget MetaTarget::from_channel() {
  switch (tolm_base::get_channel()) {
    case tolm_base::TolmChannel::Nightly: return {Dev, {}, {}};
    case tolm_base::TolmChannel::Beta: return {Test, {}, {}};
    case tolm_base::TolmChannel::Stable: break;
  }
  return {Formal, {}, {}};
}

tolm_base::HalvoResult<MetaTarget> MetaTarget::custom(std::string_view meta_url, std::string_view spv_url) {
  HALVO_TRY(std::string meta, parse_absolute(meta_url, "meta_url", true));
  HALVO_TRY(std::string spv, parse_absolute(spv_url, "spv_url", false));
  return MetaTarget{Custom, std::move(meta), std::move(spv)};
}

std::string MetaTarget::to_string() const {
  switch (kind) {
    case Dev: return "dev";
    case Test: return "test";
    case Formal: return "formal";
    case Custom: break;
  }
  return "meta: " + custom_meta_url + ", spv: " + custom_spv_url;
}

tolm_base::HalvoResult<std::string> MetaTarget::meta_url() const {
  if (kind == Custom) {
    std::string url = custom_meta_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  for (const auto& s : kBuiltInServices) {
    if (s.kind == kind) return std::string(s.url);
  }
  return HalvoError(HalvoErrorCode::NotImplement, "not implemented");
}

std::string loggable_url(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return std::string(url);
  boost::urls::url copy(*u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

std::string loggable_text(const MetaTarget& target) {
  // The other kinds print as a fixed word with no URL in it.
  if (target.kind != MetaTarget::Custom) return target.to_string();
  return "meta: " + loggable_url(target.custom_meta_url) + ", spv: " + loggable_url(target.custom_spv_url);
}

}  // namespace tolm_meta_lib::meta_target
