#pragma once

#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "protocol/RepObject.h"

namespace quorvex {

// Creates the remote object for a replicated object of the given type number
// with the factory of its class. The object keeps itself alive through its
// own reference; nothing is returned. Types without a remote class (the host
// object, the font announcement, 1010 and unknown numbers) create nothing.
// Called on the replication context's socket thread (or the main thread while
// a context is bound or resumed).
void CreateRemoteObject(int32_t type, SmartPointer<RepObject> object);

}  // namespace quorvex
