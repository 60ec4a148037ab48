#pragma once
// The debug text of structured values, for logs and error messages, in a
// plain one-line form and an alternate form with one field or item per line:
//   plain      Name { a: 1, b: Some([1, 2]) }
//   alternate  Name {
//                  a: 1,
//                  b: Some(
//                      [
//                          1,
//                          2,
//                      ],
//                  ),
//              }
// A structure without fields prints its name alone, an empty list "[]", an
// absent optional "None".
//
// A type joins by a member `void debug_fmt(DebugWriter&) const` or a free
// `void debug_fmt(DebugWriter&, const T&)` in its namespace; failing those, a
// member `std::string debug_string() const` is written as it stands (a
// leaf). Integers print in decimal, texts quoted.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tolm_base/base/error.h"

namespace tolm_base::base::debug {

class DebugWriter {
 public:
  explicit DebugWriter(bool alternate = false) : alternate_(alternate) {}

  bool alternate() const { return alternate_; }
  void write(std::string_view text) { out_ += text; }
  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

  // The pieces of a composite: item writes one element (after its field
  // name, when given), close the closing mark.
  class Composite {
   public:
    template <class F>
    Composite& item(std::string_view name, F&& write_value) {
      w_.begin_item(kind_, first_, name);
      first_ = false;
      ++w_.depth_;
      write_value(w_);
      --w_.depth_;
      if (w_.alternate_) w_.write(",\n");
      return *this;
    }
    void close() { w_.end(kind_, first_, named_); }

   private:
    friend class DebugWriter;
    enum class Kind : uint8_t { Struct, Tuple, List, Map };
    Composite(DebugWriter& w, Kind kind, bool named) : w_(w), kind_(kind), named_(named) {}
    DebugWriter& w_;
    Kind kind_;
    bool named_;
    bool first_ = true;
  };

  Composite open_struct(std::string_view name) {
    write(name);
    return Composite(*this, Composite::Kind::Struct, true);
  }
  // An unnamed tuple when name is empty.
  Composite open_tuple(std::string_view name) {
    write(name);
    return Composite(*this, Composite::Kind::Tuple, !name.empty());
  }
  Composite open_list() { return Composite(*this, Composite::Kind::List, false); }
  // Entries as items named by their keys' texts.
  Composite open_map() { return Composite(*this, Composite::Kind::Map, false); }

 private:
  using Kind = Composite::Kind;
  static std::string_view opening(Kind k) {
    switch (k) {
      case Kind::Struct: return " {";
      case Kind::Tuple: return "(";
      case Kind::List: return "[";
      case Kind::Map: break;
    }
    return "{";
  }
  static std::string_view closing(Kind k) {
    switch (k) {
      case Kind::Struct: return "}";
      case Kind::Tuple: return ")";
      case Kind::List: return "]";
      case Kind::Map: break;
    }
    return "}";
  }

  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 4, ' '); }
  void begin_item(Kind kind, bool first, std::string_view name) {
    if (first) write(opening(kind));
    if (alternate_) {
      if (first) write("\n");
      indent(depth_ + 1);
    } else if (!first) {
      write(", ");
    } else if (kind == Kind::Struct) {
      write(" ");
    }
    if (!name.empty()) {
      write(name);
      write(": ");
    }
  }
  void end(Kind kind, bool empty, bool named) {
    if (empty) {
      // A named structure or tuple without elements is its bare name.
      if (!named) {
        write(opening(kind));
        write(closing(kind));
      }
      return;
    }
    if (alternate_) indent(depth_);
    else if (kind == Kind::Struct) write(" ");
    write(closing(kind));
  }

  std::string out_;
  bool alternate_;
  int depth_ = 0;
};

template <class T>
void write_debug(DebugWriter& w, const T& v);

namespace detail {

template <class T>
concept HasDebugFmt = requires(const T& v, DebugWriter& w) { v.debug_fmt(w); };
// A free debug_fmt(DebugWriter&, const T&) found beside the type.
template <class T>
concept HasFreeDebugFmt = requires(const T& v, DebugWriter& w) { debug_fmt(w, v); };
template <class T>
concept HasDebugString = requires(const T& v) {
  { v.debug_string() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

__extension__ typedef unsigned __int128 U128;
std::string u128_decimal(U128 v);

}  // namespace detail

template <class T>
void write_debug(DebugWriter& w, const T& v) {
  if constexpr (detail::HasDebugFmt<T>) {
    v.debug_fmt(w);
  } else if constexpr (detail::HasFreeDebugFmt<T>) {
    debug_fmt(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, detail::U128>) {
    w.write(detail::u128_decimal(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.write(std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.write(error::quote_debug(std::string_view(v)));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.write("None");
    } else {
      w.open_tuple("Some").item({}, [&](DebugWriter& inner) { write_debug(inner, *v); }).close();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    auto list = w.open_list();
    for (const auto& e : v) list.item({}, [&](DebugWriter& inner) { write_debug(inner, e); });
    list.close();
  } else if constexpr (detail::HasDebugString<T>) {
    w.write(v.debug_string());
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this type");
  }
}

// A variant or wrapper with a value: its name with the value in parentheses,
// "Some(1)", "Device(NamedObjectBase { .. })".
template <class T>
void write_wrapped(DebugWriter& w, std::string_view name, const T& v) {
  w.open_tuple(name).item({}, [&](DebugWriter& inner) { write_debug(inner, v); }).close();
}

// The text of the alternative a std::variant holds, wrapped in the name of
// that alternative (the caller's, as only it knows the names).
template <class... T>
void write_variant(DebugWriter& w, std::string_view name, const std::variant<T...>& v) {
  std::visit([&](const auto& held) { write_wrapped(w, name, held); }, v);
}

// A type that write_debug can print.
template <class T>
concept HasDebugText = detail::HasDebugFmt<T> || detail::HasFreeDebugFmt<T> || detail::HasDebugString<T> ||
                       std::is_integral_v<T> || std::is_convertible_v<const T&, std::string_view>;

// The whole text of one value.
template <class T>
std::string debug_text(const T& v, bool alternate = false) {
  DebugWriter w(alternate);
  write_debug(w, v);
  return std::move(w).take();
}

}  // namespace tolm_base::base::debug

namespace tolm_base {
using base::debug::debug_text;
using base::debug::DebugWriter;
using base::debug::write_debug;
using base::debug::write_variant;
using base::debug::write_wrapped;
}  // namespace tolm_base
