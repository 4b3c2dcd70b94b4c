/*
 * Checks that a line writer splits a byte stream into lines and ships each as one log record,
 * without printing it. Text after the last newline is held until a later Write completes the line
 * or Close ends it. Records are read back from the test service, so each test closes the writer
 * and flushes first.
 */
#include "logging/line_writer.h"

#include <gtest/gtest.h>

#include "logging_fixture.h"

namespace {

class LineWriter : public testlog::ProcessLoggerTest {
 protected:
  std::vector<std::string> shippedMessages() {
    std::vector<std::string> out;
    for (const auto& item : service_.logItems()) out.push_back(item["message"]);
    return out;
  }
};

TEST_F(LineWriter, ShipsLinesWithoutCarriageReturnsAndSkipsBlankOnes) {
  solvy::SetCorrelation({.Phase = "running"});
  attach();
  auto w = logging::NewLineWriter("stdout", "INFO");
  // The count covers every byte taken, including the carriage returns and blank line that are not
  // shipped. The trailing b waits and joins the next write.
  EXPECT_EQ(w.Write("a\r\n\r\nb"), 6u);
  EXPECT_EQ(w.Write(" \t\u00a0\n"), 5u);  // "b \t\u00a0" is not blank
  EXPECT_EQ(w.Write("\u3000\n"), 4u);     // blank
  EXPECT_EQ(w.Write("c"), 1u);
  w.Close();
  logging::FlushSolvy();
  EXPECT_EQ(shippedMessages(), (std::vector<std::string>{"a", "b \t\u00a0", "c"}));
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 3u);
  // The receipt time differs per run, so it is copied from the item itself; comparing the dump
  // also pins the field order.
  EXPECT_EQ(items[0].dump(),
            std::string(R"({"project":"quarnel-sabrel","source":"agent-runner","level":"INFO","message":"a",)") +
                R"("context":{"phase":"running","stream":"stdout"},"environment":"production","received_at":)" +
                items[0]["received_at"].dump() + R"(,"service":"quarnel-agent-runner","operation":"stdout"})");
  EXPECT_EQ(lines(), std::vector<std::string>{});  // never printed
}

TEST_F(LineWriter, LongRunsShipInChunks) {
  attach();
  auto w = logging::NewLineWriter("stderr", "WARNING");
  EXPECT_EQ(w.Write(std::string(20000, 'x')), 20000u);
  w.Close();
  logging::FlushSolvy();
  const auto messages = shippedMessages();
  // 20000 = 8192 + 8192 + 3616.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].size(), 8192u);
  EXPECT_EQ(messages[1].size(), 8192u);
  EXPECT_EQ(messages[2].size(), 3616u);
  EXPECT_EQ(service_.logItems()[0]["level"], "WARNING");
}

TEST_F(LineWriter, WithoutASinkKeepsNothing) {
  auto w = logging::NewLineWriter("stdout", "INFO");
  // Text written while nothing is attached must not turn up in a sink attached later.
  EXPECT_EQ(w.Write("partial"), 7u);
  w.Close();
  attach();
  logging::FlushSolvy();
  EXPECT_EQ(w.Write("after flush"), 11u);
  EXPECT_EQ(service_.logBatches().size(), 0u);
}

}  // namespace
