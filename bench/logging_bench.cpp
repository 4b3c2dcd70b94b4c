// Cost of logging: logf with plain text lines, the same with a Solvy sink
// attached (shipping to a loopback service that answers at once), and a
// sink Log call while the service never answers, which must not wait for the
// network. Prints the ratio of the attached cost to the plain one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bench_report.h"
#include "logging/logger.h"
#include "solvy/sink.h"

namespace {

using namespace std::chrono_literals;

// A loopback ingestion service: answers every request with 204, or reads
// and never answers.
class Service {
 public:
  enum class Mode { Answer, Hang };

  explicit Service(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Service() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
    for (int fd : connections_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    bool continued = false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      if (mode_ == Mode::Hang) continue;
      in.append(buf, static_cast<size_t>(n));
      while (answerOne(fd, in, continued)) {
      }
    }
  }

  // Answers the first complete request in `in` and drops it; false when
  // more bytes are needed.
  static bool answerOne(int fd, std::string& in, bool& continued) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = base::toLowerASCII(std::string_view(in).substr(0, end));
    size_t length = 0;
    if (size_t at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    if (!continued && head.find("expect: 100-continue") != std::string::npos) {
      send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      continued = true;
    }
    if (in.size() < end + 4 + length) return false;
    in.erase(0, end + 4 + length);
    continued = false;
    send(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    return true;
  }

  static void send(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Text lines go to /dev/null: the cost measured is ours, not the terminal's.
void initToNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::Init([](std::string_view line) { [[maybe_unused]] auto n = ::write(fd, line.data(), line.size()); });
}

std::shared_ptr<solvy::Sink> sinkFor(const Service& service) {
  solvy::Config c;
  c.BaseURL = service.url();
  c.APIKey = "bench";
  c.Timeout = 30s;
  return solvy::Sink::New(c);
}

void logOnce(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) logging::logf(logging::Level::Info, "claimed %d assignments for %q", ++i, "runner-1");
}

void BM_LogfPlain(benchmark::State& state) {
  initToNull();
  logOnce(state);
}

void BM_LogfFilteredOut(benchmark::State& state) {
  initToNull();
  int64_t i = 0;
  for (auto _ : state) logging::logf(logging::Level::Debug, "claimed %d assignments for %q", ++i, "runner-1");
}

void BM_LogfSinkAttached(benchmark::State& state) {
  Service service(Service::Mode::Answer);
  initToNull();
  auto sink = sinkFor(service);
  logging::AttachSolvy(sink);
  logOnce(state);
  logging::FlushSolvy();
  const auto s = sink->Stats();
  state.counters["shipped"] = static_cast<double>(s.ShippedLogs);
  state.counters["dropped"] = static_cast<double>(s.DroppedLogs);
}

// The sink's own Log while the service never answers: after the queue
// fills, every call is a counted drop; none may wait for the network.
void BM_SinkLogServiceHangs(benchmark::State& state) {
  Service service(Service::Mode::Hang);
  solvy::Config c;
  c.BaseURL = service.url();
  c.APIKey = "bench";
  c.Timeout = 2s;
  c.CloseGrace = 1ms;
  auto sink = solvy::Sink::New(c);
  solvy::LogRecord record;
  record.source = "runner";
  record.service = "quarnel-sabrel";
  record.level = "INFO";
  record.message = "claimed 1 assignments for runner-1";
  // The slowest call and how many took over 100us: a call that waited for
  // the network would take the whole request timeout.
  double worst = 0;
  int64_t slow = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sink->Log(record);
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, took);
    slow += took > 100;
  }
  state.counters["worst_us"] = worst;
  state.counters["over_100us"] = static_cast<double>(slow);
  state.counters["dropped"] = static_cast<double>(sink->Stats().DroppedLogs);
  sink->Close();
}

BENCHMARK(BM_LogfPlain)->MinTime(1.0);
BENCHMARK(BM_LogfFilteredOut)->MinTime(0.5);
BENCHMARK(BM_LogfSinkAttached)->MinTime(1.0);
BENCHMARK(BM_SinkLogServiceHangs)->MinTime(1.0);

void printSummary(const bench::Times& times) {
  const double plain = bench::timeOf(times, "BM_LogfPlain");
  if (plain <= 0) return;
  const double attached = bench::timeOf(times, "BM_LogfSinkAttached");
  std::printf("logf plain:               %8.0f ns\n", plain);
  std::printf("logf sink attached:       %8.0f ns\n", attached);
  std::printf("sink Log, service hangs:  %8.0f ns\n", bench::timeOf(times, "BM_SinkLogServiceHangs"));
  std::printf("ratio sink attached / plain: %.2f\n", attached / plain);
}

}  // namespace

int main(int argc, char** argv) { return bench::runWithSummary(argc, argv, printSummary); }
