/*
 * Checks that encoding an object into a response sets one id header, fills body and content type
 * when there are bytes, and keeps the status.
 */
#include "tolm_mini/stack/non_request_handler.h"

#include <gtest/gtest.h>

namespace tolm_mini::stack {
namespace {

// Collects both spellings of the header, so a leftover under the other one would show up as a
// second entry.
std::vector<std::string> object_ids(const tolm_asio::HttpServerResponse& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k == "tolm-object-id" || k == "Tolm-Object-Id") out.push_back(v);
  return out;
}

TEST(NONRequestHandlerTest, EncodeObjectResponse) {
  tolm_base::ObjectId::Bytes b;
  b.fill(7);
  const tolm_base::ObjectId id(b);
  {
    tolm_asio::HttpServerResponse r;
    r.status = 201;
    // The stale value must be replaced, not joined by a second header.
    r.headers.emplace_back("Tolm-Object-Id", "stale");
    NONRequestHandler::encode_object_response(r, {id, {1, 2, 3}, std::nullopt});
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(object_ids(r), std::vector<std::string>{id.to_string()});
    EXPECT_EQ(r.body, std::string("\x01\x02\x03"));
    EXPECT_EQ(r.content_type, "application/octet-stream");
  }
  {
    tolm_asio::HttpServerResponse r;
    // Without bytes the id still goes out, but no content type is set.
    NONRequestHandler::encode_object_response(r, {id, {}, std::nullopt});
    EXPECT_EQ(object_ids(r), std::vector<std::string>{id.to_string()});
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
  }
}

}  // namespace
}  // namespace tolm_mini::stack
