// A fixture for the process logger: captures its text lines and attaches
// sinks that ship to a fake ingestion service; restores the process state
// after each test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/solvy_service.h"
#include "logging/logger.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"

namespace testlog {

class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Init([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  void TearDown() override {
    logging::FlushSolvy();
    solvy::ClearCorrelation();
    solvy::SetStatic({});
    logging::Init();
  }

  // A sink for the fake service, attached to the process logger.
  std::shared_ptr<solvy::Sink> attach(solvy::Config config = {}) {
    config.BaseURL = service_.url();
    config.APIKey = "key";
    if (config.FlushInterval == base::Duration::zero()) config.FlushInterval = std::chrono::hours(1);
    auto sink = solvy::Sink::New(config);
    logging::AttachSolvy(sink);
    return sink;
  }

  // The captured lines less their time pair ("level=INFO msg=x\n").
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  fakes::SolvyService service_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testlog
