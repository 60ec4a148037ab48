/*
 * Reads JSON text straight into C++ structs described by RecordDesc tables, without building a
 * document tree. The parser sends events to Handler, which keeps a stack of open containers; for a
 * value, take works out from the top frame where it belongs, and the event method checks the kind
 * and stores it. Unknown members are parsed but skipped. When the first pass fails, read_record
 * parses the text again in smaller steps to add a line and column to the message.
 */
#include "zel_rivo_base/zel/json_record.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/core.h>

namespace zel_rivo_base::zel::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// Deep enough for any chain answer; deeper input is refused.
constexpr size_t kMaxDepth = 128;

// These kinds may be missing from an object and accept null; all other kinds refuse both.
bool is_optional(Kind k) { return k == Kind::OptStr || k == Kind::OptU64; }

// Describes the destination of one value. Either ptr is the place to write, or ptr is null and
// list is the container that receives a new element. With skip set, the other members are not
// used.
struct Target {
  Kind kind = Kind::Record;
  void* ptr = nullptr;                 // null for a list element not made yet
  const RecordDesc* rec = nullptr;     // Record
  const FieldDesc* field = nullptr;    // the field, for lists and records
  void* list = nullptr;                // the list an element goes into
  bool skip = false;
};

// One open object or array. RecordArr is a record written as an array, with its fields in declared
// order. A skipped value uses a single frame however deeply it nests, with depth counting the open
// containers.
struct Frame {
  enum Type : uint8_t { RecordObj, RecordArr, List, Skip };
  Type type = Skip;
  const RecordDesc* desc = nullptr;
  void* obj = nullptr;
  const FieldDesc* list_field = nullptr;
  size_t index = 0;
  int pending = -1;  // field of the next value; -2: an unknown member's value
  // Bit i stands for field i, which limits a record to 64 fields.
  uint64_t seen = 0;
  std::unordered_set<std::string> unknown;
  uint32_t depth = 0;
};

class Handler {
 public:
  // The parser requires these limits; the largest size_t switches them off, leaving the nesting
  // depth as the limit set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(const RecordDesc* desc, void* record) : root_desc_(desc), root_(record) {}

  const std::string& error() const { return err_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return begin_skip();
    if (t.kind != Kind::Record) return type_error(ec, "map", t);
    Frame f;
    f.type = Frame::RecordObj;
    f.desc = t.rec;
    // The list element is created only now, after the kind check, so a value of the wrong type
    // adds nothing to the list.
    f.obj = element_ptr(t);
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_array_begin(error_code& ec) {
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return begin_skip();
    Frame f;
    if (t.kind == Kind::Record) {
      f.type = Frame::RecordArr;
      f.desc = t.rec;
      f.obj = element_ptr(t);
    } else if (t.kind == Kind::StrList || t.kind == Kind::RecordList) {
      f.type = Frame::List;
      // Elements are appended to whatever the list already holds, so the caller should pass a
      // record with empty lists.
      f.obj = t.ptr;
      f.list_field = t.field;
    } else {
      return type_error(ec, "sequence", t);
    }
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_object_end(std::size_t, error_code& ec) {
    Frame& f = stack_.back();
    if (f.type == Frame::Skip) return end_skip();
    for (size_t i = 0; i < f.desc->fields.size(); ++i) {
      const FieldDesc& fd = f.desc->fields[i];
      // With fields a and b and only b given, seen is binary 10, so bit 0 is clear and the error
      // names a unless it is optional.
      if (!(f.seen & (uint64_t{1} << i)) && !is_optional(fd.kind)) {
        return fail(ec, fmt::format("missing field `{}`", fd.name));
      }
    }
    stack_.pop_back();
    return true;
  }

  bool on_array_end(std::size_t, error_code& ec) {
    Frame& f = stack_.back();
    if (f.type == Frame::Skip) return end_skip();
    // In array form even optional fields need an element, because position is all that identifies
    // a field; null can fill such a place.
    if (f.type == Frame::RecordArr && f.index < f.desc->fields.size()) {
      return fail(ec, fmt::format("invalid length {}, expected {}", f.index, with_elements(*f.desc)));
    }
    stack_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view s, std::size_t, error_code& ec) {
    // The parser may deliver a key or string in pieces, for instance around escapes, and this call
    // brings the last one. part_ must be emptied here or the text would run into the next key or
    // string.
    part_.append(s.data(), s.size());
    std::string key = std::move(part_);
    part_.clear();
    Frame& f = stack_.back();
    // Keys inside a skipped value are not compared, so duplicates there pass.
    if (f.type == Frame::Skip) return true;
    for (size_t i = 0; i < f.desc->fields.size(); ++i) {
      if (f.desc->fields[i].name != key) continue;
      uint64_t bit = uint64_t{1} << i;
      if (f.seen & bit) return fail(ec, fmt::format("duplicate field `{}`", key));
      f.seen |= bit;
      f.pending = static_cast<int>(i);
      return true;
    }
    // Unknown names are remembered so that a repeated one is refused just like a repeated known
    // field.
    if (!f.unknown.insert(key).second) return fail(ec, fmt::format("duplicate field `{}`", key));
    f.pending = -2;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view s, std::size_t, error_code& ec) {
    part_.append(s.data(), s.size());
    // The text is taken out before the skip check, since a skipped string must also leave part_
    // empty.
    std::string text = std::move(part_);
    part_.clear();
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    switch (t.kind) {
      case Kind::Str:
        if (t.ptr == nullptr) {
          static_cast<std::vector<std::string>*>(t.list)->push_back(std::move(text));
        } else {
          *static_cast<std::string*>(t.ptr) = std::move(text);
        }
        return true;
      case Kind::OptStr:
        *static_cast<std::optional<std::string>*>(t.ptr) = std::move(text);
        return true;
      default:
        return type_error(ec, fmt::format("string \"{}\"", text), t);
    }
  }

  bool on_number_part(string_view s, error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(int64_t v, string_view s, error_code& ec) {
    std::string text = number_text(s);
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    switch (t.kind) {
      case Kind::I64:
        *static_cast<int64_t*>(t.ptr) = v;
        return true;
      case Kind::U64:
      case Kind::OptU64:
      case Kind::U32:
        // A negative number is an integer of the wrong range, not the wrong type: -1 for a U32
        // field gives "invalid value: integer `-1`, expected u32".
        if (v < 0) return value_error(ec, text, t);
        return set_unsigned(ec, static_cast<uint64_t>(v), text, t);
      default:
        return type_error(ec, fmt::format("integer `{}`", text), t);
    }
  }

  // The parser uses this event for integers above INT64_MAX, so an I64 field can never hold the
  // value.
  bool on_uint64(uint64_t v, string_view s, error_code& ec) {
    std::string text = number_text(s);
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    switch (t.kind) {
      case Kind::I64:
        return value_error(ec, text, t);
      case Kind::U64:
      case Kind::OptU64:
      case Kind::U32:
        return set_unsigned(ec, v, text, t);
      default:
        return type_error(ec, fmt::format("integer `{}`", text), t);
    }
  }

  // No kind stores a fraction, so outside skipped values this is an error even for 1.0. Integers
  // too large for uint64 also arrive here and are reported as floating point.
  bool on_double(double, string_view s, error_code& ec) {
    std::string text = number_text(s);
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    return type_error(ec, fmt::format("floating point `{}`", text), t);
  }

  bool on_bool(bool b, error_code& ec) {
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    if (t.kind != Kind::Bool) return type_error(ec, b ? "boolean `true`" : "boolean `false`", t);
    *static_cast<bool*>(t.ptr) = b;
    return true;
  }

  bool on_null(error_code& ec) {
    Target t;
    if (!take(t, ec)) return false;
    if (t.skip) return true;
    if (t.kind == Kind::OptStr) {
      static_cast<std::optional<std::string>*>(t.ptr)->reset();
    } else if (t.kind == Kind::OptU64) {
      static_cast<std::optional<uint64_t>*>(t.ptr)->reset();
    } else {
      return type_error(ec, "null", t);
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  std::string number_text(string_view s) {
    num_.append(s.data(), s.size());
    std::string text = std::move(num_);
    num_.clear();
    return text;
  }

  static std::string with_elements(const RecordDesc& d) {
    size_t n = d.fields.size();
    return fmt::format("struct {} with {} element{}", d.name, n, n == 1 ? "" : "s");
  }

  static std::string expected(const Target& t) {
    switch (t.kind) {
      case Kind::Str:
      case Kind::OptStr: return "a string";
      case Kind::I64: return "i64";
      case Kind::U64:
      case Kind::OptU64: return "u64";
      case Kind::U32: return "u32";
      case Kind::Bool: return "a boolean";
      case Kind::StrList:
      case Kind::RecordList: return "a sequence";
      case Kind::Record: return fmt::format("struct {}", t.rec->name);
    }
    return "a value";
  }

  // The parser needs a set error code to stop, but the code itself carries no detail; the real
  // message is kept in err_, and read_record prefers it.
  bool fail(error_code& ec, std::string msg) {
    err_ = std::move(msg);
    ec = boost::json::error::exception;
    return false;
  }

  bool type_error(error_code& ec, std::string_view found, const Target& t) {
    return fail(ec, fmt::format("invalid type: {}, expected {}", found, expected(t)));
  }

  bool value_error(error_code& ec, std::string_view text, const Target& t) {
    return fail(ec, fmt::format("invalid value: integer `{}`, expected {}", text, expected(t)));
  }

  bool set_unsigned(error_code& ec, uint64_t v, std::string_view text, const Target& t) {
    if (t.kind == Kind::U32) {
      // 4294967295 is the largest value accepted; 4294967296 would wrap to 0 in the cast below.
      if (v > UINT32_MAX) return value_error(ec, text, t);
      *static_cast<uint32_t*>(t.ptr) = static_cast<uint32_t>(v);
    } else if (t.kind == Kind::U64) {
      *static_cast<uint64_t*>(t.ptr) = v;
    } else {
      *static_cast<std::optional<uint64_t>*>(t.ptr) = v;
    }
    return true;
  }

  // Only the newest element of a list is ever open, so it does no harm if adding one moves the
  // finished elements.
  static void* element_ptr(Target& t) {
    if (t.ptr == nullptr && t.list != nullptr) t.ptr = t.field->emplace_back(t.list);
    return t.ptr;
  }

  static Target field_target(const FieldDesc& fd, void* obj) {
    Target t;
    t.kind = fd.kind;
    t.ptr = fd.access(obj);
    t.field = &fd;
    if (fd.kind == Kind::Record) t.rec = &fd.sub();
    return t;
  }

  // Where the next value goes.
  bool take(Target& t, error_code& ec) {
    // An empty stack means the top-level value. It is treated as a record, so a bare number or
    // string there becomes a type error.
    if (stack_.empty()) {
      t.kind = Kind::Record;
      t.ptr = root_;
      t.rec = root_desc_;
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Skip:
        t.skip = true;
        return true;
      case Frame::RecordObj:
        if (f.pending < 0) {
          t.skip = true;
        } else {
          t = field_target(f.desc->fields[static_cast<size_t>(f.pending)], f.obj);
        }
        // The field is used up by this value; the next key sets it again.
        f.pending = -1;
        return true;
      case Frame::RecordArr:
        // A third element for a struct with two fields gives "invalid length 3", which counts the
        // extra element.
        if (f.index >= f.desc->fields.size()) {
          return fail(ec, fmt::format("invalid length {}, expected {}", f.index + 1,
                                      with_elements(*f.desc)));
        }
        t = field_target(f.desc->fields[f.index++], f.obj);
        return true;
      case Frame::List:
        t.field = f.list_field;
        t.list = f.obj;
        // The null ptr tells on_string and element_ptr to add an element once the value's kind has
        // been accepted.
        t.ptr = nullptr;
        if (f.list_field->kind == Kind::StrList) {
          t.kind = Kind::Str;
        } else {
          t.kind = Kind::Record;
          t.rec = &f.list_field->sub();
        }
        return true;
    }
    return true;
  }

  // For an unknown member holding [[1],2], depth goes 1, 2, 1, 0, and the frame is popped at 0, so
  // the enclosing record is on top again for its next key.
  bool begin_skip() {
    if (!stack_.empty() && stack_.back().type == Frame::Skip) {
      ++stack_.back().depth;
    } else {
      Frame f;
      f.type = Frame::Skip;
      f.depth = 1;
      stack_.push_back(std::move(f));
    }
    return true;
  }

  bool end_skip() {
    if (--stack_.back().depth == 0) stack_.pop_back();
    return true;
  }

  const RecordDesc* root_desc_;
  void* root_;
  std::vector<Frame> stack_;
  std::string part_;
  std::string num_;
  std::string err_;
};

using Parser = boost::json::basic_parser<Handler>;

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

std::string position(std::string_view text, size_t pos) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, pos - line_start);
}

std::string parser_message(const error_code& ec) {
  if (ec == boost::json::error::incomplete) return "EOF while parsing a value";
  return ec.message();
}

}  // namespace

// On failure the contents of record are unspecified: fields are written as they are parsed, and
// the later passes write into the same record again, so lists may hold repeated elements.
HalvoResult<void> read_record(std::string_view text, const RecordDesc& desc, void* record) {
  try {
    error_code ec;
    Parser fast(options(), &desc, record);
    size_t n = fast.write_some(false, text.data(), text.size(), ec);
    if (!ec) {
      if (n == text.size()) return {};
      // n bytes were consumed, trailing whitespace included, so n + 1 is the first extra
      // character: for "{} x" that is column 4.
      return HalvoError(HalvoErrorCode::InvalidData, "trailing characters" + position(text, n + 1));
    }
    std::string msg = fast.handler().error().empty() ? parser_message(ec) : fast.handler().error();
    // The parser does not say where it stopped. Feeding the text again in
    // blocks finds the failing block, and feeding that block one byte at a
    // time finds the place. Only failures pay for this.
    constexpr size_t kBlock = 4096;
    // If the repeated passes find no failing byte, as with text that simply ends too early, the
    // position stays at the end of the input.
    size_t pos = text.size();
    size_t failing = text.size();
    {
      Parser blocks(options(), &desc, record);
      error_code bec;
      for (size_t off = 0; off < text.size(); off += kBlock) {
        // Passing true says more input may follow, so a token cut at a block's edge is not an
        // error.
        blocks.write_some(true, text.data() + off, std::min(kBlock, text.size() - off), bec);
        if (bec) {
          failing = off;
          break;
        }
      }
    }
    if (failing < text.size()) {
      Parser bytes(options(), &desc, record);
      error_code sec;
      // The part before the failing block is known to parse, so it is fed in one piece to bring
      // the parser to the same state.
      if (failing > 0) bytes.write_some(true, text.data(), failing, sec);
      for (size_t i = failing; !sec && i < std::min(failing + kBlock, text.size()); ++i) {
        bytes.write_some(true, text.data() + i, 1, sec);
        if (sec) pos = i + 1;
      }
    }
    return HalvoError(HalvoErrorCode::InvalidData, msg + position(text, pos));
  } catch (const std::exception& e) {
    return HalvoError(HalvoErrorCode::InvalidData, fmt::format("json read error: {}", e.what()));
  }
}

}  // namespace zel_rivo_base::zel::json
