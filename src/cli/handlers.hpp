/*
 * Declares every command handler, each a function that takes the Invocation and returns
 * Result<int>. Each handler is defined in its own source file and reads its own arguments and
 * flags from the Invocation. Sharing one signature lets any handler be stored as a command's run
 * callback.
 */
#pragma once

#include "cli/tree.hpp"

// Every command handler of the tree; root.cpp wires them to their commands.
namespace qv::cli {

Result<int> runVersion(Invocation& inv);
Result<int> runConfigGet(Invocation& inv);
Result<int> runConfigSetDomain(Invocation& inv);
Result<int> runInstall(Invocation& inv);
Result<int> runUp(Invocation& inv);
Result<int> runDown(Invocation& inv);
Result<int> runStatus(Invocation& inv);
Result<int> runHosts(Invocation& inv);
// The integer on success is the process exit status. runDoctor, for instance, returns 1 when any
// check failed, without reporting an error.
Result<int> runDoctor(Invocation& inv);
Result<int> runDBCreate(Invocation& inv);
Result<int> runDBRm(Invocation& inv);
Result<int> runDBSnapshot(Invocation& inv);
Result<int> runSQL(Invocation& inv);
Result<int> runBucketCreate(Invocation& inv);
Result<int> runBucketRm(Invocation& inv);
Result<int> runProjectInit(Invocation& inv);
Result<int> runProjectUp(Invocation& inv);
Result<int> runProjectDown(Invocation& inv);
Result<int> runProjectRestart(Invocation& inv);
Result<int> runProjectRebuild(Invocation& inv);
Result<int> runProjectLogs(Invocation& inv);
Result<int> runProjectURL(Invocation& inv);
Result<int> runProjectSync(Invocation& inv);
Result<int> runProjectSwitch(Invocation& inv);
Result<int> runProjectMigrate(Invocation& inv);
Result<int> runProjectForkCreate(Invocation& inv);
Result<int> runProjectForkSync(Invocation& inv);
Result<int> runProjectForkRm(Invocation& inv);
Result<int> runProjectForkUp(Invocation& inv);
Result<int> runProjectForkDown(Invocation& inv);
Result<int> runProjectForkLs(Invocation& inv);
Result<int> runProjectForkPrune(Invocation& inv);
// The listing handlers sit alongside the others and follow the same signature and exit-status
// rule.
Result<int> runDBLs(Invocation& inv);
Result<int> runBucketLs(Invocation& inv);
Result<int> runProjectLs(Invocation& inv);
Result<int> runSkill(Invocation& inv);
Result<int> runMigrate(Invocation& inv);

}  // namespace qv::cli
