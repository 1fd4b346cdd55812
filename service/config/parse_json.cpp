// JSON through nlohmann's event (SAX) parser, building the tree directly: no intermediate
// document, and the nesting cap applies while reading.
#include <nlohmann/json.hpp>
#include <utility>

#include "service/base/text/ascii.h"
#include "service/config/parse.h"

namespace svc::config {
namespace {

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The parsed top level: null (empty document) or a table.
  Value root;
  std::string error;

  bool null() override { return Add(Value{}); }
  bool boolean(bool v) override { return Add(Value{v}); }
  bool number_integer(number_integer_t v) override { return Add(Value{std::int64_t{v}}); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Add(Value{static_cast<std::int64_t>(v)});
    return Add(Value{std::uint64_t{v}});
  }
  bool number_float(number_float_t v, const string_t&) override { return Add(Value{v}); }
  bool string(string_t& v) override { return Add(Value{std::move(v)}); }
  bool binary(binary_t&) override { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return Open(Value{Table{}}); }
  bool key(string_t& k) override {
    pending_key_ = text::ToLowerAscii(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value{List{}}); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const std::size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (error.empty()) error = what;
    return false;
  }

 private:
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Places a value in the innermost open container (or as the top level); returns where it went.
  Value* Place(Value v) {
    if (stack_.empty()) {
      if (!v.IsNull() && v.AsTable() == nullptr) {
        Fail(std::string("the top level must be an object, not a ") +
             (std::holds_alternative<List>(v.data) ? "list" : "single value"));
        return nullptr;
      }
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (Table* table = parent.AsTable()) {
      Value& slot = (*table)[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    List& list = std::get<List>(parent.data);
    list.push_back(std::move(v));
    return &list.back();
  }

  bool Add(Value v) { return Place(std::move(v)) != nullptr; }

  bool Open(Value container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Value* placed = Place(std::move(container));
    if (placed == nullptr) return false;
    stack_.push_back(placed);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  // Open containers, innermost last. A container's address is stable while it is open: a table
  // member or a list element is only added to the innermost container.
  std::vector<Value*> stack_;
  std::string pending_key_;
};

}  // namespace

errors::Result<Table> ParseJSON(std::string_view text) {
  Table tree;
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder);
  if (!ok || !builder.error.empty()) {
    return errors::Plain(builder.error.empty() ? "invalid JSON" : builder.error);
  }
  if (Table* table = builder.root.AsTable()) tree = std::move(*table);
  return tree;
}

}  // namespace svc::config
