#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

#include <stop_token>

// The home directory's shared pieces that the application steps start from.
namespace qv::project {

using base::Result;

// The Manager of the home's state.json and state.json.lock. Errors: "resolving state path:
// <cause>", "resolving state lock path: <cause>".
Result<state::Manager> homeStateManager(const base::Getenv& env);

// The home's config.json. Errors: "resolving config path: <cause>", config::Load's unchanged.
Result<config::Config> homeConfig(const base::Getenv& env);

// Fails with "qv not installed — run 'qv install' first" when the stack's compose.yml surely does
// not exist.
Result<> checkInstalled(const base::Getenv& env);

// checkInstalled, then: the shared stack's lb service must not be down. Errors: checkInstalled's,
// "checking qv stack: <cause>", "the qv stack is not running — run 'qv up' first".
Result<> checkStackRunning(const base::Getenv& env, std::stop_token stop);

}  // namespace qv::project
