#pragma once

// A GoogleTest fixture base for tests against the sync peer. Header-only.
//
// Threads: the test thread only. One peer (with its test CA) serves each
// test suite: made by SetUpTestSuite, stopped by TearDownTestSuite. Every
// test takes an account of its own ("user-<prefix><n>"), so what one test
// left at the peer never meets the next.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <string>

#include "testing/peers/SyncPeerProcess.h"
#include "testing/peers/SyncPeerWithCa.h"
#include "testing/servers/ProcessCertificates.h"

namespace testing_support {

class SyncPeerTest : public ::testing::Test {
 protected:
  explicit SyncPeerTest(std::string accountPrefix) : m_accountPrefix(std::move(accountPrefix)) {}

  static void SetUpTestSuite() { s_shared = new SyncPeerWithCa; }
  static void TearDownTestSuite() {
    delete s_shared;
    s_shared = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_shared->started);
    user = NextAccount();
  }

  // A name no test has used yet.
  std::string NextAccount() { return "user-" + m_accountPrefix + std::to_string(++s_accounts); }
  static const TestCertificates& Certs() { return s_shared->certs; }

  // The peer's counters: requests by name, the "set_data" types received,
  // waits held per key and the "set" requests received.
  Json::Value Stats() {
    Json::Value stats;
    Json::Reader().parse(peer.Command(R"({"op": "stats"})"), stats);
    return stats;
  }
  int Requests(const std::string& name) { return Stats()["counts"].get(name, 0).asInt(); }
  int WaitsHeld(const std::string& key) { return Stats()["waits"].get(key, 0).asInt(); }

  static inline SyncPeerWithCa* s_shared = nullptr;
  static inline int s_accounts = 0;
  SyncPeerProcess& peer = s_shared->peer;
  std::string user;

 private:
  const std::string m_accountPrefix;
};

}  // namespace testing_support
