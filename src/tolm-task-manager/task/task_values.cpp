/*
 * Converts task ids, status values and requester records between their in-memory form and text,
 * raw bytes or stored columns, and keeps a requester list without duplicates. Input from outside
 * is checked before it becomes a value, and a refusal is returned as an error. A requester has two
 * byte forms: the raw one leaves the key out, and the stored one is the raw form with the key
 * appended, so from_stored builds on the raw decoder and reads what is left over.
 */
#include "tolm_task_manager/task/task_values.h"

#include <algorithm>
#include <cstring>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_task_manager::task {

std::string TaskId::to_string() const { return tolm_base::base::text::base58_encode(bytes_); }

std::string TaskId::debug_string() const { return "TaskId(" + to_string() + ")"; }

HalvoResult<TaskId> TaskId::from_str(std::string_view text) {
  // A longer text cannot be 32 bytes: decoding stops past the length, so an
  // outside text costs no more than an id.
  auto decoded = tolm_base::base::text::base58_decode(text, kLen);
  // Characters outside the alphabet are logged and refused here; well-formed text of the wrong
  // length is refused below without a log line.
  if (!decoded) {
    TOLM_ERROR(kTaskTarget, "convert base58 str to TaskId failed, str:{}", text);
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to object id failed, str={}", text));
  }
  if (decoded->too_long || decoded->bytes.size() != kLen) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to object id failed, len unmatch: str={}", text));
  }
  Bytes b{};
  std::copy(decoded->bytes.begin(), decoded->bytes.end(), b.begin());
  return TaskId(b);
}

HalvoResult<TaskStatus> task_status_from_u32(uint32_t v) {
  if (v <= 4) return static_cast<TaskStatus>(v);
  std::string text = fmt::format("unsupport task type {}", v);
  TOLM_ERROR(kTaskTarget, "{}", text);
  return HalvoError(HalvoErrorCode::NotSupport, std::move(text));
}

HalvoResult<TaskStatus> task_status_from_stored(int64_t v) {
  // The range is tested on the full signed value before the cast. Narrowed to 32 bits first,
  // 4294967297 would pass as 1.
  if (v >= 0 && v <= 4) return static_cast<TaskStatus>(v);
  std::string text = fmt::format("unsupport task type {}", v);
  TOLM_ERROR(kTaskTarget, "{}", text);
  return HalvoError(HalvoErrorCode::NotSupport, std::move(text));
}

HalvoResult<raw::MutBytes> DecInfo::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  // A leading version number, 0, goes before the two ids; raw_decode refuses any other version
  // before it reads them.
  HALVO_TRY(auto rest, raw::encode(raw::USize(0), buf, p));
  HALVO_TRY(rest, raw::encode(dec_id, rest, p));
  return raw::encode(source, rest, p);
}

HalvoResult<raw::Decoded<DecInfo>> DecInfo::raw_decode(raw::ConstBytes buf) {
  HALVO_TRY(auto version, raw::decode<raw::USize>(buf));
  if (version.first.value() != 0) return HALVO_NOT_SUPPORT();
  HALVO_TRY(auto dec, raw::decode<ObjectId>(version.second));
  HALVO_TRY(auto source, raw::decode<DeviceId>(dec.second));
  return raw::Decoded<DecInfo>{DecInfo{dec.first, source.first}, source.second};
}

HalvoResult<std::vector<uint8_t>> DecInfo::to_stored() const {
  HALVO_TRY(auto out, raw::to_vec(*this));
  if (key) {
    const auto k = key->as_slice();
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

HalvoResult<DecInfo> DecInfo::from_stored(raw::ConstBytes bytes) {
  HALVO_TRY(auto d, raw::decode<DecInfo>(bytes));
  // What follows the requester decides: nothing means no key, exactly one id's length means a key,
  // and another length is InvalidData. With 65 raw bytes, rows of 65 and 97 bytes are accepted and
  // 66 is not.
  if (d.second.empty()) return d.first;
  if (d.second.size() != ObjectId::kLen) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("DecInfo::from_stored/key error: {} bytes after the requester where a key has {}",
                                  d.second.size(), ObjectId::kLen));
  }
  HALVO_TRY(auto k, raw::decode<ObjectId>(d.second));
  d.first.key = k.first;
  return d.first;
}

DecInfoList::DecInfoList(std::vector<DecInfo> list) {
  list_.reserve(list.size());
  // Going through add drops repeats, so a list built from stored rows holds each requester once,
  // in order of first appearance.
  for (auto& d : list) add(d);
}

bool DecInfoList::add(const DecInfo& d) {
  if (contains(d)) return false;
  list_.push_back(d);
  return true;
}

bool DecInfoList::contains(const DecInfo& d) const { return std::find(list_.begin(), list_.end(), d) != list_.end(); }

bool DecInfoList::remove(const DecInfo& d) {
  auto it = std::find(list_.begin(), list_.end(), d);
  if (it == list_.end()) return false;
  list_.erase(it);
  return true;
}

}  // namespace tolm_task_manager::task

namespace tolm_base::codec::raw {

using tolm_task_manager::task::TaskStatus;

HalvoResult<MutBytes> RawCodec<TaskStatus>::encode(const TaskStatus& s, MutBytes b, Purpose) {
  return encode_usize(static_cast<uint64_t>(s), b);
}

HalvoResult<Decoded<TaskStatus>> RawCodec<TaskStatus>::decode(ConstBytes b) {
  HALVO_TRY(auto v, decode_usize(b));
  // Checked on the decoded number before the cast, so a value above 4 never becomes a TaskStatus.
  if (v.first > 4) return HALVO_NOT_SUPPORT();
  return Decoded<TaskStatus>{static_cast<TaskStatus>(v.first), v.second};
}

}  // namespace tolm_base::codec::raw
