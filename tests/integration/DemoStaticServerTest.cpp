// The demo against a server given by hand (--server HOST:PORT) over TLS: the
// rendering peer presents a certificate of a throw-away CA for its own
// address. The session manager checks it against the CA given with --ca, for
// the service's name and then for the address's own, so the run connects;
// without --ca the certificate is refused for both, and the run says so and
// fails instead of waiting out its time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;
using testing_support::RenderPeerProcess;

constexpr int kWaitMs = 120000;  // only a hang reaches it

bool Has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

TEST(DemoStaticServerTest, TheServersOwnCaGivenWithCaConnectsAndWithoutItTheCertificateIsRefused) {
  testing_support::TempDir ca;
  testing_support::TestCertificates certificates;
  ASSERT_TRUE(testing_support::MakeTestCa(ca.path(), certificates));

  struct Case {
    const char* name;
    bool giveCa;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"with --ca", true, 0,
       {"client library: ZRBrowserClientChangeConnectionStateNotification state 2 (connected)",
        "session: connected to a new server session", "talvo: done"},
       {"refused: its certificate", "no connection within"}},
      {"without --ca", false, 1,
       {"Connecting socket upgrade failed:ERR_SECURITY", "refused: its certificate does not check against no CA file",
        "(ERR_SECURITY)", "talvo: done"},
       {"session: connected", "no connection within"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir home;
    RenderPeerProcess peer;
    ASSERT_TRUE(peer.Start({"--handshake", "--pages", "--tls-cert", certificates.serverChain, "--tls-key",
                            certificates.serverKey}));
    std::vector<std::string> argv = {TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()),
                                     "--seconds", "1"};
    if (c.giveCa) argv.insert(argv.end(), {"--ca", certificates.caCertDer});
    ChildProcess demo;
    ASSERT_TRUE(demo.Start(argv, ChildProcess::kStdoutAndStderr, {"TALVO_HOME=" + home.path()}));
    int status = -2;
    ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
    ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(c.status, status) << output;
    for (const std::string& fragment : c.present) EXPECT_TRUE(Has(output, fragment)) << fragment << "\n" << output;
    for (const std::string& fragment : c.absent) EXPECT_FALSE(Has(output, fragment)) << fragment << "\n" << output;
  }
}

}  // namespace
}  // namespace quorvex
