// Errors as values: an immutable, cheaply copied error with a text, the
// wrapped causes and an optional typed payload. Callers match errors by
// identity (`is`) or by payload type (`find<T>`), walking the whole chain.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace base {

class Error {
 public:
  // A new error with its own identity; two calls with the same text are not
  // `is`-equal. Use it for sentinels (kept in a function-local static).
  explicit Error(std::string text);

  // An error whose text is `text` and that wraps `causes` (outermost first).
  static Error wrap(std::string text, std::vector<Error> causes);

  // An error carrying a typed payload that `find<T>` returns.
  template <class T>
  static Error withPayload(std::string text, std::vector<Error> causes, T payload);

  const std::string& text() const { return node_->text; }
  const std::vector<Error>& causes() const { return node_->causes; }
  // The outermost cause, for a caller that words the error its own way.
  std::optional<Error> firstCause() const {
    if (node_->causes.empty()) return std::nullopt;
    return node_->causes.front();
  }

  // True when both refer to the very same error value (identity).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

  // The payload of this node only, or nullptr.
  template <class T>
  const T* payload() const;

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Both errors as one: their texts on two lines, and both matchable.
Error joinErrors(const Error& first, const Error& second);

// Walks err's chain depth-first, outermost first, and reports whether any node
// is `target` (identity).
bool is(const Error& err, const Error& target);

// Walks err's chain depth-first, outermost first, and returns the first
// payload of type T, or nullptr. The pointer lives as long as err.
template <class T>
const T* find(const Error& err);

// ---- implementation details ----

template <class T>
Error Error::withPayload(std::string text, std::vector<Error> causes, T payload) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class T>
const T* Error::payload() const {
  return std::any_cast<T>(&node_->payload);
}

template <class T>
const T* find(const Error& err) {
  if (const T* p = err.payload<T>()) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = find<T>(cause)) return p;
  }
  return nullptr;
}

}  // namespace base
