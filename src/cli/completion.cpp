#include "cli/completion.hpp"

#include "cli/common.hpp"
#include "project/home.hpp"
#include "project/resolve.hpp"
#include "project/stack.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qv::cli {
namespace {

// How long completion lets the Compose engine read a project that is not in the model cache.
constexpr auto kEngineLimit = std::chrono::seconds(3);

// The scripts ask `qv __complete` for the candidates of the word being typed; each comes on a
// line of its own, as the value alone or the value, a tab and its description. bash shows the
// values only; zsh and fish show the descriptions beside them. The values are taken as they are
// and never expanded by the shell.
const char* kBash = R"SH(# bash completion for qv
_qv_complete() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [ -n "$line" ] && COMPREPLY+=("${line%%$'\t'*}")
    done < <("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
}
complete -o default -F _qv_complete qv
)SH";

const char* kZsh = R"SH(#compdef qv
# zsh completion for qv
_qv() {
    local -a lines described plain
    local line name ret=1
    lines=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        if [[ $line == *$'\t'* ]]; then
            described+=("${name//:/\\:}:${line#*$'\t'}")
        else
            plain+=("$name")
        fi
    done
    (( ${#described} )) && _describe -t qv 'qv' described && ret=0
    (( ${#plain} )) && compadd -a plain && ret=0
    return ret
}
if [ "$funcstack[1]" = "_qv" ]; then
    _qv "$@"
else
    compdef _qv qv
fi
)SH";

const char* kFish = R"SH(# fish completion for qv
function __qv_complete
    set -l tokens (commandline -opc) (commandline -ct)
    qv __complete $tokens[2..-1] 2>/dev/null
end
complete -c qv -f -a '(__qv_complete)'
)SH";

const char* kPowerShell = R"SH(# PowerShell completion for qv
Register-ArgumentCompleter -Native -CommandName 'qv' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & qv __complete @words 2>$null | ForEach-Object {
        $value, $description = $_ -split "`t", 2
        if (-not $description) { $description = $value }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $description)
    }
}
)SH";

}  // namespace

std::vector<command::ShellScript> shellScripts() {
  // How to load the script now, and the one line that loads it in every new session.
  return {
      {"bash", kBash,
       "To load completions in your current shell session:\n\n\tsource <(qv completion bash)\n\n"
       "To load completions for every new session, run once:\n\n"
       "\techo 'source <(qv completion bash)' >> ~/.bashrc\n\n"
       "With the bash-completion package, saving the script as\n"
       "~/.local/share/bash-completion/completions/qv loads it on first use instead."},
      {"zsh", kZsh,
       "To load completions in your current shell session:\n\n\tsource <(qv completion zsh)\n\n"
       "To load completions for every new session, run once:\n\n"
       "\techo 'source <(qv completion zsh)' >> ~/.zshrc\n\n"
       "The completion system must be enabled before that line; if ~/.zshrc does not do it\n"
       "yet, put \"autoload -U compinit; compinit\" above it."},
      {"fish", kFish,
       "To load completions in your current shell session:\n\n\tqv completion fish | source\n\n"
       "To load completions for every new session, run once:\n\n"
       "\tmkdir -p ~/.config/fish/completions; qv completion fish > "
       "~/.config/fish/completions/qv.fish"},
      {"powershell", kPowerShell,
       "To load completions in your current shell session:\n\n\tqv completion powershell | "
       "Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, run once:\n\n"
       "\tAdd-Content $PROFILE \"qv completion powershell | Out-String | Invoke-Expression\""},
  };
}

std::vector<Candidate> completeProjectServices(const base::World& world,
                                               const CompletionLine& line) {
  if (!line.args.empty()) return {};
  auto path = line.flags.find("path");
  auto config =
      project::resolveProjectConfig(world.env, path == line.flags.end() ? "" : path->second);
  if (!config) return {};

  std::stop_source stop;
  std::jthread limit([&stop](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, done, kEngineLimit, [] { return false; });
    if (!done.stop_requested()) stop.request_stop();
  });
  // The engine's warnings about the project are for the commands that run it, not for a Tab.
  dockercompose::Option quiet = [](dockercompose::Settings& s) { s.diagnostics = nullptr; };
  auto loaded = project::loadProjectStack(world.env, stop.get_token(),
                                          project::projectStack(*config), {quiet});
  if (!loaded) return {};
  std::vector<Candidate> out;
  for (const auto& [name, service] : loaded->project.services) out.push_back({name, service.image});
  return out;
}

std::vector<Candidate> completeForkIDs(const base::World& world, const CompletionLine& line) {
  if (!line.args.empty()) return {};
  auto manager = project::homeStateManager(world.env);
  if (!manager) return {};
  auto st = manager->readUnlocked();
  if (!st) return {};
  std::vector<Candidate> out;
  for (const auto& [id, fork] : st->forks) {
    out.push_back({id, "fork of " + fork.source_project + " in " + fork.path});
  }
  return out;
}

}  // namespace qv::cli
