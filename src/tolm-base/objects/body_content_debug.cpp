// The one-line debug texts of the standard body contents, as a body's debug
// text embeds them: the type name and the fields in braces, ids as their
// base58 text, chunk ids as "ChunkId: <base58>".
#include <string>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/objects/contract.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/people.h"
#include "tolm_base/objects/proof_of_service.h"

namespace tolm_base::objects {

namespace {

using Composite = DebugWriter::Composite;

// A list of values written by their text form (ids, endpoints) or their own
// debug text (chunk ids).
template <class T, class F>
void text_list(DebugWriter& w, const std::vector<T>& items, F&& text) {
  // The items carry no name, hence the empty first argument. An empty vector just opens and closes
  // the list.
  auto list = w.open_list();
  for (const auto& it : items) list.item({}, [&](DebugWriter& o) { o.write(text(it)); });
  list.close();
}

// A free function template, so that to_text<DeviceId> and the like can be passed as the text
// argument; a member function could not be called as text(it).
template <class T>
std::string to_text(const T& v) {
  return v.to_string();
}

// Chunk ids go through debug_string, which adds the prefix that to_string leaves out.
std::string chunk_text(const chunk::ChunkId& id) { return id.debug_string(); }

// An absent mode prints as None. Only ActiveStandby is tested by name and whatever else is set
// prints as Standalone, so a further mode would need its own branch here.
void work_mode(DebugWriter& w, const std::optional<people::OODWorkMode>& m) {
  if (!m) {
    w.write("None");
    return;
  }
  w.write(*m == people::OODWorkMode::ActiveStandby ? "Some(ActiveStandby)" : "Some(Standalone)");
}

// Takes the same kind of text function as text_list, but for one value that may be absent: None,
// or Some around the text.
template <class T, class F>
void text_option(DebugWriter& w, const std::optional<T>& v, F&& text) {
  if (!v) {
    w.write("None");
    return;
  }
  w.open_tuple("Some").item({}, [&](DebugWriter& o) { o.write(text(*v)); }).close();
}

// Shared by the contents whose text is a single data field; the caller passes the type name to
// print, since the helper sees only the bytes.
std::string bytes_struct(std::string_view name, const std::vector<uint8_t>& data) {
  DebugWriter w;
  w.open_struct(name).item("data", [&](DebugWriter& o) { write_debug(o, data); }).close();
  return std::move(w).take();
}

// Writes whichever of the three alternatives the variant holds. get_if gives null for one that is
// not held, so the tests can run in turn.
void chunk_list(DebugWriter& w, const file::ChunkList& list) {
  if (const auto* l = std::get_if<file::ChunkInList>(&list.value)) {
    w.open_tuple("ChunkInList").item({}, [&](DebugWriter& o) { text_list(o, l->list, chunk_text); }).close();
  } else if (const auto* f = std::get_if<file::ChunkInFile>(&list.value)) {
    w.open_tuple("ChunkInFile").item({}, [&](DebugWriter& o) { o.write(f->file_id.to_string()); }).close();
  } else {
    // The last alternative is fetched with std::get, which throws std::bad_variant_access if the
    // variant holds something else; a fourth alternative would need a branch before this one.
    const auto& b = std::get<file::ChunkInBundle>(list.value).bundle;
    w.open_tuple("ChunkInBundle")
        .item({},
              [&](DebugWriter& o) {
                // The bundle is nested as a struct inside the tuple. Its hash_method is a fixed
                // text, not a value read from b.
                o.open_struct("ChunkBundle")
                    .item("list", [&](DebugWriter& i) { text_list(i, b.list, chunk_text); })
                    .item("hash_method", [&](DebugWriter& i) { i.write("Serial"); })
                    .close();
              })
        .close();
  }
}

}  // namespace

// The item calls set the order of the fields in the text, so moving one changes the output. Ids
// and endpoints are written by their to_string text, the last two fields by write_debug.
std::string device::DeviceBodyContent::debug_string() const {
  DebugWriter w;
  w.open_struct("DeviceBodyContent")
      .item("endpoints", [&](DebugWriter& o) { text_list(o, endpoints, to_text<Endpoint>); })
      .item("sn_list", [&](DebugWriter& o) { text_list(o, sn_list, to_text<DeviceId>); })
      .item("passive_pn_list", [&](DebugWriter& o) { text_list(o, passive_pn_list, to_text<DeviceId>); })
      .item("name", [&](DebugWriter& o) { write_debug(o, name); })
      .item("yro_version", [&](DebugWriter& o) { write_debug(o, yro_version); })
      .close();
  return std::move(w).take();
}

std::string people::PeopleBodyContent::debug_string() const {
  DebugWriter w;
  w.open_struct("PeopleBodyContent")
      .item("ood_work_mode", [&](DebugWriter& o) { work_mode(o, ood_work_mode); })
      .item("ood_list", [&](DebugWriter& o) { text_list(o, ood_list, to_text<DeviceId>); })
      .item("name", [&](DebugWriter& o) { write_debug(o, name); })
      .item("icon", [&](DebugWriter& o) { text_option(o, icon, to_text<file::FileId>); })
      .close();
  return std::move(w).take();
}

std::string group::SimpleGroupBodyContent::debug_string() const {
  DebugWriter w;
  w.open_struct("SimpleGroupBodyContent")
      .item("members", [&](DebugWriter& o) { text_list(o, members, to_text<ObjectId>); })
      .item("ood_list", [&](DebugWriter& o) { text_list(o, ood_list, to_text<DeviceId>); })
      .item("ood_work_mode", [&](DebugWriter& o) { work_mode(o, ood_work_mode); })
      .close();
  return std::move(w).take();
}

// Members and directors are structs rather than plain ids, so text_list does not fit; each list is
// built by hand, with one nested struct per element.
std::string group::OrgBodyContent::debug_string() const {
  DebugWriter w;
  w.open_struct("OrgBodyContent")
      .item("members",
            [&](DebugWriter& o) {
              auto list = o.open_list();
              for (const auto& m : members) {
                list.item({}, [&](DebugWriter& i) {
                  i.open_struct("OrgMember")
                      .item("id", [&](DebugWriter& f) { f.write(m.id.to_string()); })
                      .item("right", [&](DebugWriter& f) { write_debug(f, m.right); })
                      .item("shares", [&](DebugWriter& f) { write_debug(f, m.shares); })
                      .close();
                });
              }
              list.close();
            })
      .item("directors",
            [&](DebugWriter& o) {
              auto list = o.open_list();
              for (const auto& d : directors) {
                list.item({}, [&](DebugWriter& i) {
                  i.open_struct("Director")
                      .item("id", [&](DebugWriter& f) { f.write(d.id.to_string()); })
                      .item("right", [&](DebugWriter& f) { write_debug(f, d.right); })
                      .close();
                });
              }
              list.close();
            })
      .item("total_equity", [&](DebugWriter& o) { write_debug(o, total_equity); })
      .close();
  return std::move(w).take();
}

std::string file::FileBodyContent::debug_string() const {
  DebugWriter w;
  // The objects:: prefix is needed: inside this member function the plain name chunk_list finds
  // the field, not the helper above.
  w.open_struct("FileBodyContent").item("chunk_list", [&](DebugWriter& o) { objects::chunk_list(o, chunk_list); }).close();
  return std::move(w).take();
}

// The variant's name stands in for the type's.
std::string dir::DirBodyContent::debug_string() const {
  DebugWriter w;
  if (const auto* chunk = std::get_if<chunk::ChunkId>(&value)) {
    w.open_tuple("Chunk").item({}, [&](DebugWriter& o) { o.write(chunk->debug_string()); }).close();
  } else {
    // A value that is not a chunk id has to be an ObjList, or the std::get below throws.
    w.open_tuple("ObjList")
        .item({},
              [&](DebugWriter& o) {
                auto map = o.open_map();
                for (const auto& entry : std::get<ObjList>(value)) {
                  // The key is passed as finished text and the value through a callback. Entries
                  // are added in the iteration order of ObjList; nothing is sorted here.
                  map.item(entry.first.to_string(), [&](DebugWriter& i) { write_debug(i, entry.second); });
                }
                map.close();
              })
        .close();
  }
  return std::move(w).take();
}

std::string proof_of_service::ProofOfServiceBodyContent::debug_string() const {
  return bytes_struct("ProofOfServiceBodyContent", data);
}

std::string contract::ContractBodyContent::debug_string() const {
  return bytes_struct("ContractBodyContent", data);
}

}  // namespace tolm_base::objects
