#pragma once

// Loopback addresses for the peers that tests start.
namespace qv::testing {

// A loopback TCP port that nothing listens on when it is asked for; 0 when none could be had.
int freePort();

}  // namespace qv::testing
