#pragma once
// A variable manager with a few fixed variables, shared by the targets that
// read host texts.
#include <memory>

#include "tolm_mini/yro/var_manager.h"

namespace fuzz_support {

inline const std::shared_ptr<tolm_mini::yro::VarManager>& yro_vars() {
  static const auto vars = [] {
    auto m = std::make_shared<tolm_mini::yro::VarManager>();
    m->set_var_for_test("$local_ip_v4", "127.0.0.1");
    m->set_var_for_test("$ip_v6", "");
    m->set_var_for_test("$two", "10.0.0.1 [::1]:80");
    return m;
  }();
  return vars;
}

}  // namespace fuzz_support
