/*
 * Makes one test CA per process on first use and issues server certificates from it.
 */
#include "testing/servers/ProcessCertificates.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "testing/fakes/TempDir.h"

namespace testing_support {


const TestCertificates* ProcessTestCertificates() {
  static std::once_flag once;
  static TestCertificates* certificates = nullptr;
  std::call_once(once, [] {
    static TempDir dir;
    auto made = std::make_unique<TestCertificates>();
    // A plain return still completes call_once, so a failure is final: later calls return null
    // without trying again.
    if (!MakeTestCa(dir.path(), *made)) return;
    setenv("SSL_CERT_FILE", made->caCert.c_str(), 1);
    // Released and not deleted, so the returned pointer stays valid until the process exits.
    certificates = made.release();
  });
  return certificates;
}

TestCertificates IssuePeerCertificate(const std::string& stem, const std::string& domain) {
  TestCertificates made;
  if (const TestCertificates* ca = ProcessTestCertificates()) {
    IssueServerCertificate(*ca, stem, {"*." + domain, "localhost"}, {"127.0.0.1"}, made);
  }
  return made;
}

}  // namespace testing_support
