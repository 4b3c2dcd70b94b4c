// `configure`: asks for the endpoints and the token and writes config.json.
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "base/format.h"
#include "cmd/root.h"
#include "config/config.h"
#include "config/config_env.h"
#include "exitcode/exitcode.h"

namespace cmd {
namespace {

// One line without its trailing CR/LF; nullopt at end of input before any
// character arrived.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (line.empty()) return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Reads a line with terminal echo off; the newline the user typed is echoed
// so the next prompt starts on its own line.
std::optional<std::string> readSecretLine(IO& io) {
  struct termios old;
  if (io.inFd < 0 || ::tcgetattr(io.inFd, &old) != 0) return readLine(io.in);
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(io.inFd, TCSAFLUSH, &quiet);
  auto line = readLine(io.in);
  ::tcsetattr(io.inFd, TCSAFLUSH, &old);
  return line;
}

// Input that ended brought no newline to end the prompt's line: what is
// written next (the next prompt, an "Error:" line) starts on its own.
void endLineAtEndOfInput(IO& io) {
  if (io.in.eof()) io.out << "\n";
}

std::string prompt(IO& io, const std::string& label, const std::string& current, const std::string& offered) {
  if (!offered.empty()) {
    io.out << label << " [" << offered << "]: ";
  } else {
    io.out << label << ": ";
  }
  io.out.flush();
  auto line = readLine(io.in);
  endLineAtEndOfInput(io);
  if (!line) return current;
  return line->empty() ? offered : *line;
}

std::string promptSecret(IO& io, const std::string& label, const std::string& stored) {
  if (!stored.empty()) {
    io.out << label << " [" << config::maskSecret(stored) << "] (Enter to keep): ";
  } else {
    io.out << label << ": ";
  }
  io.out.flush();
  const bool terminal = io.inFd >= 0 && ::isatty(io.inFd);
  auto line = terminal ? readSecretLine(io) : readLine(io.in);
  endLineAtEndOfInput(io);
  if (!line || line->empty()) return stored;
  return *line;
}

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The file's record, to be edited and saved. The QUARNEL_ overrides are
// checked as every command checks them, and never saved: the prompts offer,
// and the file keeps, what the file held and what was answered.
base::Result<config::Config> loadStored() {
  auto stored = []() -> base::Result<config::Config> {
    config::Config cfg = TRY(config::LoadFile());
    config::Config effective = cfg;
    TRY(config::applyOverrides(effective, config::processEnv()));
    return cfg;
  }();
  if (!stored) return base::fail(exitcode::wrapf(exitcode::kConfig, "load existing config: %w", stored.error()));
  return stored;
}

base::Result<> runConfigure(Invocation& inv) {
  config::Config cfg = TRY(loadStored());
  IO& io = inv.io;
  cfg.api_base_url = prompt(io, "API base URL", cfg.api_base_url, cfg.CoreAPIURL());
  cfg.workflow_api_base_url = prompt(io, "Workflow API base URL", cfg.workflow_api_base_url,
                                     orDefault(cfg.workflow_api_base_url, config::kDefaultWorkflowAPIURL));
  cfg.api_key = promptSecret(io, "API token", cfg.api_key);
  cfg.redirect_uuid = prompt(io, "Redirect UUID (optional, can be passed as arg)", cfg.redirect_uuid, cfg.redirect_uuid);
  cfg.local_target = prompt(io, "Local target URL", cfg.local_target, orDefault(cfg.local_target, "http://127.0.0.1:3000"));
  if (auto saved = cfg.Save(); !saved) {
    return base::fail(exitcode::wrapf(exitcode::kConfig, "save config: %w", saved.error()));
  }
  io.out << base::sprintf("Saved %s (mode 0600)", config::configFilePath()) << "\n";
  // What the next command reads: the saved file read back, with the
  // overrides of this environment.
  auto effective = config::Load();
  if (!effective) return base::fail(exitcode::wrapf(exitcode::kConfig, "load saved config: %w", effective.error()));
  io.out << base::sprintf("Effective config: %s", effective->String()) << "\n";
  return {};
}

}  // namespace

void registerConfigure(Tree& tree) {
  tree.add(nullptr, CommandSpec{
                        .use = "configure",
                        .shortHelp = "Interactively write ~/.config/quarnel-sabrel/config.json",
                        .longHelp = "Prompt for API endpoints, api_key, redirect_uuid, and local_target.\n"
                                    "Workflow API has its own endpoint because it may be deployed separately.\n"
                                    "Existing values are shown as defaults; press Enter to keep them.\n"
                                    "The file is written with mode 0600.",
                        .args = ArgCount::any(),  // positional arguments are ignored
                        .run = runConfigure,
                    });
}

}  // namespace cmd
