// The object stack's HTTP application with its post route: what each
// request is answered, through the router's decisions, and the CORS layer;
// in process, and from another stack over a yro stream to vport 84.
#include "tolm_mini/http_yro_server/http_listener.h"

#include <atomic>

#include <gtest/gtest.h>

#include "stack/stack_test_util.h"
#include "tolm_mini_testing/yro_front.h"
#include "tolm_base/log/log.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/stack/non_request_handler.h"

namespace tolm_mini::http_yro_server {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_lib::RouterHandlerAction;
using tolm_lib::RouterHandlerPostObjectRequest;
using tolm_lib::RouterHandlerPostObjectResult;
namespace stack_test = stack::test;

using stack_test::Scripted;

// The holder keeps the request alive until the coroutine is made. The request is moved out of it,
// so the lambda can be called usefully only once.
HalvoResult<tolm_asio::HttpServerResponse> respond(const HttpApp& app, tolm_asio::HttpServerRequest req) {
  auto holder = std::make_shared<tolm_asio::HttpServerRequest>(std::move(req));
  return stack_test::run_coro([&app, holder]() { return app.respond(std::nullopt, std::move(*holder)); });
}

// An error answer tells the peer its code and the code's short text; the
// detail (a message starting with `detail`) is only in this side's log.
void expect_short_answer(const tolm_asio::HttpServerResponse& r, tolm_base::log::ScopedCapture& cap,
                         const std::string& detail) {
  // The code is read back from status and body as a peer would do it; the message must then be the
  // generic text for that code.
  const auto e = tolm_lib::RequestorHelper::error_from_body(r.status, r.body);
  EXPECT_EQ(e.msg(), tolm_lib::RequestorHelper::answer_text(e.code())) << r.body;
  // An empty detail has nothing to look for, and find("") would return 0, failing the npos check
  // below.
  if (detail.empty()) return;
  EXPECT_EQ(r.body.find(detail), std::string::npos) << r.body;
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, tolm_lib::kRequestorHelperTarget,
                            "error answer: status=" + std::to_string(r.status)));
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, tolm_lib::kRequestorHelperTarget, detail)) << detail;
}

// Gives null when the header is absent, which the tests use to show that something was not sent.
const std::string* header(const tolm_asio::HttpServerResponse& r, std::string_view name) {
  return tolm_lib::RequestorHelper::last_header(r.headers, name);
}

// One serving side with its zone, router and listener. local stands before zones because members
// are initialised in that order and zones is built from it. Only zone_peer is later added to the
// zone, so peer plays the outsider.
struct Front {
  tolm_base::DeviceId local = stack_test::device_id_of(0x01);
  tolm_base::DeviceId peer = stack_test::device_id_of(0x02);
  tolm_base::DeviceId zone_peer = stack_test::device_id_of(0x03);
  std::shared_ptr<zone::ZoneManager> zones = std::make_shared<zone::ZoneManager>(local, stack_test::id_of(0x0f));
  std::shared_ptr<tolm_lib::RouterHandlers> router = std::make_shared<tolm_lib::RouterHandlers>();
  // Each look at the clock is a second after the last: every line passes
  // its limiter.
  HttpListener listener{[t = std::make_shared<std::atomic<uint64_t>>(0)] { return t->fetch_add(1'000'000) + 1'000'000; }};
  // Set: requests go to the application from another stack, over yro.
  std::unique_ptr<http_yro_server::test::YroFront> yro;

  // The post route is registered here, before any request can close the route table.
  explicit Front(bool over_yro = false) {
    zones->add_zone_device(zone_peer);
    EXPECT_TRUE(stack::NONRequestHandler::register_on(listener.server(), zones, tolm_lib::NONInputProtocol::HttpYro,
                                                     router)
                    .ok());
    if (over_yro) yro = std::make_unique<http_yro_server::test::YroFront>(listener.handle());
  }

  HalvoResult<tolm_asio::HttpServerResponse> respond(tolm_asio::HttpServerRequest req) {
    if (yro) return yro->respond(req);
    return http_yro_server::respond(listener.server(), std::move(req));
  }
};

// An action with no response attached, for the cases where the handler decides but does not
// answer.
RouterHandlerPostObjectResult act(RouterHandlerAction a) { return {a, std::nullopt}; }
using stack_test::answered;

constexpr uint16_t kDeviceType = 1;

// Runs every case twice, in process and over yro, and expects the same answer from both. Each run
// builds its own Front, so neither handlers nor routes carry over from one case to the next.
TEST(HttpListenerTest, PostsAnsweredAsTheRouterDecides) {
  // Three different objects: obj is posted, other lends a wrong id, and reply is what the handler
  // returns. As reply differs from obj, an echoed request could not pass for an answer.
  const auto obj = stack_test::device_object(4);
  const auto other = stack_test::device_object(8);
  const auto reply = stack_test::device_object(5);
  const std::string body(obj.raw.begin(), obj.raw.end());
  struct Case {
    const char* name;
    std::vector<HalvoResult<RouterHandlerPostObjectResult>> handlers;  // for DEC 0x51, in order
    std::vector<std::pair<std::string, std::string>> extra;            // headers beside the usual ones
    std::string body;
    unsigned status;
    // Looked for in the captured log, and required to be absent from the body. Empty where only
    // the short answer is checked.
    std::string msg_prefix;
  };
  const std::string id = obj.id.to_string();
  // Next hands over to the second handler, so its reply gives 200. Reject ends the matter: 403,
  // although the second handler would have answered. An empty body gives 501 even with a handler
  // that has a reply, the same status as having no handler at all.
  const std::vector<Case> cases = {
      {"no action", {answered(reply)}, {}, body, 200, ""},
      {"get-object", {answered(reply)}, {{"tolm-non-action", "get-object"}}, body, 400,
       "invalid non post_object action! GetObject"},
      {"empty body", {answered(reply)}, {}, "", 501, ""},
      {"next then the second", {act(RouterHandlerAction::Next), answered(reply)}, {}, body, 200, ""},
      {"reject", {act(RouterHandlerAction::Reject), answered(reply)}, {}, body, 403, "non h0 rejected"},
      {"drop", {act(RouterHandlerAction::Drop)}, {}, body, 406, "non h0 dropped"},
      {"response without one", {act(RouterHandlerAction::Response)}, {}, body, 500,
       std::string(tolm_lib::kEmptyHandlerResponseText)},
      {"no handler", {}, {}, body, 501, ""},
      {"bad dec id", {answered(reply)}, {{"tolm-dec-id", "zz"}}, body, 400, "invalid header format: tolm-dec-id = zz"},
      {"id mismatch", {answered(reply)}, {{"tolm-object-id", other.id.to_string()}}, body, 500, "unmatch object id: "},
  };
  for (const bool over_yro : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (over_yro ? " over yro" : ""));
    Front f(over_yro);
    // The capture must be in place before the request is sent, because the error checks search
    // what was logged while it was answered.
    tolm_base::log::ScopedCapture cap;
    std::vector<std::shared_ptr<Scripted>> handlers;
    for (size_t i = 0; i < c.handlers.size(); ++i) {
      handlers.push_back(std::make_shared<Scripted>(c.handlers[i]));
      // The handlers are named h0, h1 and so on in order of adding; the expected texts "non h0
      // rejected" and "non h0 dropped" rest on these names.
      f.router->add_handler("h" + std::to_string(i), stack_test::id_of(0x51), kDeviceType, RouterHandlerAction::Default,
                            handlers.back());
    }
    tolm_asio::HttpServerRequest req{"POST", "/non/", {}, c.body};
    req.headers = {{"tolm-dec-id", stack_test::id_of(0x51).to_string()},
                   {"tolm-remote-device", f.peer.to_string()},
                   {"tolm-object-id", id}};
    // An extra header replaces the usual one of the same name instead of joining it. In "id
    // mismatch" the id of obj is taken out and that of other put in, so the request names one id
    // only.
    for (const auto& [k, v] : c.extra) {
      tolm_lib::RequestorHelper::remove_header(req.headers, k);
      req.headers.emplace_back(k, v);
    }
    auto r = f.respond(std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      // Stops the case here if the header is missing, as the next check dereferences it.
      ASSERT_NE(header(*r, "tolm-object-id"), nullptr);
      EXPECT_EQ(*header(*r, "tolm-object-id"), reply.id.to_string());
      EXPECT_EQ(r->body, std::string(reply.raw.begin(), reply.raw.end()));
      EXPECT_EQ(r->content_type, "application/octet-stream");
    } else {
      EXPECT_EQ(r->content_type, "application/json");
      expect_short_answer(*r, cap, c.msg_prefix);
    }
  }
}

// Checks which requests are turned away before a handler sees them, and what a handler is told
// about the rest. The one handler always says Next, so a request that gets through ends in 501 and
// leaves an entry in handler->seen.
TEST(HttpListenerTest, WhatThePostHandlerChecksBeforeTheRouter) {
  const auto obj = stack_test::device_object(6);
  const auto other = stack_test::device_object(7);
  const std::string body(obj.raw.begin(), obj.raw.end());
  Front f;
  tolm_base::log::ScopedCapture cap;
  auto handler = std::make_shared<Scripted>(act(RouterHandlerAction::Next));
  f.router->add_handler("h", stack_test::id_of(0x51), kDeviceType, RouterHandlerAction::Default, handler);
  // Posts to "/non" while the table test above uses "/non/"; the post route is expected to take
  // both.
  auto post = [&](tolm_asio::HttpHeaders headers, std::string b) {
    return respond(f.listener.server(), tolm_asio::HttpServerRequest{"POST", "/non", std::move(headers), std::move(b)});
  };
  const std::string dec = stack_test::id_of(0x51).to_string();

  // The computed id must be the one the peer names.
  auto mismatch = post({{"tolm-dec-id", dec}, {"tolm-remote-device", f.peer.to_string()},
                        {"tolm-object-id", other.id.to_string()}}, body);
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(mismatch->status, 500U);
  expect_short_answer(*mismatch, cap, "unmatch object id: ");
  auto no_id = post({{"tolm-dec-id", dec}, {"tolm-remote-device", f.peer.to_string()}}, body);
  // Body and status are those of an unrouted path, so only the logged detail shows that a missing
  // header was the cause.
  EXPECT_EQ(no_id->status, 404U);
  EXPECT_EQ(no_id->body, R"({"code":"4","msg":"not found"})");
  expect_short_answer(*no_id, cap, "header not found: tolm-object-id");
  // A body past the largest object is not decoded.
  auto big = post({{"tolm-dec-id", dec}, {"tolm-remote-device", f.peer.to_string()},
                   {"tolm-object-id", obj.id.to_string()}},
                  std::string(stack::NONRequestHandler::kMaxPostBodyBytes + 1, 'x'));
  // One byte over the limit. The id mismatch above is a 500 too, so the status alone would not
  // tell the two apart; the code in the body does.
  EXPECT_EQ(big->status, 500U);
  EXPECT_EQ(tolm_lib::RequestorHelper::error_from_body(big->status, big->body).code(), HalvoErrorCode::OutOfLimit);
  // Covers all three requests so far: wrong id, no id and oversized body were each stopped before
  // the handler.
  EXPECT_TRUE(handler->seen.empty());

  // tolm-source counts only from a device of this zone.
  for (const auto& [sender, expect] : {std::pair{f.peer, f.peer}, std::pair{f.zone_peer, f.local}}) {
    // Both senders claim to speak for f.local. f.peer is outside the zone, so its claim is ignored
    // and it stays the source; zone_peer was added to the zone by Front, so its claim is taken.
    auto r = post({{"tolm-dec-id", dec}, {"tolm-remote-device", sender.to_string()},
                   {"tolm-source", f.local.to_string()}, {"tolm-object-id", obj.id.to_string()},
                   {"tolm-req-path", "%2Fabc%2Fx"}, {"tolm-flags", "7"}}, body);
    // The handler passed with Next and no other is left to answer.
    EXPECT_EQ(r->status, 501U);
  }
  // Must stop the test on failure, since the checks below index both entries.
  ASSERT_EQ(handler->seen.size(), 2U);
  EXPECT_EQ(handler->seen[0].common.source.zone.device, f.peer);
  EXPECT_EQ(handler->seen[0].common.source.zone.zone_category, tolm_lib::DeviceZoneCategory::OtherZone);
  EXPECT_EQ(handler->seen[1].common.source.zone.device, f.local);
  EXPECT_EQ(handler->seen[1].common.source.zone.zone_category, tolm_lib::DeviceZoneCategory::CurrentDevice);
  const auto& seen = handler->seen[0];
  EXPECT_EQ(seen.common.source.protocol, tolm_lib::NONInputProtocol::HttpYro);
  EXPECT_EQ(seen.common.source.dec, stack_test::id_of(0x51));
  // The header carried "%2Fabc%2Fx": the handler gets the path percent-decoded, and the flags "7"
  // as a number.
  EXPECT_EQ(seen.common.req_path, "/abc/x");
  EXPECT_EQ(seen.common.flags, 7U);
  EXPECT_EQ(seen.object.object_raw, obj.raw);
}

// Follows requests that no added route takes, first without Origin and then with it, and ends with
// the closed route table.
TEST(HttpListenerTest, DefaultEndpointAndCors) {
  Front f;
  tolm_base::log::ScopedCapture capture;
  // "/non" has a route for POST only, so GET and PUT there fall through to the "*" fallback.
  // "/x/y?q=1" is logged without its query, which is why the expected text is built with
  // target_path.
  for (const auto& [method, path] : {std::pair{"GET", "/favicon.ico"}, std::pair{"GET", "/non/"},
                                     std::pair{"PUT", "/non"}, std::pair{"POST", "/x/y?q=1"}, std::pair{"GET", "/"}}) {
    SCOPED_TRACE(path);
    auto r = respond(f.listener.server(), tolm_asio::HttpServerRequest{method, path, {}, ""});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404U);
    EXPECT_EQ(r->content_type, "application/json");
    const std::string msg = fmt::format("request not handled: method={}, path={}", method, target_path(path));
    EXPECT_EQ(r->body, R"({"code":"4","msg":"not found"})");
    EXPECT_TRUE(capture->contains(tolm_base::log::LogLevel::Warn, kHttpListenerTarget, msg));
    // CORS headers depend on the request having an Origin, and these have none.
    EXPECT_EQ(header(*r, "access-control-allow-origin"), nullptr);
  }

  // The name is sent as "Origin" here and as "origin" in the preflight; both must be recognised,
  // as header names ignore case.
  auto with_origin = respond(f.listener.server(),
                             tolm_asio::HttpServerRequest{"GET", "/favicon.ico", {{"Origin", "http://a.example"}}, ""});
  ASSERT_TRUE(with_origin.ok());
  // The endpoint's answer stays a 404; the CORS layer only adds headers, to errors as well as
  // successes.
  EXPECT_EQ(with_origin->status, 404U);
  EXPECT_EQ(*header(*with_origin, "access-control-allow-origin"), "*");
  EXPECT_EQ(*header(*with_origin, "access-control-expose-headers"), "*");
  EXPECT_EQ(*header(*with_origin, "access-control-allow-credentials"), "true");

  // A preflight is answered before any route, for any path.
  auto pre = respond(f.listener.server(),
                     tolm_asio::HttpServerRequest{"OPTIONS", "/non/", {{"origin", "http://a.example"}}, ""});
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->status, 200U);
  EXPECT_EQ(*header(*pre, "access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(*header(*pre, "access-control-max-age"), "86400");
  EXPECT_EQ(*header(*pre, "access-control-allow-origin"), "*");
  EXPECT_EQ(*header(*pre, "access-control-allow-headers"), "*");
  // Without Origin an OPTIONS is a request like any other.
  auto plain = respond(f.listener.server(), tolm_asio::HttpServerRequest{"OPTIONS", "/non/", {}, ""});
  // It reaches the "*" fallback, whose empty method takes OPTIONS too.
  EXPECT_EQ(plain->status, 404U);

  // Routes are fixed once the application serves.
  EXPECT_EQ(f.listener.server().add_route("GET", "/late", &HttpListener::default_endpoint).error().code(),
            HalvoErrorCode::ErrorState);
}

}  // namespace
}  // namespace tolm_mini::http_yro_server
