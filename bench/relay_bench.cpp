// The relay's cost against the bare HTTP client: 1,000 events queued at the
// fake relay in batches of 100 are polled, replayed to a local echo server
// and acknowledged, once through the relay client and the forwarder, once by
// a plain loop of the kit's client that sends the same requests over the
// same connections:
// one kept for the relay's API, a fresh one per replay (the forwarder's
// fresh client per event). Prints events per second of both and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"
#include "base/http.h"
#include "bench_report.h"
#include "fakes/http_server.h"
#include "fakes/relay_service.h"
#include "forwarder/forwarder.h"

namespace {

// Must be a multiple of kBatch. With 1,050, Services would queue eleven full batches and both
// loops would relay 1,100 events while the rates still counted 1,050.
constexpr int kEvents = 1000;
constexpr int kBatch = 100;

std::string batch(int first) {
  nlohmann::json events = nlohmann::json::array();
  for (int i = first; i < first + kBatch; ++i) {
    // The body is a JSON text held as a string inside the JSON event, so it is escaped here and
    // has to be read as a string before being replayed. For event 7 its commit id is "7".
    events.push_back({{"uuid", "event-" + std::to_string(i)},
                      {"method", "POST"},
                      {"path", "/hooks/github"},
                      {"headers", {{"X-Hub-Signature-256", "sha256=abcdef"}, {"X-Event", "push"}}},
                      {"content_type", "application/json"},
                      {"body", R"({"ref":"refs/heads/main","commits":[{"id":")" + std::to_string(i) + R"("}]})"}});
  }
  return nlohmann::json{{"events", events}}.dump();
}

// Built anew in each iteration, so each starts with all ten batches queued. The echo server gives
// the same 200 answer to any method and path.
struct Services {
  fakes::FakeRelayService relay;
  fakes::HttpServer echo;
  Services() {
    echo.on("*", "*", fakes::Reply{.status = 200, .body = R"({"ok":true})"});
    for (int first = 0; first < kEvents; first += kBatch) relay.queuePollBody(batch(first));
  }
};

void BM_Relay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Services services;
    const api::Client client(services.relay.server().url(), "bench-token");
    const auto ctx = base::Context::background();
    state.ResumeTiming();
    int relayed = 0;
    while (relayed < kEvents) {
      auto polled = client.PollEvents(ctx, "redirect-1", kBatch, 0);
      // An empty poll has to end the run: relayed would not grow, and the loop would poll forever.
      if (!polled || polled->Events.empty()) return state.SkipWithError("poll failed");
      for (const auto& event : polled->Events) {
        auto outcome = forwarder::Forward(services.echo.url(), std::chrono::seconds(30), event);
        if (!outcome.Delivered) return state.SkipWithError("replay failed");
        // The echo's body is 11 bytes, far below the limit of 1,024, so the acknowledgement
        // carries it whole, as the plain loop's does.
        if (!client.AcknowledgeEvent(ctx, "redirect-1", event.UUID, outcome.StatusCode,
                                     forwarder::TruncateBody(outcome.Body, 1024), outcome.ForwardedAt, "")) {
          return state.SkipWithError("acknowledge failed");
        }
        ++relayed;
      }
    }
  }
  // The count is per iteration: three iterations in 1.5 s give 3 x 1,000 / 1.5 = 2,000 events/s.
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

// One exchange; the answer's body, or nothing.
bool perform(const base::http::Client& client, const std::string& method, const std::string& url,
             const std::string& body, const base::http::Headers& headers, std::string& answer) {
  auto response =
      client.send(base::Context::background(), {.method = method, .url = url, .headers = headers, .body = body});
  // No response and any status from 300 up both count as failure, and answer then keeps its old
  // content.
  if (!response || response->status >= 300) return false;
  answer = std::move(response->body);
  return true;
}

void BM_PlainClient(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Services services;
    // Lives for the whole iteration, so its connection can be reused by the polls and
    // acknowledgements.
    const base::http::Client api;
    const base::http::Headers apiHeaders{
        {"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
    state.ResumeTiming();
    int relayed = 0;
    std::string answer;
    std::string replyBody;
    while (relayed < kEvents) {
      // The limit is written out in the URL and has to match kBatch for both loops to ask for the
      // same pages.
      if (!perform(api, "GET",
                   services.relay.server().url("/api/app/hook/redirects/redirect-1/events?limit=100&offset=0"), "",
                   apiHeaders, answer)) {
        return state.SkipWithError("poll failed");
      }
      // Parsed into a value of its own, because the acknowledgements below overwrite answer while
      // the loop still walks these events.
      const auto polled = nlohmann::json::parse(answer);
      if (!polled.is_object()) return state.SkipWithError(("unexpected poll answer: " + answer).c_str());
      for (const auto& event : polled["events"]) {
        base::http::Headers headers;
        for (const auto& [name, value] : event["headers"].items()) headers.add(name, value.get<std::string>());
        headers.add("Content-Type", event["content_type"].get<std::string>());
        const base::http::Client local;  // a fresh one per replay, as the forwarder's
        if (!perform(local, "POST", services.echo.url(event["path"].get<std::string>()),
                     event["body"].get<std::string>(), headers, replyBody)) {
          return state.SkipWithError("replay failed");
        }
        // The status is fixed because perform reports only success, and the echo server answers
        // 200 to everything.
        const nlohmann::json ack = {{"local_status_code", 200}, {"local_response_body", replyBody}};
        if (!perform(api, "POST",
                     services.relay.server().url("/api/app/hook/redirects/redirect-1/events/" +
                                                 event["uuid"].get<std::string>() + "/acknowledge"),
                     ack.dump(), apiHeaders, answer)) {
          return state.SkipWithError("acknowledge failed");
        }
        ++relayed;
      }
    }
  }
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

// Three iterations relay 3,000 events in total, but the reported time is that of one iteration,
// which is what printSummary divides by.
BENCHMARK(BM_Relay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Times are per iteration, in milliseconds.
void printSummary(const bench::Times& times) {
  const auto relay = times.find("BM_Relay");
  const auto plain = times.find("BM_PlainClient");
  // Needs both benchmarks; if one was filtered out, nothing is printed. With 500 ms for the relay
  // and 400 ms for the plain client the lines read 2,000 and 2,500 events/s and a ratio of 1.25.
  if (relay == times.end() || plain == times.end() || relay->second <= 0 || plain->second <= 0) return;
  std::printf("relay:       %.0f events/s\n", kEvents / (relay->second / 1e3));
  std::printf("plain client: %.0f events/s\n", kEvents / (plain->second / 1e3));
  std::printf("ratio relay / plain client: %.2f (target: at most 1.5)\n", relay->second / plain->second);
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithSummary(argc, argv, printSummary); }
