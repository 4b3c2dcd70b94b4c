#include "cmd/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "base/format.h"
#include "exitcode/exitcode.h"
#include "logging/level.h"
#include "version/version.h"

namespace cmd {
namespace {

std::string commandPath(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

// Flag-looking extras are unknown flags; anything else an unknown command.
base::Error extraError(const CLI::App* app, const std::string& extra) {
  if (extra.size() > 1 && extra[0] == '-') return base::errorf("unknown flag: %s", extra);
  return base::errorf("unknown command %q for %q", extra, commandPath(app));
}

}  // namespace

std::string versionLine() { return "quarnel-sabrel version " + version::String() + "\n"; }

std::string argCountError(const ArgCount& count, int received) {
  if (count.kind == ArgCount::Kind::AtMost) {
    return base::sprintf("accepts at most %d arg(s), received %d", count.n, received);
  }
  return base::sprintf("accepts %d arg(s), received %d", count.n, received);
}

Tree::Tree() : root_(std::make_unique<CLI::App>()) {
  auto& r = *root_;
  r.name("quarnel-sabrel");
  r.description(
      "Quarnel Sabrel provides CLI capabilities to integrate with Quarnel services (hook redirect, etc.).");
  r.allow_extras();
  r.add_flag("--version", version_, "version for quarnel-sabrel");
  attachPersistentFlags(&r);
  auto entry = std::make_unique<Entry>();
  entry->spec.use = "quarnel-sabrel";
  entry->spec.shortHelp = "Quarnel Sabrel - CLI for the Quarnel tool store";
  entries_[&r] = std::move(entry);
}

Tree::~Tree() = default;

void Tree::attachPersistentFlags(CLI::App* app) {
  app->add_flag("-v,--verbose", verbose_, "Enable debug-level logging");
  app->add_flag("-q,--quiet", quiet_, "Suppress info logging (errors only)");
}

CLI::App* Tree::add(CLI::App* parent, CommandSpec spec) {
  if (parent == nullptr) parent = root_.get();
  const std::string name = spec.use.substr(0, spec.use.find(' '));
  CLI::App* app = parent->add_subcommand(name, spec.shortHelp);
  app->footer(spec.longHelp);  // set always: CLI11 would inherit the parent's
  app->allow_extras();
  attachPersistentFlags(app);
  auto entry = std::make_unique<Entry>();
  if (spec.args.kind != ArgCount::Kind::None) app->add_option("args", entry->positional)->expected(0, -1);
  entry->spec = std::move(spec);
  entries_[app] = std::move(entry);
  return app;
}

CLI::App* Tree::selected() {
  CLI::App* app = root_.get();
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

base::Result<> Tree::checkArgs(CLI::App* app, const Entry& entry) {
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    const auto extras = a->remaining();
    if (!extras.empty()) return base::fail(extraError(app, extras.front()));
  }
  const int received = static_cast<int>(entry.positional.size());
  const ArgCount& count = entry.spec.args;
  const bool ok = count.kind == ArgCount::Kind::None || count.kind == ArgCount::Kind::Any || (count.kind == ArgCount::Kind::Exactly && received == count.n) ||
                  (count.kind == ArgCount::Kind::AtMost && received <= count.n);
  if (!ok) return base::fail(argCountError(count, received));
  return {};
}

int Tree::execute(const std::vector<std::string>& argv, IO io) {
  auto fail = [&](const base::Error& err) {
    io.err << "Error: " << err.text() << "\n";
    io.err.flush();
    return exitcode::codeOf(err);
  };
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    root_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << root_->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    io.out << root_->help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(base::Error(e.what()));
  }
  CLI::App* app = selected();
  const Entry& entry = *entries_.at(app);
  if (auto ok = checkArgs(app, entry); !ok) return fail(ok.error());
  if (version_ && app == root_.get()) {
    io.out << versionLine();
    return 0;
  }
  // The root's pre-run: the log level for every command.
  if (verbose_ && quiet_) return fail(exitcode::wrapf(exitcode::kUsage, "--verbose and --quiet are mutually exclusive"));
  if (verbose_) logging::setLevel(logging::Level::Debug);
  if (quiet_) logging::setLevel(logging::Level::Error);
  if (!entry.spec.run) {
    io.out << root_->help();
    return 0;
  }
  Invocation inv{entry.positional, io};
  if (auto ok = entry.spec.run(inv); !ok) return fail(ok.error());
  io.out.flush();
  return 0;
}

}  // namespace cmd
