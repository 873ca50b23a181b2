// JSON for every record the program reads and writes.
//
// The reader is a strict single-pass pull reader: records are read straight
// from the text into their structs, with error messages and "at line L column
// C" positions that users see unchanged (a column counts the bytes of its line
// up to and including the offending one). A generic `Value` serves the loose
// reads (config.json, identity and proof answers, error bodies). The writers
// keep object members in the order they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace fernwick_desktop::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0 until the reader gives the error a position
  std::size_t column = 0;
  // "{message} at line {line} column {column}", or the message alone when unpositioned.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(double d) : data(d) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0)
        data = static_cast<std::int64_t>(i);
      else
        data = static_cast<std::uint64_t>(i);
    } else {
      data = static_cast<std::uint64_t>(i);
    }
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  // First member named `key` of an object; nullptr for other values.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// A non-owning callable reference: cheap to pass, valid only during the call.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Reader;

// The shape of a record: its name ("Status" reads as "struct Status" in
// messages), its keys in declared order, and which of them are required.
// Fields not required keep whatever default the caller put in the record.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::uint64_t required = 0;  // bit i set: keys[i] is required
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // --- primitives (the position rules hang on these) ---
  std::optional<unsigned char> peek() const {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
    return std::nullopt;
  }
  void eat() { ++pos_; }
  // Skips white space, then peeks.
  std::optional<unsigned char> skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return std::nullopt;
  }
  std::size_t offset() const { return pos_; }
  // An error at the current offset, or at the byte about to be read.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives a position (the current offset) to an error that has none.
  Error fix(Error e) const;

  // --- typed reads; the `expecting` texts name the wanted type ---
  Result<bool> read_bool();
  Result<std::string> read_string();
  Result<std::uint32_t> read_u32();
  Result<std::int64_t> read_i64();
  // For optional fields: consumes a null and answers true; otherwise reads nothing.
  Result<bool> take_null();
  // A unit enum given as "name" or {"name": null}; answers the index in `names`.
  Result<std::size_t> read_variant(std::span<const std::string_view> names);
  // A list: calls `element` once per array element.
  Result<void> read_seq(FunctionRef<Result<void>(Reader&)> element);
  // A record in object or array form; `field(reader, i)` reads keys[i].
  Result<void> read_struct(const Shape& shape, FunctionRef<Result<void>(Reader&, std::size_t)> field);
  Result<void> skip_value();
  Result<Value> read_value();
  // Nothing but white space may follow the value.
  Result<void> end();

  // "invalid type: {what was found}, expected {expecting}", positioned after
  // the offending value (which is consumed when it is a scalar).
  Error invalid_type(std::string_view expecting);

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Result<Number> parse_number(bool positive);
  Result<void> parse_ident(std::string_view rest);
  Result<std::string> parse_str();  // after the opening quote
  Result<std::string_view> parse_str_view();
  Result<void> object_colon();
  Result<void> end_seq();
  Result<void> end_map();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // unescaped strings and keys
};

// Reads one whole document with `read`, then checks that nothing follows it.
template <class F>
auto parse_record(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}
// One whole generic document.
Result<Value> parse(std::string_view text);

// --- writers ---
std::string to_compact(const Value& v);
// Two-space indentation, ": " after keys, "[]" and "{}" when empty, no final line end.
std::string to_pretty(const Value& v);
// A JSON string literal of `s` (UTF-8), escaped as the writers do.
std::string quote(std::string_view s);
// Shortest round-trip form of a double ("2.0", "1e20", "0.001").
std::string format_double(double d);

}  // namespace fernwick_desktop::json
