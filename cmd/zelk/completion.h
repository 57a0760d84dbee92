// Shell completion scripts for the command tree.
//
// `zelk completion bash|zsh|fish` prints a script that teaches the shell
// zelk's subcommands and options. The scripts are generated from the CLI11
// tree when asked for, so every command and flag added anywhere in the tree
// is completed without further work. Each script walks the words typed so
// far the way the parser will: options that take a value consume the next
// word, `--` ends the options, options a subcommand inherits from its parent
// (CLI11 fallthrough) are offered on the subcommand too, and once a command
// that hands its words on (a CLI11 prefix command, such as `run`) has its
// first argument, the rest of the line is completed as that wrapped command's
// own line.
#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "internal/base/error.h"

namespace zelk::cli {

// Adds the `completion` subcommand with one positional argument, the shell.
// It prints the script for `app` (as the tree stands when it runs) to
// standard output. An unknown shell is reported through CLI11's error path
// ("unsupported shell: X", exit status 1), as a bad command line is.
void AddCompletionCommand(CLI::App& app);

// The completion script for "bash", "zsh" or "fish", completing the command
// named app.get_name(). Other shells: the error "unsupported shell: X".
Result<std::string> CompletionScript(const CLI::App& app, std::string_view shell);

}  // namespace zelk::cli
