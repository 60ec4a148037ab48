/*
 * Models the event entries of a block as a tagged union paired with a result. MetaEvent holds one
 * payload struct in a variant whose index is the tag, and BlockEventRecord puts that event before
 * its EventResult. Tags 0, 7 and 9 share IdEvent, so readers must go by kind() and not by the
 * payload type.
 */
#pragma once
// The events that blocks of the second and third body forms list, each with
// a small result record. Their meanings are the meta chain's.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/name.h"
#include "tolm_base/objects/tx.h"
#include "tolm_base_meta/extension/extension_data.h"

namespace tolm_base_meta::event {

using tolm_base::CoinTokenId;
using tolm_base::ObjectId;

struct IdEvent {
  ObjectId id;
  HALVO_RAW_FIELDS(id)
  friend bool operator==(const IdEvent&, const IdEvent&) = default;
};
struct NameEvent {
  std::string name;
  HALVO_RAW_FIELDS(name)
  friend bool operator==(const NameEvent&, const NameEvent&) = default;
};
struct NameStatusEvent {
  std::string name;
  tolm_base::base::name::NameStatus status;
  HALVO_RAW_FIELDS(name, status)
  friend bool operator==(const NameStatusEvent&, const NameStatusEvent&) = default;
};
// The fields after the name take 8 + 32 + 1 + 8 + 8 = 57 bytes, with code between id and value_2,
// so reordering the macro's list changes the wire form.
struct NameRecordEvent {
  std::string name;
  int64_t value_1 = 0;
  ObjectId id;
  uint8_t code = 0;
  int64_t value_2 = 0;
  int64_t value_3 = 0;
  HALVO_RAW_FIELDS(name, value_1, id, code, value_2, value_3)
  friend bool operator==(const NameRecordEvent&, const NameRecordEvent&) = default;
};
struct NameValuesEvent {
  std::string name;
  int64_t value_1 = 0;
  int64_t value_2 = 0;
  HALVO_RAW_FIELDS(name, value_1, value_2)
  friend bool operator==(const NameValuesEvent&, const NameValuesEvent&) = default;
};
struct CoinEvent {
  ObjectId id_1;
  ObjectId id_2;
  CoinTokenId coin;
  int64_t value_1 = 0;
  int64_t value_2 = 0;
  HALVO_RAW_FIELDS(id_1, id_2, coin, value_1, value_2)
  friend bool operator==(const CoinEvent&, const CoinEvent&) = default;
};
struct IdPairEvent {
  ObjectId id_1;
  ObjectId id_2;
  HALVO_RAW_FIELDS(id_1, id_2)
  friend bool operator==(const IdPairEvent&, const IdPairEvent&) = default;
};

struct MetaEvent {
  enum Kind : uint8_t {
    IdEventA = 0,
    NameEvent = 1,
    NameStatusEvent = 2,
    NameRecordEvent = 3,
    NameValuesEvent = 4,
    CoinEvent = 5,
    Extension = 6,
    IdEventB = 7,
    IdPairEvent = 8,
    IdEventC = 9,
  };
  // The alternative at index N is the payload of tag N.
  using Value =
      std::variant<IdEvent, event::NameEvent, event::NameStatusEvent, event::NameRecordEvent, event::NameValuesEvent,
                   event::CoinEvent, extension::ExtensionData, IdEvent, event::IdPairEvent, IdEvent>;
  // A default-constructed event holds an IdEvent at index 0, so it already reads as IdEventA.
  Value value;

  // The index keeps repeated types apart: an IdEvent at index 7 gives IdEventB. Access by type, as
  // in std::get<IdEvent>, does not compile because that type occurs three times.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<MetaEvent>> raw_decode(ConstBytes buf);
  // Variants compare their index first, so IdEventA and IdEventC with equal ids are unequal.
  friend bool operator==(const MetaEvent&, const MetaEvent&) = default;
};

struct EventResult {
  uint8_t code = 0;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(code, data)
  friend bool operator==(const EventResult&, const EventResult&) = default;
};

struct BlockEventRecord {
  MetaEvent event;
  EventResult result;
  HALVO_RAW_FIELDS(event, result)
  friend bool operator==(const BlockEventRecord&, const BlockEventRecord&) = default;
};

}  // namespace tolm_base_meta::event
