#pragma once

#include "base/error.hpp"
#include "base/process.hpp"

#include <functional>
#include <stop_token>
#include <string_view>

namespace qv::base {

// Receives one output line of a child, without its line end.
using LineHandler = std::function<void(std::string_view line)>;

// Runs a child like run_process, but hands its standard output and standard error to the
// handlers line by line while it runs instead of collecting them (the result's out and err
// stay empty; the capture flags of the ProcessOptions are ignored). Both streams are drained
// together, so a child that fills one cannot block. A last line without a line end is delivered
// too. Handlers run on the calling thread. A request to stop sends SIGTERM to the child and the
// processes below it.
Result<ProcessResult> run_process_lines(const ProcessOptions& options, const LineHandler& onStdout,
                                        const LineHandler& onStderr, std::stop_token stop = {});

}  // namespace qv::base
