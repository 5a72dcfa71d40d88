#include "tests/support/shell_session.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace qv::testing {
namespace {

constexpr const char* kPrompt = "READY> ";

// The tab-indented line under "for every new session" in the shell's completion help.
std::string installLine(const std::string& help) {
  auto at = help.find("for every new session");
  if (at == std::string::npos) return "";
  auto start = help.find("\n\t", at);
  if (start == std::string::npos) return "";
  start += 2;
  return help.substr(start, help.find('\n', start) - start);
}

}  // namespace

std::string missingShells() {
  std::string missing;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    if (runProgram({shell, "-c", "exit 0"}).code != 0) missing += std::string(" ") + shell;
  }
  return missing;
}

std::string withoutControls(const std::string& shown) {
  static const std::regex controls(
      "\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(\x07|\x1b\\\\)|\x1b[()][0-9A-Za-z]|\x1b[=>]|"
      "[\r\x07]");
  return std::regex_replace(shown, controls, "");
}

ShellSession::ShellSession(std::string shell, const std::string& home, RunOptions options)
    : shell_(std::move(shell)) {
  namespace fs = std::filesystem;
  options.env["PATH"] = base::dir_name(qvBinary()) + ":" + std::string(std::getenv("PATH"));
  options.env["HOME"] = home;
  options.env["ZDOTDIR"] = home;
  options.env["XDG_CONFIG_HOME"] = home + "/.config";
  options.env["XDG_DATA_HOME"] = home + "/.local/share";
  options.env["TERM"] = "xterm";
  options.unset.push_back("EDITOR");
  options.unset.push_back("VISUAL");
  options.unset.push_back("PROMPT_COMMAND");

  // The shell's own settings first: a known prompt and nothing that edits the line unasked.
  fs::create_directories(home);
  if (shell_ == "bash") {
    writeFile(home + "/.bashrc", std::string("PS1='") + kPrompt + "'\n");
  } else if (shell_ == "zsh") {
    writeFile(home + "/.zshrc", std::string("PROMPT='") + kPrompt +
                                    "'\nautoload -U compinit; compinit -u -d " + home +
                                    "/.zcompdump\n");
  } else {
    fs::create_directories(home + "/.config/fish");
    writeFile(home + "/.config/fish/config.fish",
              std::string("set -g fish_greeting\nset -g fish_autosuggestion_enabled 0\n"
                          "function fish_prompt; echo -n '") +
                  kPrompt + "'; end\n");
  }

  // Then the permanent install, as its help says.
  auto help = runQv({"completion", shell_, "--help"}, options);
  const std::string line = installLine(help.out);
  if (help.code != 0 || line.empty()) {
    ADD_FAILURE() << shell_ << ": no install line in the help:\n" << describe(help);
    return;
  }
  RunOptions install = options;
  install.dir = home;
  auto done = runProgram({shell_, "-c", line}, install);
  if (done.code != 0) {
    ADD_FAILURE() << shell_ << ": " << line << "\n" << describe(done);
    return;
  }

  tty_ = std::make_unique<PtyProgram>(std::vector<std::string>{shell_, "-i"}, options, 40, 200);
  if (!tty_->started() || !tty_->waitFor(kPrompt)) {
    ADD_FAILURE() << shell_ << " showed no prompt:\n" << (tty_ ? tty_->screen() : "");
    return;
  }
  ready_ = true;
}

std::optional<ShellSession::Completed> ShellSession::complete(const std::string& typed,
                                                              const std::string& tabs) {
  if (!ready_) return std::nullopt;
  const size_t from = tty_->screen().size();
  const std::string mark = "END" + std::to_string(++asked_);
  // After the Tabs: to the start of the line, wrap what is there in a printf and run it. The
  // output <line>ENDn appears only once the shell has read every key before Enter.
  tty_->type(typed + tabs);
  tty_->type("\x01printf '<%s>END%d\\n' \"\x05\" " + std::to_string(asked_) + "\r");
  if (!tty_->waitFor(mark + "\r\n", from)) {
    ADD_FAILURE() << shell_ << " did not answer " << typed << ":\n" << tty_->screen().substr(from);
    return std::nullopt;
  }
  const std::string shown = withoutControls(tty_->screen().substr(from));
  std::smatch m;
  const std::regex out("<([^<>\n]*)>" + mark + "\n");
  if (!std::regex_search(shown, m, out)) {
    ADD_FAILURE() << shell_ << ": no line for " << typed << ":\n" << shown;
    return std::nullopt;
  }
  Completed c{m[1].str(), shown.substr(0, m.position(0))};
  // Ready for the next line once the prompt after the output is there.
  const size_t output = tty_->screen().find(mark + "\r\n", from);
  if (output == std::string::npos || !tty_->waitFor(kPrompt, output)) {
    ADD_FAILURE() << shell_ << " gave no prompt after " << typed;
    return std::nullopt;
  }
  return c;
}

}  // namespace qv::testing
