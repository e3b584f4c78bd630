#include "backend/service/pruned_json.h"

#include <limits>
#include <utility>
#include <vector>

namespace pellora::backend {
namespace {

using nlohmann::json;

const void* storage_of(const json& v) {
  if (v.is_object()) return v.get_ptr<const json::object_t*>();
  if (v.is_array()) return v.get_ptr<const json::array_t*>();
  return nullptr;
}

// nlohmann's SAX events, turned into the kept part of the tree. Values that are not kept are
// still parsed (the text must be JSON throughout) but never built.
class Builder final : public nlohmann::json_sax<json> {
 public:
  Builder(const PruneRules& rules, PrunedJson& out, PrunedJsonError& error)
      : _rules(rules), _out(out), _error(error) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (_skipping > 0) return true;
    Frame& f = _stack.back();
    f.key = std::move(name);
    f.keep_next = keep_member(f);
    if (!f.keep_next) {
      ++f.dropped;
      f.cut = true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    _error.out_of_range = e.id == 406;
    _error.byte = position;
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) _error.byte = pe->byte;
    return false;
  }

 private:
  struct Frame {
    json* node = nullptr;
    bool object = false;
    int depth = 0;
    std::size_t keep = 0;  // arrays: entries kept; objects: members beyond the wanted
    std::size_t sent = 0;
    std::size_t dropped = 0;  // objects: members not kept
    bool cut = false;
    bool keep_next = false;        // objects: whether the member now read is kept
    std::string key;               // objects: the member now read
    std::set<std::string> extras;  // objects: kept members that are not wanted
  };

  bool keep_member(Frame& f) {
    if (f.depth >= _rules.depth) return false;
    if (_rules.wanted.contains(f.key)) return true;
    if (f.extras.contains(f.key)) return true;  // a repeated name: the last one counts
    if (f.extras.size() < f.keep) {
      f.extras.insert(f.key);
      return true;
    }
    // A refusal shows the members that sort first: a smaller name takes the largest's place.
    if (f.keep == 0 || !(f.key < *f.extras.rbegin())) return false;
    const auto largest = std::prev(f.extras.end());
    forget(f.node->at(*largest));
    f.node->erase(*largest);
    f.extras.erase(largest);
    f.extras.insert(f.key);
    ++f.dropped;
    f.cut = true;
    return true;
  }

  // A value taken out of the tree: its storage may be reused, so its counts go with it.
  void forget(const json& v) {
    if (!v.is_structured()) return;
    if (!_out.sent_sizes.empty()) _out.sent_sizes.erase(storage_of(v));
    for (const auto& entry : v) forget(entry);
  }

  // Where the next value goes, or nullptr when it is not kept.
  json* place(json&& value) {
    if (_stack.empty()) {
      _out.value = std::move(value);
      return &_out.value;
    }
    Frame& f = _stack.back();
    if (f.object) {
      if (!f.keep_next) return nullptr;
      json& slot = (*f.node)[f.key];
      forget(slot);  // a repeated name: the earlier value goes
      slot = std::move(value);
      return &slot;
    }
    ++f.sent;
    if (f.sent > f.keep || f.depth >= _rules.depth) {
      f.cut = true;
      return nullptr;
    }
    f.node->push_back(std::move(value));
    return &f.node->back();
  }

  bool scalar(json&& value) {
    if (_skipping > 0) return true;
    place(std::move(value));
    return true;
  }

  bool open(bool object) {
    if (_skipping > 0) {
      ++_skipping;
      return true;
    }
    const Frame* parent = _stack.empty() ? nullptr : &_stack.back();
    std::size_t keep = _rules.entries;
    if (!object && parent && parent->object && parent->depth == 0) {
      const auto cap = _rules.array_caps.find(parent->key);
      if (cap != _rules.array_caps.end()) keep = cap->second;
    }
    const int depth = parent ? parent->depth + 1 : 0;
    json* node = place(object ? json::object() : json::array());
    if (!node) {
      _skipping = 1;
      return true;
    }
    Frame& frame = _stack.emplace_back();
    frame.node = node;
    frame.object = object;
    frame.depth = depth;
    frame.keep = keep;
    return true;
  }

  bool close() {
    if (_skipping > 0) {
      --_skipping;
      return true;
    }
    Frame& f = _stack.back();
    if (f.cut) {
      _out.sent_sizes[storage_of(*f.node)] = f.object ? f.node->size() + f.dropped : f.sent;
    }
    _stack.pop_back();
    return true;
  }

  const PruneRules& _rules;
  PrunedJson& _out;
  PrunedJsonError& _error;
  std::vector<Frame> _stack;
  std::size_t _skipping = 0;  // nesting inside a value that is not kept
};

}  // namespace

std::size_t PrunedJson::size_of(const nlohmann::json& v) const {
  if (!sent_sizes.empty()) {
    if (const void* storage = storage_of(v)) {
      const auto it = sent_sizes.find(storage);
      if (it != sent_sizes.end()) return it->second;
    }
  }
  return v.size();
}

bool parse_pruned_json(std::string_view text, const PruneRules& rules, PrunedJson& out,
                       PrunedJsonError& error) {
  out = PrunedJson{};
  error = PrunedJsonError{};
  Builder builder(rules, out, error);
  return json::sax_parse(text.begin(), text.end(), &builder);
}

}  // namespace pellora::backend
