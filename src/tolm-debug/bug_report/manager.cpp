/*
 * Builds the set of panic reporters from the "report" config node and passes a panic on to them.
 * from_process gathers the global config, the process context and the HTTP client, and from_config
 * does the actual work with whatever it is given. A setting that cannot be used is logged and
 * skipped, so a config mistake costs one reporter and not the whole manager. Values from the
 * config are masked before they go into a log line, because webhooks carry their access token in
 * the URL.
 */
#include "tolm_debug/bug_report/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"
#include "tolm_util/util/toml_helper.h"
#include "tolm_debug/bug_report/reporters.h"
#include "tolm_debug/debug_config.h"

namespace tolm_debug::bug_report {
namespace {

constexpr std::string_view kTarget = "tolm_debug::bug_report::manager";

// The kind and contents of a value, as String("..") or Integer(5).
std::string toml_debug(const toml::node& node) {
  std::string_view kind;
  switch (node.type()) {
    case toml::node_type::string: kind = "String"; break;
    case toml::node_type::integer: kind = "Integer"; break;
    case toml::node_type::floating_point: kind = "Float"; break;
    case toml::node_type::boolean: kind = "Boolean"; break;
    // The three date and time types of TOML share one name in the log.
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: kind = "Datetime"; break;
    case toml::node_type::array: kind = "Array"; break;
    case toml::node_type::table: kind = "Table"; break;
    default: kind = "None"; break;
  }
  return fmt::format("{}({})", kind, tolm_util::util::toml_text(node));
}

// Hides in place what a misplaced report setting may carry: values under
// keys that name a secret, and the user info and query values of URLs (a
// webhook's access token).
void redact(toml::node& node) {
  if (toml::table* t = node.as_table()) {
    // The keys are copied and their values replaced after the loop, so the table is not changed
    // while it is being walked. The whole value goes, even if it is a table or an array.
    std::vector<std::string> secret;
    for (auto&& [key, value] : *t) {
      if (names_secret(key.str())) {
        secret.emplace_back(key.str());
      } else {
        redact(value);
      }
    }
    for (const auto& key : secret) t->insert_or_assign(key, "***");
  } else if (toml::array* a = node.as_array()) {
    for (toml::node& v : *a) redact(v);
  } else if (toml::value<std::string>* str = node.as_string()) {
    // A string that does not parse as a URL reference, such as one with a space in it, becomes
    // "***" altogether. A plain word parses as a relative reference and stays readable.
    str->get() = redact_url(str->get());
  }
}

// A value for an error line: a redacted copy, in debug form or as TOML text.
template <class Show>
std::string shown(const toml::node& node, const Show& show) {
  // The config node is const and of an abstract type. Visiting it gives the concrete type that
  // insert() can copy, and the table owns that copy while it is redacted and shown.
  toml::table holder;
  node.visit([&](const auto& v) { holder.insert("v", v); });
  toml::node& copy = *holder.get("v");
  redact(copy);
  return show(copy);
}
std::string shown_debug(const toml::node& node) { return shown(node, toml_debug); }
std::string shown_text(const toml::node& node) { return shown(node, tolm_util::util::toml_text); }

}  // namespace

std::string BuiltinWebhook::url() const {
  return fmt::format("https://{}/robot/send?access_token={}", host, token);
}

std::unique_ptr<BugReportManager> BugReportManager::from_config(const toml::node* report,
                                                                const ReportContext& context,
                                                                const BuiltinWebhook& builtin,
                                                                const HttpPost& post) {
  auto manager = std::make_unique<BugReportManager>();
  if (report != nullptr) {
    if (const toml::table* table = report->as_table()) {
      std::vector<std::string_view> keys;
      for (const auto& [key, value] : *table) keys.push_back(key.str());
      // Sorting makes the load order independent of the table's own, with dingtalk before http.
      std::sort(keys.begin(), keys.end());
      for (std::string_view key : keys) {
        const toml::node& value = *table->get(key);
        // A null pointer marks a value that is not a string, which both known keys reject.
        const std::string* text = value.is_string() ? &value.as_string()->get() : nullptr;
        if (key == "http") {
          if (!text) {
            TOLM_ERROR(kTarget, "unknown report.http config node: {}", shown_debug(value));
            continue;
          }
          TOLM_INFO(kTarget, "load report.http from config: {}", redact_url(*text));
          // create() checks the URL. If it refuses, the error is logged and the remaining keys are
          // still read.
          auto reporter = HttpBugReporter::create(*text, context, post);
          if (!reporter.ok()) {
            TOLM_ERROR(kTarget, "{}", reporter.error().msg());
            continue;
          }
          manager->add(std::move(*reporter));
        } else if (key == "dingtalk") {
          if (!text) {
            TOLM_ERROR(kTarget, "unknown report.dingtalk config node: {}", shown_debug(value));
            continue;
          }
          TOLM_INFO(kTarget, "load report.dingtalk from config: {}", redact_url(*text));
          manager->add(std::make_unique<DingtalkNotifier>(*text, context, post));
        } else {
          // The key has to be tested here as well, because redact() sees only the value and the
          // keys inside it. A top-level "token" would otherwise be printed in full.
          TOLM_ERROR(kTarget, "unknown report config node: {}={}", key,
                     names_secret(key) ? std::string("***") : shown_debug(value));
        }
      }
    } else {
      // A node that is not a table is logged but does not stop the start, so the fallback below
      // can still apply.
      std::string msg = fmt::format("invalid dump config format! content={}", shown_text(*report));
      TOLM_ERROR(kTarget, "{}", msg);
      tolm_base::HalvoError err(tolm_base::HalvoErrorCode::InvalidFormat, msg);
      TOLM_ERROR(kTarget, "load report config error! {}", err.to_string());
    }
  }
  // The built-in webhook is used only if no reporter was loaded, which includes a config whose
  // entries were all rejected. For example, a nightly build whose sole setting is a malformed http
  // URL reports to the webhook, while one valid setting turns it off.
  if (manager->size() == 0 && context.nightly() && !builtin.empty()) {
    manager->add(std::make_unique<DingtalkNotifier>(builtin.url(), context, post));
  }
  return manager;
}

std::unique_ptr<BugReportManager> BugReportManager::from_process(const BuiltinWebhook& builtin) {
  return from_config(DebugConfig::get_global_config("report"), ReportContext::of_process(), builtin,
                     default_http_post());
}

// Reporters run one after another on the calling thread, so a slow one delays those behind it.
// Their results are dropped so that one failure does not keep the others from being tried, and the
// caller gets success in any case.
tolm_base::HalvoResult<void> BugReportManager::notify(std::string_view product_name,
                                                      std::string_view service_name,
                                                      const panic::TolmPanicInfo& info) {
  for (auto& reporter : reporters_) (void)reporter->notify(product_name, service_name, info);
  return {};
}

}  // namespace tolm_debug::bug_report
