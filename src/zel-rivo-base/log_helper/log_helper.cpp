/*
 * Brackets a scope in the log: the constructor writes the label with "start", the destructor
 * writes it with "complete".
 */
#include "zel_rivo_base/log_helper.h"

#include "tolm_base/log/log.h"

namespace zel_rivo_base::log_helper {
namespace {
constexpr std::string_view kTarget = "zel_rivo_base::log_helper";
}

LogHelper::LogHelper(std::string label) : label_(std::move(label)) { TOLM_INFO(kTarget, "{} start", label_); }

LogHelper::~LogHelper() { TOLM_INFO(kTarget, "{} complete", label_); }

}  // namespace zel_rivo_base::log_helper
