#pragma once

#include "testing/fakes/TempDir.h"
#include "testing/peers/SyncPeerProcess.h"
#include "testing/servers/ProcessCertificates.h"

namespace testing_support {

// A test CA and the sync peer serving with its certificate, started on
// construction and stopped on destruction; one serves a whole test suite
// (each test takes its own account). Test thread only.
struct SyncPeerWithCa {
  SyncPeerWithCa() {
    started = MakeTestCa(dir.path(), certs) && peer.Start(certs.serverChain, certs.serverKey);
  }
  TempDir dir;
  TestCertificates certs;
  SyncPeerProcess peer;
  bool started = false;
};

}  // namespace testing_support
