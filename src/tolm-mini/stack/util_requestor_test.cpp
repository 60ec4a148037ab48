// The OOD walk over a searcher of scripted objects: each way it ends, and
// the owner graphs from outside that must not keep it walking.
#include "tolm_mini/stack/util_requestor.h"

#include <map>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/people.h"
#include "tolm_test/run_coro.h"

namespace tolm_mini::stack {
namespace {

using tolm_base::AnyNamedObject;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::StandardObject;

// The default id of the given type supplies everything but byte 31, so ids of one type differ by n
// alone.
template <class Id>
ObjectId id_n(uint8_t n) {
  ObjectId id = Id().object_id();
  id.as_mut_slice()[31] = n;
  return id;
}
ObjectId device(uint8_t n) { return id_n<DeviceId>(n); }
ObjectId people(uint8_t n) { return id_n<tolm_base::PeopleId>(n); }
ObjectId file(uint8_t n) { return id_n<tolm_base::FileId>(n); }

// Builds a minimal file object. The builder call needs an owner id, so the ownerless case passes a
// default one and clears the field after the build.
std::shared_ptr<const AnyNamedObject> file_owned_by(std::optional<ObjectId> owner) {
  auto f = tolm_base::new_file(owner.value_or(ObjectId()), 1, tolm_base::HashValue(), tolm_base::ChunkList{}).build();
  if (!owner) f.desc.owner = std::nullopt;
  auto any = std::make_shared<AnyNamedObject>();
  any->value = StandardObject{std::move(f)};
  return any;
}

// Each id must be a device id, since the conversion is dereferenced unchecked.
std::shared_ptr<const AnyNamedObject> people_with(std::vector<ObjectId> oods) {
  tolm_base::objects::people::PeopleBodyContent body;
  for (const auto& d : oods) body.ood_list.push_back(*DeviceId::try_from(d));
  auto p = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(
               tolm_base::objects::people::PeopleDescContent{}, std::move(body))
               .build();
  auto any = std::make_shared<AnyNamedObject>();
  any->value = StandardObject{std::move(p)};
  return any;
}

// A searcher answering from two maps: an id in failing gives its error, even if it is also in
// objects, and an id in neither gives NotFound. The asked list keeps every id in order, failed
// searches included, so its size is the number of searches made.
class Scripted final : public OodObjectSearcher {
 public:
  std::map<ObjectId, std::shared_ptr<const AnyNamedObject>> objects;
  std::map<ObjectId, HalvoError> failing;
  std::vector<ObjectId> asked;

  boost::asio::awaitable<HalvoResult<std::shared_ptr<const AnyNamedObject>>> search(uint32_t,
                                                                                  ObjectId id) override {
    asked.push_back(id);
    if (auto it = failing.find(id); it != failing.end()) co_return it->second;
    auto it = objects.find(id);
    if (it == objects.end()) co_return HalvoError(HalvoErrorCode::NotFound, "not here");
    co_return it->second;
  }
};

// Runs each row against its own searcher and checks the result, the message and the number of
// searches. The count shows that the walk stops as soon as it has its answer.
TEST(OodResolverTest, EachWayTheWalkEnds) {
  const ObjectId d7 = device(7);
  const ObjectId d8 = device(8);
  struct Case {
    const char* name;
    std::function<void(Scripted&)> setup;
    ObjectId start;
    std::optional<ObjectId> owner;
    std::vector<ObjectId> expect;  // empty: NotFound
    // A prefix of the error text, so a row can leave out what follows, such as the text of a
    // search error.
    std::string msg;
    // Includes the search for the start object, so no row has less than 1.
    size_t searches;
  };
  const std::vector<Case> cases = {
      {"unknown device is itself", [](Scripted&) {}, d7, std::nullopt, {d7}, "", 1},
      {"owned by a device, no owner search",
       [&](Scripted& s) { s.objects[file(1)] = file_owned_by(d7); }, file(1), std::nullopt, {d7}, "", 1},
      {"people with an empty ood list",
       [&](Scripted& s) {
         // The second search loads people(2). Its list reads without error but is empty, which
         // counts as NotFound and not as an empty success.
         s.objects[file(1)] = file_owned_by(people(2));
         s.objects[people(2)] = people_with({});
       },
       file(1), std::nullopt, {}, "get ood list from object ood_list empty: " + people(2).to_string(), 2},
      {"owner is itself",
       [&](Scripted& s) { s.objects[file(1)] = file_owned_by(file(1)); }, file(1), std::nullopt, {},
       "object invalid owner: obj=" + file(1).to_string() + ", owner=" + file(1).to_string(), 1},
      {"a chain to a people's oods",
       [&](Scripted& s) {
         // Three searches: file(1), file(2) and people(3). The list then ends the walk, and its
         // devices are not searched.
         s.objects[file(1)] = file_owned_by(file(2));
         s.objects[file(2)] = file_owned_by(people(3));
         // Listed with the higher number first, so the expected {d8, d7} also shows that the order
         // of the list is kept.
         s.objects[people(3)] = people_with({d8, d7});
       },
       file(1), std::nullopt, {d8, d7}, "", 3},
      {"the caller's owner for an object nowhere",
       [&](Scripted& s) { s.objects[people(3)] = people_with({d7}); }, file(1), people(3), {d7}, "", 2},
      {"an object nowhere without owner", [](Scripted&) {}, file(1), std::nullopt, {},
       "object not found or owner not specified: " + file(1).to_string(), 1},
      {"owner is itself, object nowhere", [](Scripted&) {}, file(1), file(1), {},
       "object invalid owner: obj=" + file(1).to_string(), 1},
      {"an object without owner", [&](Scripted& s) { s.objects[file(1)] = file_owned_by(std::nullopt); }, file(1),
       std::nullopt, {}, "object owner not found : " + file(1).to_string(), 1},
      {"a failing search walks on without the object",
       [&](Scripted& s) { s.failing.emplace(file(1), HalvoError(HalvoErrorCode::ConnectFailed, "meta")); }, file(1),
       d7, {d7}, "", 1},
      {"an owner nowhere",
       [&](Scripted& s) { s.objects[file(1)] = file_owned_by(people(2)); }, file(1), std::nullopt, {},
       "search object owner failed: " + people(2).to_string(), 2},
      {"a cycle",
       [&](Scripted& s) {
         // The walk loads file(1), file(2) and file(3). It then finds that file(3) is owned by
         // file(1), which it has visited, so there is no fourth search.
         s.objects[file(1)] = file_owned_by(file(2));
         s.objects[file(2)] = file_owned_by(file(3));
         s.objects[file(3)] = file_owned_by(file(1));
       },
       file(1), std::nullopt, {}, "object owner cycle: obj=" + file(3).to_string(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the resolver, so the searches can still be counted after the walk.
    auto s = std::make_shared<Scripted>();
    c.setup(*s);
    OodResolver r(s, *DeviceId::try_from(d8));
    // Must be in place before the walk runs, or the warning checked below would be missed.
    tolm_base::log::ScopedCapture cap;
    auto got = tolm_test::run_coro([&]() { return r.resolve_ood(c.start, c.owner); });
    EXPECT_EQ(s->asked.size(), c.searches);
    // A successful walk in this table has at least one device, which leaves the empty list free to
    // mean failure.
    if (c.expect.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), HalvoErrorCode::NotFound);
      EXPECT_TRUE(got.error().msg().starts_with(c.msg)) << got.error().msg();
      // The same prefix must be in the log, as not_found writes one text to both places.
      EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Warn, kOodResolverTarget, c.msg));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    std::vector<ObjectId> ids;
    for (const auto& d : *got) ids.push_back(d.object_id());
    EXPECT_EQ(ids, c.expect);
  }
}

// Tests both sides of the depth bound: the longest chain that still resolves, and one that is a
// single file longer.
TEST(OodResolverTest, AChainPastTheBoundIsRefused) {
  // file(1) -> file(2) -> ... -> file(n) -> a device.
  auto chain = [](uint8_t n) {
    auto s = std::make_shared<Scripted>();
    // The sum i + 1 is an int, hence the cast back to the type file() takes. For n = 3 the loop
    // links 1 to 2 and 2 to 3, and the line after it gives file(3) to the device.
    for (uint8_t i = 1; i < n; ++i) s->objects[file(i)] = file_owned_by(file(static_cast<uint8_t>(i + 1)));
    s->objects[file(n)] = file_owned_by(device(9));
    return s;
  };
  // With 16 files the walk reaches file(16) at depth 15. Its owner is a device, which is returned
  // before the bound is tested.
  auto within = chain(OodResolver::kMaxDepth);
  OodResolver ok(within, *DeviceId::try_from(device(8)));
  auto got = tolm_test::run_coro([&]() { return ok.resolve_ood(file(1), std::nullopt); });
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->front().object_id(), device(9));

  // With 17 files, file(16) is again reached at depth 15, but its owner is file(17). The bound
  // refuses that step.
  auto past = chain(OodResolver::kMaxDepth + 1);
  OodResolver bounded(past, *DeviceId::try_from(device(8)));
  auto refused = tolm_test::run_coro([&]() { return bounded.resolve_ood(file(1), std::nullopt); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), HalvoErrorCode::NotFound);
  EXPECT_TRUE(refused.error().msg().starts_with("object owner chain past 16 links")) << refused.error().msg();
  // The refusal comes before the search, so file(17) is never asked for: 16 searches, one for each
  // file from 1 to 16.
  EXPECT_EQ(past->asked.size(), OodResolver::kMaxDepth);
}

// Goes through the requestor rather than the resolver, to check that the device comes back as an
// object id in the response list.
TEST(OodResolverTest, TheUtilRequestorAnswersTheList) {
  auto s = std::make_shared<Scripted>();
  s->objects[file(1)] = file_owned_by(device(7));
  UtilRequestor util(OodResolver(s, *DeviceId::try_from(device(8))));
  tolm_lib::UtilGetOODOutputRequest req;
  req.object_id = file(1);
  auto got = tolm_test::run_coro([&]() { return util.get_ood(req); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->list, std::vector<ObjectId>{device(7)});
}

}  // namespace
}  // namespace tolm_mini::stack
