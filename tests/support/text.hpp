#pragma once

#include <string>
#include <vector>

// Text helpers for the expectations of tests that read what a program printed.
namespace qv::testing {

// The lines of `text`, without their line ends; a last line without one counts too.
std::vector<std::string> lines(const std::string& text);

// `text` without the white space at its end (a command's output without its final newline).
std::string trimmed(std::string text);

}  // namespace qv::testing
