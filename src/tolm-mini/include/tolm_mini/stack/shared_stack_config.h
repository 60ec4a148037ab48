#pragma once
// The object stack's configuration record and the shared record the start-up
// builds once from it and the transport parameters. The daemon never reads
// the record from a file: the defaults here are what it runs with. Nothing
// in this system reads opt_value, flag_a to flag_d, local_addrs or
// second_local_addr; they are kept as the record has them (nothing listens
// on the two addresses: the HTTP application is served over yro only, on
// the ports of yro_vports).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/endpoint.h"
#include "tolm_meta_lib/meta_target.h"
#include "tolm_mini/yro/yro_loader.h"

namespace tolm_mini::stack {

struct SharedTolmStackInterfaces {
  std::vector<uint16_t> yro_vports;
  std::vector<tolm_base::SocketAddr> local_addrs;
  tolm_base::SocketAddr second_local_addr;
};

struct SharedTolmStackConfig {
  std::optional<std::variant<std::string, std::vector<std::string>>> opt_value;
  bool flag_a = true;
  bool flag_b = true;
  std::vector<uint16_t> yro_vports;
  std::vector<tolm_base::SocketAddr> local_addrs;
  tolm_base::SocketAddr second_local_addr;
  tolm_meta_lib::MetaTarget meta_target;
  bool flag_c = true;
  bool flag_d = true;

  // yro_vports [84], local_addrs [127.0.0.1:1318], 127.0.0.1:1319, the
  // channel's meta target.
  static SharedTolmStackConfig default_config();
  static SharedTolmStackInterfaces default_interfaces();
  friend bool operator==(const SharedTolmStackConfig&, const SharedTolmStackConfig&) = default;
};

class SharedTolmStackInfo {
 public:
  [[nodiscard]] static std::shared_ptr<const SharedTolmStackInfo> new_shared(SharedTolmStackConfig config,
                                                                             yro::YroStackParams yro_params);
  const SharedTolmStackConfig& config() const { return config_; }
  const yro::YroStackParams& yro_params() const { return yro_params_; }
  bool flag_e() const { return flag_e_; }
  bool flag_f() const { return flag_f_; }

 private:
  SharedTolmStackInfo(SharedTolmStackConfig config, yro::YroStackParams yro_params)
      : config_(std::move(config)), yro_params_(std::move(yro_params)) {}
  SharedTolmStackConfig config_;
  yro::YroStackParams yro_params_;
  bool flag_e_ = false;
  bool flag_f_ = true;
};

}  // namespace tolm_mini::stack
