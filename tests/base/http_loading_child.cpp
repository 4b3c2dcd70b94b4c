// Sends two https requests and one http request with the kit's client and
// prints each outcome on a line of its own: the loading test runs it where
// libssl cannot be loaded. It links the kit alone, so its own start needs
// no libssl.
#include <cstdio>

#include "base/http.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_loading_child <https URL> <http URL>\n");
    return 2;
  }
  base::http::Client client;
  for (const char* url : {argv[1], argv[1], argv[2]}) {
    auto r = client.send(base::Context::background(), {.method = "POST", .url = url});
    std::printf("%s\n", r ? "sent" : r.error().text().c_str());
  }
  return 0;
}
