/*
 * Pins down the text form of a log record: quoting, local time, number forms, level names, group
 * prefixes, the level filter and what happens when standard error refuses lines. Most cases format
 * a record with a fixed time and compare the whole line, so a change in spacing or order shows up
 * too. Tests that compare the time first pin the zone, which is state of the whole process and is
 * put back when the Zone object goes.
 */
#include "logging/text_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <optional>

namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::Record;
using logging::TextHandler;

// 2025-12-14T11:00:00.250999Z
const base::SystemTime kTime{std::chrono::seconds(1765710000) + 250999us};

// Pins the local zone for one test.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ means the system's zone and an empty one means UTC, so a variable that was
      // absent is removed rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string line(const Record& r) {
  // format returns the line, so the output callback can do nothing.
  return TextHandler([](std::string_view) {}).format(r);
}

TEST(TextHandler, QuotesTextsThatNeedIt) {
  Zone utc("UTC0");
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "ready", "ready"},
      {"empty", "", R"("")"},
      {"blank", " ", R"(" ")"},
      {"inner blank", "claimed work", R"("claimed work")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"line feed", "one\ntwo", R"("one\ntwo")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"control", std::string("a\x01", 2), R"("a\x01")"},
      {"delete", "a\x7f", R"("a\x7f")"},
      {"non-printing", "a\u00a0b", R"("a\u00a0b")"},
      {"invalid utf-8", "a\xff", R"("a\xff")"},
      {"backslash stays bare", R"(C:\dir)", R"(C:\dir)"},
      {"printable unicode", "héllo→", "héllo→"},
      {"punctuation", "a,b:c/d", "a,b:c/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text serves as message and as value, so both must follow one quoting rule. The
    // time's 250999 microseconds are cut to .250, not rounded to .251.
    EXPECT_EQ(line({kTime, Level::Info, c.text, {{"k", c.text}}}),
              "time=2025-12-14T11:00:00.250Z level=INFO msg=" + c.written + " k=" + c.written + "\n");
  }
}

TEST(TextHandler, TimeIsLocalWithMillisecondsAndOffset) {
  struct Case {
    const char* tz;
    const char* time;
  };
  // POSIX zone strings count hours west of UTC as positive, so IST-5:30 is written +05:30 (11:00
  // becomes 16:30) and BRT3 is written -03:00.
  const Case cases[] = {
      {"UTC0", "2025-12-14T11:00:00.250Z"},
      {"IST-5:30", "2025-12-14T16:30:00.250+05:30"},
      {"BRT3", "2025-12-14T08:00:00.250-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Zone zone(c.tz);
    EXPECT_EQ(line({kTime, Level::Info, "x", {}}), std::string("time=") + c.time + " level=INFO msg=x\n");
  }
}

TEST(TextHandler, AttributeValueForms) {
  Zone utc("UTC0");
  struct Case {
    logging::Attr attr;
    const char* written;
  };
  // Floats switch to an exponent between 100000 and 1e6 and between 0.0001 and 0.00001. 1234567.0
  // keeps all seven digits, where a plain %g would round it to 1.23457e+06. Keys are quoted by
  // need, as texts are.
  const Case cases[] = {
      {{"n", -3}, "n=-3"},
      {{"u", 18446744073709551615ull}, "u=18446744073709551615"},
      {{"f", 1.5}, "f=1.5"},
      {{"f", 100000.0}, "f=100000"},
      {{"f", 1e6}, "f=1e+06"},
      {{"f", 1234567.0}, "f=1.234567e+06"},
      {{"f", 0.0001}, "f=0.0001"},
      {{"f", 0.00001}, "f=1e-05"},
      {{"f", -0.0}, "f=-0"},
      {{"f", 1e21}, "f=1e+21"},
      {{"f", std::nan("")}, "f=NaN"},
      {{"f", -HUGE_VAL}, "f=-Inf"},
      {{"b", false}, "b=false"},
      {{"d", base::Duration(1500ms)}, "d=1.5s"},
      {{"a key", 1}, R"("a key"=1)"},
      {{"", 1}, R"(""=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(line({kTime, Level::Info, "x", {c.attr}}),
              std::string("time=2025-12-14T11:00:00.250Z level=INFO msg=x ") + c.written + "\n");
  }
}

TEST(TextHandler, LevelNames) {
  struct Case {
    int level;
    const char* text;
    const char* shipped;
  };
  // The printed name is the nearest named level at or below the value plus the distance: 7 is WARN
  // (4) + 3. Below DEBUG the distance turns negative, so -6 gives DEBUG-2. The shipped name drops
  // the distance and spells WARN as WARNING.
  const Case cases[] = {
      {-4, "DEBUG", "DEBUG"},   {-6, "DEBUG-2", "DEBUG"}, {-1, "DEBUG+3", "DEBUG"},
      {0, "INFO", "INFO"},      {2, "INFO+2", "INFO"},    {4, "WARN", "WARNING"},
      {7, "WARN+3", "WARNING"}, {8, "ERROR", "ERROR"},    {12, "ERROR+4", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(logging::levelName(static_cast<Level>(c.level)), c.text);
    EXPECT_EQ(logging::shippedLevelName(static_cast<Level>(c.level)), c.shipped);
  }
}

TEST(TextHandler, DerivedAttributesAndGroups) {
  Zone utc("UTC0");
  std::string out;
  TextHandler base([&](std::string_view l) { out += l; });
  // A group prefixes what is added after it, so run stays bare while n and the record's ok become
  // step.n and step.ok; an empty group name adds nothing. The handlers in between are temporaries
  // gone by the next statement, so the last one must hold all it needs.
  auto derived = base.withAttrs({{"run", "r1"}})->withGroup("step")->withAttrs({{"n", 1}})->withGroup("");
  derived->handle({kTime, Level::Warn, "x", {{"ok", true}}});
  // Deriving leaves the base handler as it was: its line has neither run nor step.
  base.handle({kTime, Level::Info, "y", {}});
  EXPECT_EQ(out,
            "time=2025-12-14T11:00:00.250Z level=WARN msg=x run=r1 step.n=1 step.ok=true\n"
            "time=2025-12-14T11:00:00.250Z level=INFO msg=y\n");
}

TEST(TextHandler, EnabledFollowsTheProcessLevel) {
  TextHandler h([](std::string_view) {});
  // The level belongs to the process and applies to a handler built earlier. The test ends with it
  // at Info.
  logging::setLevel(Level::Warn);
  EXPECT_FALSE(h.enabled(Level::Info));
  EXPECT_TRUE(h.enabled(Level::Warn));
  logging::setLevel(Level::Info);
  EXPECT_TRUE(h.enabled(Level::Info));
  EXPECT_FALSE(h.enabled(Level::Debug));
}

}  // namespace

// Standard error on a pipe whose reader went away: each line is dropped and
// the process lives on (SIGPIPE at its default would end it); once standard
// error takes lines again, the count comes first.
TEST(TextHandler, StandardErrorThatRefusesLinesDropsThemAndCountsThemLater) {
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  struct sigaction byDefault {
  }, old{};
  // At the default action an unguarded write to the broken pipe would kill the test process, so
  // getting past the first two lines is itself a check.
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &byDefault, &old);
  // After the close, descriptor 2 is the pipe's one write end. A failed ASSERT leaves just the
  // lambda, not the test.
  auto redirect = [](int p[2]) {
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_GE(::dup2(p[1], STDERR_FILENO), 0);
    ::close(p[1]);
  };
  // Made once, before either redirect: the same output must meet the broken pipe and later the
  // working one.
  const logging::Output output = logging::standardErrorOutput();
  int gone[2];
  redirect(gone);
  ::close(gone[0]);
  output("time=1 level=INFO msg=one\n");
  output("time=2 level=INFO msg=two\n");
  int back[2];
  redirect(back);
  // The first line that gets through brings the note of the two lost ones, dropped=2, ahead of
  // itself; the next brings none.
  output("time=3 level=INFO msg=three\n");
  output("time=4 level=INFO msg=four\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::sigaction(SIGPIPE, &old, nullptr);
  char buf[4096];
  // Restoring standard error closed the pipe's last write end, so with nothing written this read
  // returns 0 instead of blocking.
  const ssize_t n = ::read(back[0], buf, sizeof buf);
  ::close(back[0]);
  ASSERT_GT(n, 0);
  const std::string written(buf, static_cast<size_t>(n));
  const auto note = written.find("level=WARN msg=\"log lines dropped: standard error refused them\" dropped=2\n");
  EXPECT_NE(note, std::string::npos) << written;
  EXPECT_LT(note, written.find("msg=three")) << written;
  EXPECT_TRUE(written.ends_with("time=3 level=INFO msg=three\ntime=4 level=INFO msg=four\n")) << written;
  // Counted once.
  EXPECT_EQ(written.find("dropped", written.find('\n', note)), std::string::npos) << written;
}
