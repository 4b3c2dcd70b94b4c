#include "runner/state/kept_file_bounds.h"

#include <cstdint>
#include <vector>

#include "base/format.h"

namespace runner::state {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the bytes, outside strings tracking only the brackets: an
// entry is a value directly inside a list that is a member of the file's
// object (depth 2). A later build's member that is an object counts its
// values as entries too: the bound is on what the decoder is given.
class Scan {
 public:
  Scan(std::string_view json, const KeptFileBounds& bounds) : json_(json), bounds_(bounds) {}

  base::Result<> run() {
    size_t first = 0;
    while (first < json_.size() && isSpace(json_[first])) ++first;
    if (first == json_.size() || json_[first] != '{') return base::fail("not an object");
    for (size_t i = first; i < json_.size(); ++i) {
      const char c = json_[i];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (isSpace(c)) continue;
      if (c == '}' || c == ']') {
        if (stack_.empty()) return base::fail("not an object");
        if (stack_.size() == 2) TRY(endEntry(i));
        stack_.pop_back();
        continue;
      }
      if (c == ':') {
        TRY(countKey());
        continue;
      }
      if (c == ',') {
        if (stack_.size() == 2) TRY(endEntry(i));
        continue;
      }
      TRY(startValue(i));
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        if (stack_.size() >= bounds_.maxDepth) {
          return base::fail(base::errorf("nested deeper than %d", static_cast<int64_t>(bounds_.maxDepth)));
        }
        stack_.push_back({c, 0});
      }
    }
    return {};
  }

 private:
  // A token begins at i: directly inside a member of the file's object it
  // begins an entry, unless one is open.
  base::Result<> startValue(size_t i) {
    if (stack_.size() != 2 || entryStart_) return {};
    if (++entries_ > bounds_.maxEntries) {
      return base::fail(base::errorf("holds more than %d entries", static_cast<int64_t>(bounds_.maxEntries)));
    }
    entryStart_ = i + 1;  // 1-based, 0 when no entry is open
    return {};
  }

  // A colon outside strings ends a key of the innermost object; where it
  // is not in an object the decoder refuses the file at once.
  base::Result<> countKey() {
    if (stack_.empty() || stack_.back().bracket != '{') return {};
    const size_t keys = ++stack_.back().keys;
    if (stack_.size() == 1 && keys > bounds_.maxTopKeys) {
      return base::fail(base::errorf("has more than %d top-level keys", static_cast<int64_t>(bounds_.maxTopKeys)));
    }
    if (keys > bounds_.maxObjectKeys) {
      return base::fail(base::errorf("an object with more than %d keys", static_cast<int64_t>(bounds_.maxObjectKeys)));
    }
    return {};
  }

  base::Result<> endEntry(size_t i) {
    if (entryStart_ && i - (entryStart_ - 1) > bounds_.maxEntryBytes) {
      return base::fail(base::errorf("an entry larger than %d bytes", static_cast<int64_t>(bounds_.maxEntryBytes)));
    }
    entryStart_ = 0;
    return {};
  }

  std::string_view json_;
  KeptFileBounds bounds_;
  struct Open {
    char bracket;
    size_t keys;  // of an object, so far
  };
  std::vector<Open> stack_;
  bool inString_ = false;
  bool escaped_ = false;
  size_t entries_ = 0;
  size_t entryStart_ = 0;
};

}  // namespace

base::Result<> checkKeptFileBounds(std::string_view json, const KeptFileBounds& bounds) {
  return Scan(json, bounds).run();
}

}  // namespace runner::state
