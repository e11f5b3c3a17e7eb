// A read-only view of the panel's loosely shaped JSON: every value keeps its exact text,
// numbers stay decimal text until asked for, object members stay in document order.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zantrivola::api::json {

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

struct Member;

// One JSON value. Borrows its text from the Document it came from: keep the Document alive
// as long as any Value of it is used.
class Value {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }

  // The value's JSON text exactly as in the document (strings keep their quotes and escapes).
  std::string_view raw() const { return raw_; }

  // A boolean's value; false for every other kind.
  bool boolean() const { return kind_ == Kind::kBool && raw_ == "true"; }
  // A string's decoded text; empty for every other kind.
  const std::string& str() const { return text_; }
  // A number's exact decimal text ("1500", "1e3", "-0.5"); empty for every other kind.
  std::string_view number_text() const {
    return kind_ == Kind::kNumber ? raw_ : std::string_view();
  }
  // A number as the nearest double; nullopt for other kinds and for values out of range.
  std::optional<double> number() const;

  // An object's members in document order (duplicates kept); empty for other kinds.
  const std::vector<Member>& members() const;
  // An array's elements in order; empty for other kinds.
  const std::vector<Value>& items() const { return items_; }

  // The member named exactly `key` (the last one when the name repeats: a later value
  // overrides an earlier one), or null when absent or when this is not an object.
  const Value* Find(std::string_view key) const;
  // The member of the first key in `keys` that is present (whatever its kind), or null.
  const Value* FindFirst(std::initializer_list<std::string_view> keys) const;

 private:
  friend class Builder;
  Kind kind_ = Kind::kNull;
  std::string_view raw_ = "null";
  std::string text_;
  std::vector<Member> members_;
  std::vector<Value> items_;
};

// One object member: its decoded name and its value.
struct Member {
  std::string key;
  Value value;
};

// Limits on untrusted input; both end parsing with an error, never a crash.
struct ParseOptions {
  size_t max_bytes = 8 << 20;
  size_t max_depth = 128;
  // Read only the first JSON value and ignore whatever follows it (a stream decoder's
  // view); otherwise anything but white space after the value is an error.
  bool first_value_only = false;
};

// A parsed JSON text: owns the text that its Values borrow. Movable; the Values stay valid.
class Document {
 public:
  const Value& root() const { return *root_; }
  // The parsed JSON text (only the first value's text when that option was set).
  std::string_view text() const { return std::string_view(*text_).substr(1, text_->size() - 2); }

 private:
  friend base::Result<Document> Parse(std::string_view, const ParseOptions&);
  std::unique_ptr<std::string> text_;
  std::unique_ptr<Value> root_;
};

// Parses strict JSON (RFC 8259, valid UTF-8). Error texts are short lower-case phrases,
// e.g. "unexpected end of JSON input", "invalid UTF-8 in JSON text",
// "JSON nesting deeper than 128 levels".
base::Result<Document> Parse(std::string_view text, const ParseOptions& options = {});

// Helpers for the lenient readers of the account services.

// The decoded text of a JSON string value, trimmed; empty when `raw` is not a JSON string.
std::string TrimmedStringValue(std::string_view raw);

}  // namespace zantrivola::api::json
