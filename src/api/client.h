// The client of the webhook relay on the core API: list the user's
// redirects, poll the events captured for one redirect, acknowledge the
// local outcome of each event. Built by the hook commands for one run; it
// retries nothing and keeps no state between calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace config {
struct Config;
}

namespace api {

// Every exchange, reading the answer included.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The largest relay answer read; a longer one is an error.
inline constexpr size_t kMaxAnswerBytes = size_t{128} << 20;

// api_base_url, or the platform's core API endpoint when it is empty, with
// exactly one trailing "/" removed.
std::string coreAPIBaseURL(const config::Config& cfg);

// Immutable after construction; may be shared by threads.
class Client {
 public:
  // baseURL as coreAPIBaseURL gives it; token sent unchanged as a bearer.
  Client(std::string baseURL, std::string token);

  // GET /api/app/hook/redirects. Errors: transport failures as they are,
  // "api GET /api/app/hook/redirects: <status> (<body>)" from status 400 on,
  // the decoder's error for an answer that is not a list of redirects
  // ("EOF" for an empty one).
  [[nodiscard]] base::Result<std::vector<Redirect>> ListRedirects(const base::Context& ctx) const;

  // GET /api/app/hook/redirects/<uuid>/events?limit=&offset=, the limit
  // clamped to 1..100 (0 or less gives 10). Logs the URL and the answer's
  // size at DEBUG. Errors: transport failures as they are, "api GET <path
  // with query>: <status> (<body>)", and those of decodePollAnswer.
  [[nodiscard]] base::Result<PollResult> PollEvents(const base::Context& ctx, const std::string& redirectUUID,
                                                    int64_t limit, int64_t offset) const;

  // POST .../events/<event uuid>/acknowledge with an AcknowledgeRequest; the
  // answer's status alone decides. Errors: transport failures as they are,
  // "api POST <path>: <status> (<body>)".
  [[nodiscard]] base::Result<> AcknowledgeEvent(const base::Context& ctx, const std::string& redirectUUID,
                                                const std::string& eventUUID, int64_t localStatusCode,
                                                const std::string& localResponseBody, const std::string& forwardedAt,
                                                const std::string& errorMessage) const;

 private:
  // Sends method and path with the JSON headers and body; returns the answer
  // of a status below 400.
  [[nodiscard]] base::Result<base::http::Response> exchange(const base::Context& ctx, const std::string& method,
                                                            const std::string& path, std::string body) const;

  std::string baseURL_;
  std::string token_;
  base::http::Client http_;
};

// "404 Not Found": the code and the reason phrase of an answer.
std::string statusText(const base::http::Response& response);

// url for log lines: its query and fragment cut as written, then its user
// information hidden (base::url::redact) and its path cut at its first
// parameter (';', '&', '=', or one of them, '?' or '#' percent-encoded);
// only "scheme://" when what was cut holds an '@' (user information may end
// at it) or the authority left is a non-empty one no client would dial.
std::string logSafeURL(std::string_view url);

// text with every quoted http(s) URL in it (as the HTTP client's errors
// name their request) passed through logSafeURL.
std::string logSafeText(std::string_view text);

}  // namespace api
