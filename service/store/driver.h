// Process-wide set-up of the MongoDB C driver: initialised once on first use, its log lines routed
// away from the standard streams (warnings and worse go to the service logger at debug level, the
// rest is dropped), and cleaned up at process exit when no client pool is alive any more.
// Thread-safe.
#pragma once

namespace svc::store::detail {

// Initialises the driver once per process; later calls do nothing.
void EnsureDriver();

// Book-keeping of live client pools: the driver is only cleaned up at exit when none is left,
// because a pool's background threads may still use the driver.
void PoolCreated();
void PoolDestroyed();
// The number of client pools alive now.
[[nodiscard]] int LivePools();

}  // namespace svc::store::detail
