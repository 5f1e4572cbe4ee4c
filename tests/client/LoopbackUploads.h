#pragma once

#include "base/net/ServerAddressManager.h"

namespace quorvex {

// Session tests reach the points where the manager uploads its logs: the
// collector and the report endpoint then answer on a loopback port nothing
// listens on, so no test looks a built-in host name up. Undone by
// ServerAddressDefaults::RestoreForTesting.
inline void KeepLogUploadsOnLoopback() {
  for (auto& table : ServerAddressDefaults::Get().builtIn) table[ServerAddressManager::kCollectorServer] = {"127.0.0.1:1"};
  ServerAddressDefaults::Get().helpHost = "127.0.0.1:1";
  ServerAddressManager::ResetForTesting();
}

// Tests that reach the ready state: the registry top-up asks the dispatch
// role and the address refresh the address server, both then on a loopback
// port nothing listens on. Undone as above.
inline void KeepDiscoveryOnLoopback() {
  for (auto& table : ServerAddressDefaults::Get().builtIn) {
    table[ServerAddressManager::kDispatchServer] = {"127.0.0.1:1"};
    table[ServerAddressManager::kPointerServer] = {"127.0.0.1:1"};
  }
  ServerAddressManager::ResetForTesting();
}

}  // namespace quorvex
