/*
 * Makes a throw-away CA and server certificates by running the openssl command line tool, leaving
 * the results as files in one directory. MakeTestCa creates the CA and passes it to
 * IssueServerCertificate, which can also be called again with the same CA and another stem.
 * TestCertificates carries the file paths from step to step, and each step reads files that the
 * one before it wrote.
 */
#include "tools/support/TestCertificates.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "tools/support/ChildProcess.h"

namespace talvo_tools {

// Collects stdout and stderr together, so that a tool's error messages reach the caller's log.
// Stdin is closed at once, so a command that reads it sees the end of input and doesn't wait.
bool RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  if (output) output->clear();
  ChildProcess child;
  if (argv.empty() || !child.Start(argv, ChildProcess::kStdoutAndStderr)) return false;
  child.CloseStdin();
  const bool ended = child.ReadToEnd(timeoutSeconds * 1000);
  if (output) *output = child.Output();
  int status = -1;
  if (!ended || !child.WaitForExit(timeoutSeconds * 1000, &status)) {
    child.Stop(0);
    return false;
  }
  return status == 0;
}

namespace {

std::string RandomSerial() {
  std::random_device device;
  std::mt19937_64 generator(device());
  char text[40];
  // Bit 62 is always set, so the number is never zero and always fills 16 hex digits. The 0x
  // prefix makes openssl read it as hexadecimal.
  snprintf(text, sizeof text, "0x%016llx",
           static_cast<unsigned long long>(generator() | 1ull << 62));
  return text;
}

}  // namespace

bool IssueServerCertificate(const TestCertificates& ca, const std::string& stem,
                            const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses, TestCertificates& out,
                            std::string* log, int validDays) {
  // Copied first so that the CA's paths and the pkcs12 password carry over; only the server's own
  // files are then set.
  out = ca;
  const std::string base = ca.dir + "/" + stem;
  out.serverCert = base + ".pem";
  out.serverKey = base + ".key";
  out.serverChain = base + "-chain.pem";
  out.pkcs12 = base + ".p12";
  // The common name is the first DNS name, else the first IP address, else the stem.
  std::string subjectName = !dnsNames.empty() ? dnsNames[0]
                            : !ipAddresses.empty() ? ipAddresses[0]
                                                   : stem;
  std::string san;
  for (const std::string& name : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string ext =
      "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  if (!WriteTextFile(base + ".ext", ext)) return false;

  std::string output;
  // output is replaced by each command while log grows, so the log also keeps the text of a
  // command that failed.
  auto run = [&](const std::vector<std::string>& argv) {
    bool ok = RunCommand(argv, &output);
    if (log) *log += output;
    return ok;
  };
  // The order matters: key and request, the certificate signed from that request, the chain with
  // the server's certificate ahead of the CA's, then the pkcs12 bundle. The first failure stops
  // the rest. The shell gets the paths as arguments and not inside its script, so a path with
  // spaces stays whole.
  return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", out.serverKey, "-out", base + ".csr", "-subj",
              "/CN=" + subjectName}) &&
         run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.caCert, "-CAkey",
              ca.caKey, "-set_serial", RandomSerial(), "-days",
              std::to_string(validDays), "-sha256", "-extfile", base + ".ext", "-out",
              out.serverCert}) &&
         run({"sh", "-c", "cat \"$0\" \"$1\" > \"$2\"", out.serverCert, ca.caCert,
              out.serverChain}) &&
         run({"openssl", "pkcs12", "-export", "-inkey", out.serverKey, "-in", out.serverCert,
              "-certfile", ca.caCert, "-name", stem, "-passout", "pass:" + out.pkcs12Password,
              "-out", out.pkcs12});
}

bool MakeTestCa(const std::string& dir, TestCertificates& out,
                const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses, std::string* log) {
  // Filled in locally, so out stays untouched if making the CA itself fails.
  TestCertificates ca;
  ca.dir = dir;
  ca.caCert = dir + "/ca.pem";
  ca.caCertDer = dir + "/ca.der";
  ca.caKey = dir + "/ca.key";
  std::string output;
  auto run = [&](const std::vector<std::string>& argv) {
    bool ok = RunCommand(argv, &output);
    if (log) *log += output;
    return ok;
  };
  // The random number in the CA's name keeps CAs from different runs apart. The CA is valid for
  // two days, whatever validity its server certificates are given.
  if (!run({"mkdir", "-p", dir}) ||
      !run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca.caKey, "-out", ca.caCert,
            "-days", "2", "-sha256", "-subj", "/CN=Talvo Test CA " + RandomSerial(),
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"}) ||
      !run({"openssl", "x509", "-in", ca.caCert, "-outform", "DER", "-out", ca.caCertDer})) {
    return false;
  }
  return IssueServerCertificate(ca, "server", dnsNames, ipAddresses, out, log);
}


bool ExportUnprotectedIdentity(const TestCertificates& certs, const std::string& path) {
  // Leaves out -certfile, so unlike the bundle above this one holds the key and the server's
  // certificate without the CA's. Naming the password on the command line keeps openssl from
  // prompting for it.
  return RunCommand({"openssl", "pkcs12", "-export", "-inkey", certs.serverKey, "-in", certs.serverCert,
                     "-passout", "pass:", "-out", path});
}

}  // namespace talvo_tools
