#include "cmd/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "base/format.h"
#include "base/strconv.h"
#include "exitcode/exitcode.h"
#include "logging/display_text.h"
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

// The parser reports a value flag given without its value as
// "--name: 1 required TEXT missing".
base::Error valueMismatchError(const std::string& text) {
  const size_t colon = text.find(": ");
  if (text.starts_with("--") && colon != std::string::npos && text.ends_with(" missing")) {
    return base::errorf("flag needs an argument: %s", text.substr(0, colon));
  }
  return base::Error(text);
}

// The usage line of a command's help names its positional arguments as its
// use text does ("add <repository-uuid> <path>").
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::function<std::string(const CLI::App*)> placeholders)
      : placeholders_(std::move(placeholders)) {}

  // The type and REQUIRED stay after the name; a non-empty default goes
  // after the help text, where users look for it.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_type_size() == 0) return "";
    std::string opts = opt->get_type_name().empty() ? "" : " " + get_label(opt->get_type_name());
    if (opt->get_required()) opts += " " + get_label("REQUIRED");
    return opts;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    if (opt->get_default_str().empty()) return opt->get_description();
    return opt->get_description() + " (default " + base::quote(opt->get_default_str()) + ")";
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = get_label("Usage") + ": " + name;
    if (const std::string placeholders = placeholders_(app); !placeholders.empty()) usage += " " + placeholders;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) {
      usage += " [" + get_label("OPTIONS") + "]";
    }
    if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); }).empty()) {
      usage += " [" + get_label("SUBCOMMAND") + "]";
    }
    return usage + "\n";
  }

  // The library's layout, with the option groups below.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_description(app) + make_usage(app, std::move(name)) + make_positionals(app) +
           optionGroups(app, mode) + make_subcommands(app, mode) + "\n" + make_footer(app);
  }

 private:
  // Groups without a title (the hidden positional list) leave no blank line.
  std::string optionGroups(const CLI::App* app, CLI::AppFormatMode mode) const {
    std::string out;
    for (const std::string& group : app->get_groups()) {
      if (group.empty()) continue;
      const auto opts = app->get_options([&](const CLI::Option* o) {
        return o->get_group() == group && o->nonpositional() &&
               (mode != CLI::AppFormatMode::Sub || (o != app->get_help_ptr() && o != app->get_help_all_ptr()));
      });
      if (opts.empty()) continue;
      if (!out.empty()) out += "\n";
      out += make_group(group, false, opts);
    }
    return out;
  }

  std::function<std::string(const CLI::App*)> placeholders_;
};

// A value the parser refuses, in the form the flag errors take.
[[noreturn]] void refuseValue(const std::string& value, const std::string& flag, const base::Error& reason) {
  throw CLI::ConversionError(base::errorf("invalid argument %q for %q flag: %w", value, flag, reason).text());
}

template <class T, class Parse>
CLI::Option* addTypedFlag(CLI::App* app, const std::string& name, T& target, const std::string& help,
                          const std::string& typeName, Parse parse) {
  return app
      ->add_option(
          name,
          [&target, name, parse](const CLI::results_t& values) {
            for (const auto& value : values) {
              auto parsed = parse(value);
              if (!parsed) refuseValue(value, name, parsed.error());
              target = *parsed;
            }
            return true;
          },
          help)
      ->type_name(typeName)
      ->allow_extra_args(false)
      ->trigger_on_parse();
}

}  // namespace

CLI::Option* addDurationFlag(CLI::App* app, const std::string& name, base::Duration& target, const std::string& help) {
  return addTypedFlag(app, name, target, help, "DURATION", [](const std::string& v) { return base::parseDuration(v); });
}

CLI::Option* addIntFlag(CLI::App* app, const std::string& name, int64_t& target, const std::string& help) {
  return addTypedFlag(app, name, target, help, "INT", [](const std::string& v) { return base::parseInt(v); });
}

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
  r.formatter(std::make_shared<HelpFormatter>([this](const CLI::App* app) {
    const auto it = entries_.find(app);
    if (it == entries_.end()) return std::string();
    const std::string& use = it->second->spec.use;
    const size_t blank = use.find(' ');
    return blank == std::string::npos ? std::string() : use.substr(blank + 1);
  }));
  // A value flag given twice keeps its last value, as typed flags do; the
  // subcommands inherit this.
  r.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  versionFlag_ = r.add_flag("--version", version_, "version for quarnel-sabrel");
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

std::optional<std::string> Tree::narrowedAmong(const std::vector<std::string_view>& children) const {
  if (!narrowed_) return std::nullopt;
  for (std::string_view child : children) {
    if (*narrowed_ == child) return narrowed_;
  }
  return std::nullopt;
}

CLI::App* Tree::add(CLI::App* parent, CommandSpec spec) {
  if (parent == nullptr) parent = root_.get();
  const std::string name = spec.use.substr(0, spec.use.find(' '));
  CLI::App* app = parent->add_subcommand(name, spec.shortHelp);
  app->footer(spec.longHelp);  // set always: CLI11 would inherit the parent's
  app->allow_extras();
  attachPersistentFlags(app);
  auto entry = std::make_unique<Entry>();
  if (spec.args.kind != ArgCount::Kind::None) {
    // Hidden: the usage line names the arguments from the use text.
    app->add_option("args", entry->positional)->expected(0, -1)->group("");
  }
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

base::Result<> Tree::checkArgs(CLI::App* app, Entry& entry, const std::vector<std::string>& afterMark) {
  // The version flag is the root's own: before a subcommand it is a flag
  // that command does not have.
  if (app != root_.get() && versionFlag_->count() > 0) return base::fail(extraError(app, "--version"));
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    const auto extras = a->remaining();
    if (!extras.empty()) return base::fail(extraError(app, extras.front()));
  }
  // Words after "--" are arguments even when they start with a dash.
  if (!afterMark.empty() && entry.spec.args.kind == ArgCount::Kind::None) {
    return base::fail(base::errorf("unknown command %q for %q", afterMark.front(), commandPath(app)));
  }
  entry.positional.insert(entry.positional.end(), afterMark.begin(), afterMark.end());
  const int received = static_cast<int>(entry.positional.size());
  const ArgCount& count = entry.spec.args;
  const bool ok = count.kind == ArgCount::Kind::None || count.kind == ArgCount::Kind::Any || (count.kind == ArgCount::Kind::Exactly && received == count.n) ||
                  (count.kind == ArgCount::Kind::AtMost && received <= count.n);
  if (!ok) return base::fail(argCountError(count, received));
  return {};
}

bool Tree::takesValue(const std::string& name) const {
  std::vector<const CLI::App*> apps = {root_.get()};
  for (size_t i = 0; i < apps.size(); ++i) {
    for (const CLI::App* sub : apps[i]->get_subcommands([](const CLI::App*) { return true; })) apps.push_back(sub);
  }
  return std::any_of(apps.begin(), apps.end(), [&](const CLI::App* app) {
    const CLI::Option* option = app->get_option_no_throw(name);
    return option != nullptr && option->get_items_expected_max() > 0;
  });
}

size_t Tree::positionalMark(const std::vector<std::string>& words) const {
  for (size_t i = 0; i < words.size(); ++i) {
    // "--reason --" gives the flag the text "--".
    if (words[i] == "--" && (i == 0 || !takesValue(words[i - 1]))) return i;
  }
  return words.size();
}

// The parser reads "--reason=" as a flag still waiting for its value; as
// two words it takes the empty text. Flags without a value keep the form.
std::vector<std::string> Tree::withEmptyValuesSplit(const std::vector<std::string>& argv) const {
  std::vector<std::string> out;
  bool positionalOnly = false;
  for (const auto& word : argv) {
    positionalOnly = positionalOnly || word == "--";
    if (!positionalOnly && word.size() > 3 && word.starts_with("--") && word.ends_with("=") &&
        word.find('=') == word.size() - 1 && takesValue(word.substr(0, word.size() - 1))) {
      out.push_back(word.substr(0, word.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(word);
  }
  return out;
}

int Tree::execute(const std::vector<std::string>& argv, IO io) {
  auto fail = [&](const base::Error& err) {
    // The text may quote a remote's answer: shown masked, escaped and bounded.
    io.err << "Error: " << logging::displayText(err.text()) << "\n";
    io.err.flush();
    return exitcode::codeOf(err);
  };
  std::vector<std::string> split = withEmptyValuesSplit(argv);
  // The parser would not hand the words after "--" to the command.
  const size_t mark = positionalMark(split);
  const std::vector<std::string> afterMark(split.begin() + std::min(mark + 1, split.size()), split.end());
  split.resize(mark);
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    root_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << root_->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    io.out << root_->help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::RequiredError& e) {
    // Unknown flags and stray arguments are the first thing wrong with a
    // command line; a missing required flag comes after them.
    CLI::App* app = selected();
    if (auto ok = checkArgs(app, *entries_.at(app), afterMark); !ok) return fail(ok.error());
    return fail(base::Error(e.what()));
  } catch (const CLI::ArgumentMismatch& e) {
    return fail(valueMismatchError(e.what()));
  } catch (const CLI::ParseError& e) {
    return fail(base::Error(e.what()));
  }
  CLI::App* app = selected();
  Entry& entry = *entries_.at(app);
  if (auto ok = checkArgs(app, entry, afterMark); !ok) return fail(ok.error());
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
