#pragma once

#include "base/error.hpp"
#include "command/command.hpp"

// The command-tree names that qv's table and handlers use, brought into qv::cli.
namespace qv::cli {

using base::Result;
using command::addFlag;
using command::ArgRule;
using command::boolFlag;
using command::Candidate;
using command::Command;
using command::CompletionLine;
using command::exactArgs;
using command::Flag;
using command::Handler;
using command::intFlag;
using command::Invocation;
using command::maximumArgs;
using command::noArgs;
using command::onlyValidArgs;
using command::stringFlag;
using command::stringListFlag;

}  // namespace qv::cli
