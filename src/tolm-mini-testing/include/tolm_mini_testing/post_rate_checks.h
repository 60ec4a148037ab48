#pragma once
// What the tests of the post rate check wherever the posts come from: a
// request front holding each remote device to one post a second with a burst
// of three.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"

namespace tolm_mini::stack::test {

// `send()` posts once from the device whose id `from` is and returns the
// front's answer; `calls` counts the posts the handler behind the front saw;
// `a_second_later()` moves the front's limiter a second on. Three posts pass,
// the fourth is refused (OutOfLimit, logged with the device) before the
// handler sees it, and a second later one passes again.
template <class Send, class Later>
void expect_the_rate_holds_posts(Send&& send, const std::atomic<int>& calls, const std::string& from,
                                 Later&& a_second_later) {
  for (int i = 0; i < 3; ++i) {
    auto r = send();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200U) << r->body;
  }
  EXPECT_EQ(calls.load(), 3);
  tolm_base::log::ScopedCapture cap;
  auto over = send();
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->status, 500U);
  const auto e = tolm_lib::RequestorHelper::error_from_body(over->status, over->body);
  EXPECT_EQ(e.code(), tolm_base::HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(e.msg(), "out of limit");
  EXPECT_TRUE(cap->contains("post rate of " + from));
  EXPECT_EQ(calls.load(), 3);
  a_second_later();
  auto later = send();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->status, 200U);
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace tolm_mini::stack::test
