// Text that came back from a remote, with a credential we sent echoed in
// it, is logged and shipped without the credential.
#include <gtest/gtest.h>

#include "base/secrets.h"
#include "logging/line_writer.h"
#include "logging/solvy_handler.h"
#include "logging/text_handler.h"
#include "logging_fixture.h"

namespace {

using logging::Level;
using Lines = std::vector<std::string>;

class Masking : public testlog::ProcessLoggerTest {};

// The secret goes in by three routes: a message, an attribute value and an argument that logf
// formats in. Both the captured line and the shipped item must show [redacted] in its place, while
// the text around it and the number 3 stay as they were.
TEST_F(Masking, PrintedAndShippedRecordsHideRememberedSecrets) {
  base::secrets::remember("echoed-api-key-7781");
  attach();
  logging::log(Level::Warn, "status 500: Bearer echoed-api-key-7781",
               {{"body", "{\"auth\":\"echoed-api-key-7781\"}"}, {"attempts", 3}});
  logging::logf(Level::Info, "drain denied for %s", "echoed-api-key-7781");
  // With the fixture's flush interval of an hour, this call rather than the timer delivers the
  // items before they are read.
  logging::FlushSolvy();
  EXPECT_EQ(lines(), (Lines{
                         R"(level=WARN msg="status 500: Bearer [redacted]" body="{\"auth\":\"[redacted]\"}" attempts=3)"
                         "\n",
                         "level=INFO msg=\"drain denied for [redacted]\"\n",
                     }));
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["message"], "status 500: Bearer [redacted]");
  EXPECT_EQ(items[0]["context"]["body"], "{\"auth\":\"[redacted]\"}");
  EXPECT_EQ(items[0]["context"]["attempts"], 3);
  EXPECT_EQ(items[1]["message"], "drain denied for [redacted]");
}

// Both handlers take the peer attribute while its value is still unknown to the secret store.
// Masking done just once, when withAttrs stores the value, would let it through.
TEST_F(Masking, DerivedAttributesAreMaskedWhenARecordIsHandled) {
  // Derived before the value is known to be a secret.
  std::string printed;
  logging::TextHandler text([&](std::string_view l) { printed += l; });
  auto derivedText = text.withAttrs({{"peer", "late-secret-5521"}})->withGroup("g");
  auto sink = attach();
  logging::SolvyHandler ship(sink);
  auto derivedShip = ship.withAttrs({{"peer", "late-secret-5521"}})->withGroup("g");
  base::secrets::remember("late-secret-5521");

  // The trailing "!" shows that the matching part of a value is replaced, not the whole value:
  // "late-secret-5521!" becomes "[redacted]!".
  const logging::Record record{base::now(), Level::Warn, "x", {{"echo", "late-secret-5521!"}}};
  derivedText->handle(record);
  derivedShip->handle(record);
  logging::FlushSolvy();
  // peer was added before withGroup and has no prefix; echo arrives with the record, inside the
  // group, and becomes g.echo.
  EXPECT_EQ(printed.substr(printed.find(' ') + 1), "level=WARN msg=x peer=[redacted] g.echo=[redacted]!\n");
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["context"]["peer"], "[redacted]");
  EXPECT_EQ(items[0]["context"]["g.echo"], "[redacted]!");
}

TEST_F(Masking, AgentOutputLinesAreMasked) {
  base::secrets::remember("agent-seen-secret-9");
  attach();
  auto w = logging::NewLineWriter("stdout", "INFO");
  w.Write("using agent-seen-secret-9\n");
  // Close comes before the flush, so the line has left the writer by then.
  w.Close();
  logging::FlushSolvy();
  const auto items = service_.logItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["message"], "using [redacted]");
}

}  // namespace
