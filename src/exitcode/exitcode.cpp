/*
 * Attaches an exit code to an error as a typed payload and finds it again by searching the chain,
 * so wrapping a coded error keeps its code.
 */
#include "exitcode/exitcode.h"

namespace exitcode {

base::Error make(int code, std::optional<base::Error> err) {
  if (!err) return base::Error::withPayload(std::string(), {}, Code{code});
  // The text is taken before err is moved into the cause list; afterwards it could not be relied
  // on.
  std::string text = err->text();
  return base::Error::withPayload(std::move(text), {*std::move(err)}, Code{code});
}

base::Error wrapf(int code, std::string_view format, std::initializer_list<base::Arg> args) {
  return make(code, base::errorf(format, args));
}

int codeOf(const base::Error& err) {
  if (const Code* c = base::find<Code>(err)) return c->value;
  return kFailure;
}

}  // namespace exitcode
