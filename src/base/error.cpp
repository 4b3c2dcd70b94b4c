/*
 * Builds error nodes and searches them: each node is filled while mutable, then held through a
 * pointer to const, so copies share it unchanged.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error joinErrors(const Error& first, const Error& second) {
  // Listing both as causes lets is() find either error, or anything they wrap.
  return Error::wrap(first.text() + "\n" + second.text(), {first, second});
}

Error Error::wrap(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

}  // namespace base
