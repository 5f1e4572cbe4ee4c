#pragma once

// A throw-away certificate authority for TLS tests, made with the openssl
// command in a directory the test owns. Header-only so any test executable
// can use it without linking more.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

struct TestCertificates {
  std::string dir;
  std::string caCert;     // ca.pem: the self-signed CA certificate (PEM)
  std::string caCertDer;  // ca.der: the same certificate, DER
  std::string caKey;      // ca.key
  std::string serverCert;   // <stem>.pem: server certificate issued by the CA
  std::string serverKey;    // <stem>.key
  std::string serverChain;  // <stem>-chain.pem: server certificate, then the CA
  std::string pkcs12;       // <stem>.p12: key, certificate and CA
  std::string pkcs12Password = "talvo-test";
};

// Runs argv[0] from PATH with the arguments, output collected into *output,
// killed after timeoutSeconds. True when it exits with 0.
inline bool RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                       int timeoutSeconds = 30) {
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return false;
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd = {out[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    }
  }
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace internal {

inline bool WriteTextFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

inline std::string RandomSerial() {
  std::random_device device;
  std::mt19937_64 generator(device());
  char text[40];
  snprintf(text, sizeof text, "0x%016llx",
           static_cast<unsigned long long>(generator() | 1ull << 62));
  return text;
}

}  // namespace internal

// Issues a server certificate from the CA in `ca` for the DNS names and IP
// addresses (subject CN = the first DNS name, else the first address), into
// ca.dir as <stem>.pem, <stem>.key, <stem>-chain.pem and <stem>.p12. Fills the
// server fields of out (the CA fields are copied from ca). Valid from one
// hour ago for validDays days.
inline bool IssueServerCertificate(const TestCertificates& ca, const std::string& stem,
                                   const std::vector<std::string>& dnsNames,
                                   const std::vector<std::string>& ipAddresses,
                                   TestCertificates& out, std::string* log = nullptr,
                                   int validDays = 2) {
  out = ca;
  const std::string base = ca.dir + "/" + stem;
  out.serverCert = base + ".pem";
  out.serverKey = base + ".key";
  out.serverChain = base + "-chain.pem";
  out.pkcs12 = base + ".p12";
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
  if (!internal::WriteTextFile(base + ".ext", ext)) return false;

  std::string output;
  auto run = [&](const std::vector<std::string>& argv) {
    bool ok = RunCommand(argv, &output);
    if (log) *log += output;
    return ok;
  };
  return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", out.serverKey, "-out", base + ".csr", "-subj",
              "/CN=" + subjectName}) &&
         run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.caCert, "-CAkey",
              ca.caKey, "-set_serial", internal::RandomSerial(), "-days",
              std::to_string(validDays), "-sha256", "-extfile", base + ".ext", "-out",
              out.serverCert}) &&
         run({"sh", "-c", "cat \"$0\" \"$1\" > \"$2\"", out.serverCert, ca.caCert,
              out.serverChain}) &&
         run({"openssl", "pkcs12", "-export", "-inkey", out.serverKey, "-in", out.serverCert,
              "-certfile", ca.caCert, "-name", stem, "-passout", "pass:" + out.pkcs12Password,
              "-out", out.pkcs12});
}

// Makes a fresh CA ("Talvo Test CA <dir>") in dir and a server certificate
// for the names ("server.*" files). Default names: localhost and 127.0.0.1.
inline bool MakeTestCa(const std::string& dir, TestCertificates& out,
                       const std::vector<std::string>& dnsNames = {"localhost"},
                       const std::vector<std::string>& ipAddresses = {"127.0.0.1"},
                       std::string* log = nullptr) {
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
  if (!run({"mkdir", "-p", dir}) ||
      !run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca.caKey, "-out", ca.caCert,
            "-days", "2", "-sha256", "-subj", "/CN=Talvo Test CA " + internal::RandomSerial(),
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"}) ||
      !run({"openssl", "x509", "-in", ca.caCert, "-outform", "DER", "-out", ca.caCertDer})) {
    return false;
  }
  return IssueServerCertificate(ca, "server", dnsNames, ipAddresses, out, log);
}

}  // namespace testing_support
