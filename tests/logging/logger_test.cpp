/*
 * Exercises the process logger along its two routes: text lines captured by lines(), and records
 * shipped through an attached sink to the test service. The level set by setLevel filters the
 * printed lines only; shipping takes Info and above whatever that level is. Shipped items are
 * checked after FlushSolvy, which delivers what is queued, detaches the sink and prints a report
 * if records were lost.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include "logging/fanout_handler.h"
#include "logging/solvy_handler.h"
#include "logging_fixture.h"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using Lines = std::vector<std::string>;

class ProcessLogger : public testlog::ProcessLoggerTest {
 protected:
  Lines derived_;
};

TEST_F(ProcessLogger, LogfFormatsAndFiltersByLevel) {
  logging::logf(Level::Debug, "hidden %d", 1);
  logging::logf(Level::Info, "claimed %d of %q", 2, "a b");
  logging::logf(Level::Warn, "retry in %v", std::chrono::nanoseconds(1500ms));
  logging::setLevel(Level::Error);
  logging::logf(Level::Warn, "hidden too");
  logging::logf(Level::Error, "failed: %v", base::Error("boom"));
  logging::setLevel(Level::Debug);
  logging::logf(Level::Debug, "shown");
  // The %q argument is quoted twice, once by the format and once by the text line, hence the
  // escaped inner quotes. A message without spaces, such as shown, stays bare.
  EXPECT_EQ(lines(), (Lines{
                         "level=INFO msg=\"claimed 2 of \\\"a b\\\"\"\n",
                         "level=WARN msg=\"retry in 1.5s\"\n",
                         "level=ERROR msg=\"failed: boom\"\n",
                         "level=DEBUG msg=shown\n",
                     }));
}

TEST_F(ProcessLogger, InitResetsTheLevelToInfo) {
  logging::setLevel(Level::Error);
  // Runs the fixture's setup a second time, so the level changed just above has to be put back.
  SetUp();
  EXPECT_EQ(logging::level(), Level::Info);
}

TEST_F(ProcessLogger, LogCarriesAttributesInOrder) {
  logging::log(Level::Info, "done", {{"slot", 2}, {"repo", "a b"}, {"ok", true}});
  EXPECT_EQ(lines(), Lines{"level=INFO msg=done slot=2 repo=\"a b\" ok=true\n"});
}

TEST_F(ProcessLogger, PlainLinesBecomeInfoRecords) {
  logging::plainf("worktree %s ready", "w1");
  logging::plainf("with newline\n");
  // Just one trailing newline is removed, so the second one stays in the message and is printed as
  // an escape.
  logging::plainWrite("two\n\n");
  logging::setLevel(Level::Warn);
  logging::plainf("hidden");
  EXPECT_EQ(lines(), (Lines{
                         "level=INFO msg=\"worktree w1 ready\"\n",
                         "level=INFO msg=\"with newline\"\n",
                         "level=INFO msg=\"two\\n\"\n",
                     }));
}

TEST_F(ProcessLogger, QuietStillShipsInfoAndWarn) {
  attach();
  logging::setLevel(Level::Error);
  logging::logf(Level::Info, "info %d", 1);
  logging::logf(Level::Warn, "warn");
  logging::logf(Level::Error, "error");
  logging::plainf("plain");
  logging::FlushSolvy();
  EXPECT_EQ(lines(), Lines{"level=ERROR msg=error\n"});
  const auto items = service_.logItems();
  // Stops here on a wrong count, because the loop below indexes want by position. Four records
  // ship although one line was printed, and WARN ships under the name WARNING.
  ASSERT_EQ(items.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"INFO", "info 1"}, {"WARNING", "warn"}, {"ERROR", "error"}, {"INFO", "plain"}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["level"], want[i].first);
    EXPECT_EQ(items[i]["message"], want[i].second);
    EXPECT_EQ(items[i]["source"], "runner");
    EXPECT_EQ(items[i]["service"], "quarnel-sabrel");
  }
}

TEST_F(ProcessLogger, VerbosePrintsDebugThatIsNeverShipped) {
  attach();
  logging::setLevel(Level::Debug);
  logging::logf(Level::Debug, "debug only");
  logging::FlushSolvy();
  EXPECT_EQ(lines(), Lines{"level=DEBUG msg=\"debug only\"\n"});
  EXPECT_EQ(service_.logBatches().size(), 0u);
}

TEST_F(ProcessLogger, AttributesOverrideCorrelationInTheShippedContext) {
  solvy::SetStatic({{"command", "runner serve"}, {"sabrel_version", "1.2.3"}});
  solvy::SetCorrelation({.TicketUUID = "t-1", .Phase = "running"});
  attach();
  logging::log(Level::Info, "phase done", {{"phase", "verifying"}, {"took", 1500ms}, {"", "skipped"}});
  logging::FlushSolvy();
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 1u);
  // The call's own phase replaces the correlation's running, and the attribute with an empty key
  // is dropped. The duration ships as a count of nanoseconds, so 1500ms becomes 1500000000, where
  // a text line would show 1.5s.
  EXPECT_EQ(
      items[0]["context"].dump(),
      R"({"command":"runner serve","phase":"verifying","sabrel_version":"1.2.3","ticket_uuid":"t-1","took":1500000000})");
}

TEST_F(ProcessLogger, FlushWithoutLossesPrintsNothing) {
  attach();
  logging::logf(Level::Info, "one");
  logging::FlushSolvy();
  EXPECT_EQ(lines(), Lines{"level=INFO msg=one\n"});
  // A flush also detaches the sink, so shipping again takes a new attach.
  EXPECT_EQ(logging::attachedSink(), nullptr);
  logging::FlushSolvy();  // nothing attached: nothing happens
}

TEST_F(ProcessLogger, FlushReportsEveryCount) {
  service_.answer(204);
  service_.hold();
  // With a queue of one record and batches of one, each of the three messages meets a different
  // state.
  attach({.BatchSize = 1, .BufferSize = 1});
  logging::logf(Level::Info, "m1");
  // Without this wait m1 could still fill the queue when m2 arrives, and the counts would vary
  // from run to run.
  ASSERT_TRUE(service_.waitForLogBatches(1, 60s));  // in flight until released
  logging::logf(Level::Info, "m2");  // queued
  logging::logf(Level::Info, "m3");  // the queue is full
  // The held request has to be let go before the flush, which needs m1 and m2 delivered to count
  // two shipped and one dropped.
  service_.release();
  logging::FlushSolvy();
  const auto out = lines();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3],
            "level=WARN msg=\"solvy shipping incomplete\" shipped_logs=2 shipped_metrics=0 dropped_logs=1 "
            "dropped_metrics=0 failed_flushes=0\n");
}

TEST_F(ProcessLogger, FlushReportIsHiddenByQuiet) {
  service_.answer(500);
  attach();
  logging::setLevel(Level::Error);
  logging::logf(Level::Info, "lost");
  logging::FlushSolvy();
  // The report is a WARN line, so level Error keeps it off the output, just like the Info message.
  // The batch count below shows that delivery was attempted.
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(service_.logBatches().size(), 1u);
}

TEST_F(ProcessLogger, AttachNeedsASink) {
  // A null sink leaves the logger with nothing attached.
  logging::AttachSolvy(nullptr);
  EXPECT_EQ(logging::attachedSink(), nullptr);
}

TEST_F(ProcessLogger, DerivedHandlersFanOut) {
  auto sink = attach();
  // The process logger is now the fan-out; a derived copy reaches both.
  logging::FanoutHandler fanout({std::make_shared<logging::TextHandler>(
                                     [this](std::string_view l) { derived_.emplace_back(l.substr(l.find(' ') + 1)); }),
                                 std::make_shared<logging::SolvyHandler>(sink)});
  // The order of the calls shows in the keys: run was added before the group and stays bare, while
  // n comes after it and becomes step.n.
  auto derived = fanout.withAttrs({{"run", "r1"}})->withGroup("step");
  EXPECT_FALSE(derived->enabled(Level::Debug));
  EXPECT_TRUE(derived->enabled(Level::Info));
  // The record goes straight to the derived handler, not through the process logger, so it ships
  // once. It uses the same sink that attach() returned, which is why FlushSolvy delivers it.
  derived->handle({base::now(), Level::Info, "x", {{"n", 1}}});
  logging::FlushSolvy();
  // The lambda above cuts each line after its first space, so the comparison starts at level.
  EXPECT_EQ(derived_, Lines{"level=INFO msg=x run=r1 step.n=1\n"});
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["context"].dump(), R"({"run":"r1","step.n":1})");
}

}  // namespace
