#pragma once

// A throw-away certificate authority for TLS tests, the benchmarks and the
// demo's local peer, made with the openssl command in a directory the caller owns.

#include <string>
#include <vector>

namespace talvo_tools {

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

// Runs argv[0] from PATH with the arguments, stdout and stderr collected into
// *output, killed after timeoutSeconds. True when it exits with 0.
bool RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeoutSeconds = 30);

// Issues a server certificate from the CA in `ca` for the DNS names and IP
// addresses (subject CN = the first DNS name, else the first address), into
// ca.dir as <stem>.pem, <stem>.key, <stem>-chain.pem and <stem>.p12. Fills the
// server fields of out (the CA fields are copied from ca). Valid from one
// hour ago for validDays days.
bool IssueServerCertificate(const TestCertificates& ca, const std::string& stem,
                            const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses, TestCertificates& out,
                            std::string* log = nullptr, int validDays = 2);

// Makes a fresh CA ("Talvo Test CA <serial>") in dir and a server certificate
// for the names ("server.*" files). Default names: localhost and 127.0.0.1.
bool MakeTestCa(const std::string& dir, TestCertificates& out,
                const std::vector<std::string>& dnsNames = {"localhost"},
                const std::vector<std::string>& ipAddresses = {"127.0.0.1"},
                std::string* log = nullptr);


// Writes the server key and certificate of certs as a PKCS#12 file without a
// passphrase at path (the form a server end loads without a prompt).
bool ExportUnprotectedIdentity(const TestCertificates& certs, const std::string& path);

}  // namespace talvo_tools
