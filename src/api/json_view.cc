// The only place that talks to simdjson. The text is parsed inside a wrapping "[...]" so
// that scalar documents and trailing content need no special paths: the root is always an
// array, and its one element is the document.
#include "api/json_view.h"

#include <simdjson.h>

#include <charconv>
#include <system_error>

#include "base/text.h"

namespace zantrivola::api::json {
namespace {

namespace od = simdjson::ondemand;

// Only the four white-space characters RFC 8259 allows; other characters such as form feeds are
// not skipped.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips the white space that can follow a scalar's token, so raw() holds just the value.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// RFC 8259 number grammar; simdjson's own number parsing would refuse big integers that
// the panel may legitimately send as identifiers.
bool ValidNumber(std::string_view s) {
  // Examples: "-0.5e+3" is valid; "01" stops after the leading zero and fails the final length
  // check; "1." and "-" fail for lack of digits.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Folds simdjson's codes into the short phrases the header documents; codes without a phrase keep
// simdjson's own message behind a prefix.
std::string Describe(simdjson::error_code code, size_t max_depth) {
  switch (code) {
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
      return "unexpected end of JSON input";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8 in JSON text";
    case simdjson::DEPTH_ERROR:
      return "JSON nesting deeper than " + std::to_string(max_depth) + " levels";
    case simdjson::STRING_ERROR:
    case simdjson::UNESCAPED_CHARS:
      return "invalid JSON string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid JSON literal";
    case simdjson::NUMBER_ERROR:
      return "invalid JSON number";
    case simdjson::MEMALLOC:
    case simdjson::CAPACITY:
      return "JSON text too large";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(code);
  }
}

// Where the first JSON value of `s` ends (a best effort: on malformed text the whole text
// is returned and the strict parser reports the fault).
size_t FirstValueEnd(std::string_view s) {
  // Example: `{"a":[1]} x` returns 9, just past the brace; `123 456` returns 3; white space alone
  // returns the whole length.
  size_t i = SkipSpace(s, 0);
  if (i >= s.size()) return s.size();
  if (s[i] == '{' || s[i] == '[' || s[i] == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so an escaped quote does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closer with nothing open is malformed, so the whole text goes to the strict parser.
        if (depth == 0) return s.size();
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // A scalar ends at white space or at the first structural character or quote, e.g. `true,` gives
  // 4.
  while (i < s.size() && !IsJSONSpace(s[i]) &&
         std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos)
    ++i;
  return i;
}

}  // namespace

// Builds the tree while walking simdjson's On-Demand iterator; each value's span is found
// from its first token and, for containers, the end of its last child.
class Builder {
 public:
  Builder(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // Fills `out` from `v`; returns the offset just past the value in the text.
  // NOLINTNEXTLINE(misc-no-recursion): stops at max_depth_
  simdjson::error_code Build(od::value v, Value& out, size_t depth, size_t& end) {
    // Depth counts from 1 at the document root, so the check fires only when nesting goes beyond
    // max_depth.
    if (depth > max_depth_) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = v.type().get(type)) return err;
    std::string_view token = v.raw_json_token();
    // Offsets are valid because the token points into the same wrapped buffer that text_ views.
    auto start = static_cast<size_t>(token.data() - text_.data());
    switch (type) {
      case od::json_type::object: {
        out.kind_ = Kind::kObject;
        od::object obj;
        if (auto err = v.get_object().get(obj)) return err;
        // Starts just past the opening brace; each child's Build moves it past that child, so an
        // empty object closes right at start + 1.
        size_t last = start + 1;
        for (auto field : obj) {
          std::string_view key;
          if (auto err = field.unescaped_key().get(key)) return err;
          // The member is added before its value is built; the reference stays valid because
          // members_ gets no further element until the next field.
          Member& m = out.members_.emplace_back(Member{std::string(key), Value()});
          od::value child;
          if (auto err = field.value().get(child)) return err;
          if (auto err = Build(child, m.value, depth + 1, last)) return err;
        }
        return Close(start, last, '}', out, end);
      }
      case od::json_type::array: {
        out.kind_ = Kind::kArray;
        od::array arr;
        if (auto err = v.get_array().get(arr)) return err;
        size_t last = start + 1;
        for (auto item : arr) {
          od::value child;
          if (auto err = item.get(child)) return err;
          if (auto err = Build(child, out.items_.emplace_back(), depth + 1, last)) return err;
        }
        return Close(start, last, ']', out, end);
      }
      case od::json_type::string: {
        out.kind_ = Kind::kString;
        std::string_view s;
        if (auto err = v.get_string().get(s)) return err;
        // Copies the decoded text, since the parser's string buffer does not outlive Parse.
        out.text_.assign(s);
        break;
      }
      case od::json_type::number:
        out.kind_ = Kind::kNumber;
        // The number is only checked against the grammar, never converted, so large integers keep
        // their exact digits.
        if (!ValidNumber(TrimRight(token))) return simdjson::NUMBER_ERROR;
        break;
      case od::json_type::boolean: {
        out.kind_ = Kind::kBool;
        bool b;
        // Reading the boolean checks the literal; the value itself is recovered from raw_ by
        // boolean().
        if (auto err = v.get_bool().get(b)) return err;
        break;
      }
      case od::json_type::null: {
        out.kind_ = Kind::kNull;
        bool is_null = false;
        if (auto err = v.is_null().get(is_null)) return err;
        // Rejects text that only starts like null, such as `nul`.
        if (!is_null) return simdjson::N_ATOM_ERROR;
        break;
      }
    }
    out.raw_ = TrimRight(token);
    end = start + out.raw_.size();
    return simdjson::SUCCESS;
  }

 private:
  // Sets a container's span from its opening token to the closing character after `last`.
  simdjson::error_code Close(size_t start, size_t last, char closer, Value& out, size_t& end) {
    size_t i = SkipSpace(text_, last);
    // Anything but the expected closer after the last child fails with a tape error, which
    // Describe reports under the generic prefix.
    if (i >= text_.size() || text_[i] != closer) return simdjson::TAPE_ERROR;
    out.raw_ = text_.substr(start, i + 1 - start);
    end = i + 1;
    return simdjson::SUCCESS;
  }

  std::string_view text_;
  size_t max_depth_;
};

// from_chars must consume the whole text; values beyond double's range, such as "1e400", return
// nullopt.
std::optional<double> Value::number() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), d);
  if (ec != std::errc() || ptr != raw_.data() + raw_.size()) return std::nullopt;
  return d;
}

const std::vector<Member>& Value::members() const { return members_; }

const Value* Value::Find(std::string_view key) const {
  // Searching backwards makes the last duplicate win, as the header promises.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFirst(std::initializer_list<std::string_view> keys) const {
  // The order of `keys` decides, not the document's member order.
  for (std::string_view key : keys) {
    if (const Value* v = Find(key)) return v;
  }
  return nullptr;
}

base::Result<Document> Parse(std::string_view text, const ParseOptions& options) {
  // The limit applies to the whole input, before any cut to the first value.
  if (text.size() > options.max_bytes) {
    return base::Error("JSON text larger than " + std::to_string(options.max_bytes) + " bytes");
  }
  // Cutting before parsing lets trailing content of any kind pass in this mode.
  if (options.first_value_only) text = text.substr(0, FirstValueEnd(text));
  if (SkipSpace(text, 0) == text.size()) return base::Error("unexpected end of JSON input");

  Document doc;
  doc.text_ = std::make_unique<std::string>();
  doc.text_->reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
  doc.text_->append("[").append(text).append("]");
  std::string_view wrapped = *doc.text_;
  // The padding lives in the string's spare capacity; simdjson only reads it.
  doc.text_->resize(wrapped.size() + simdjson::SIMDJSON_PADDING);
  doc.text_->resize(wrapped.size());
  wrapped = *doc.text_;

  od::parser parser;
  // The extra depth leaves room for the wrapping array's own level above the document's max_depth.
  if (auto err = parser.allocate(wrapped.size(), options.max_depth + 2)) {
    return base::Error(Describe(err, options.max_depth));
  }
  od::document sd;
  // Passing the capacity as the buffer's size tells simdjson the padding is there.
  if (auto err = parser.iterate(wrapped.data(), wrapped.size(), doc.text_->capacity()).get(sd)) {
    return base::Error(Describe(err, options.max_depth));
  }
  od::array outer;
  if (auto err = sd.get_array().get(outer)) return base::Error(Describe(err, options.max_depth));

  Builder builder(wrapped, options.max_depth);
  auto root = std::make_unique<Value>();
  size_t count = 0;
  // The document starts just past the wrapping "[".
  size_t last = 1;
  for (auto item : outer) {
    od::value v;
    if (auto err = item.get(v)) return base::Error(Describe(err, options.max_depth));
    // Input like `1,2` parses as a two-element wrapper, which is rejected here.
    if (++count > 1) return base::Error("invalid character after top-level value");
    if (auto err = builder.Build(v, *root, 1, last))
      return base::Error(Describe(err, options.max_depth));
  }
  if (count == 0) return base::Error("unexpected end of JSON input");
  size_t close = SkipSpace(wrapped, last);
  // Only the wrapper's own "]" may follow the value. Example: `{} ` wraps as `[{} ]`, last is 3,
  // close is 4, and the size is 5, so it passes.
  if (close + 1 != wrapped.size()) return base::Error("invalid character after top-level value");
  doc.root_ = std::move(root);
  return doc;
}

// Example: `"  a "` gives "a"; `5` or malformed text gives an empty string.
std::string TrimmedStringValue(std::string_view raw) {
  auto doc = Parse(raw);
  if (!doc.ok() || !doc->root().is_string()) return "";
  return base::TrimSpace(doc->root().str());
}

}  // namespace zantrivola::api::json
