#pragma once
// The input form of the request-front targets: "name: value" lines (one
// blank after the colon dropped, lines without a colon skipped) up to a
// blank line; what follows is the body.

#include <string>
#include <string_view>

#include "tolm_asio/http_client.h"

namespace fuzz_support {

// Takes the header lines off the front of `in`.
inline tolm_asio::HttpHeaders split_headers(std::string_view& in) {
  tolm_asio::HttpHeaders headers;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

}  // namespace fuzz_support
