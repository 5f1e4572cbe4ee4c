#pragma once

#include <string>

#include "testing/process/ChildProcess.h"
#include "tools/support/TestCertificates.h"

// Test code names the certificate tools through testing_support.
namespace testing_support {

using talvo_tools::ExportUnprotectedIdentity;
using talvo_tools::IssueServerCertificate;
using talvo_tools::MakeTestCa;
using talvo_tools::RunCommand;
using talvo_tools::TestCertificates;

// The process's one test CA (default names), made on first use in a
// temporary directory removed at exit, with SSL_CERT_FILE pointing at its
// certificate: the TLS library reads the system anchors once per process, so
// every suite of an executable must share it. Null when it could not be made.
// Call before the first TLS connection of the process.
const TestCertificates* ProcessTestCertificates();

// A server certificate (files named by stem) issued by the process's CA for
// "*.domain", "localhost" and 127.0.0.1; empty when either could not be made.
TestCertificates IssuePeerCertificate(const std::string& stem, const std::string& domain);

}  // namespace testing_support
