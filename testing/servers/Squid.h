#pragma once

// squid in the foreground as an HTTP proxy demanding Basic authentication
// for one user, on a free loopback port, with a configuration generated in
// a directory the caller owns. Unlike tinyproxy it answers wrong credentials
// with 407 again. Used on one thread; owned by the test, stopped by Stop or
// its destructor.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testing/servers/LoopbackServer.h"
#include "testing/servers/ProcessCertificates.h"

namespace testing_support {

class Squid {
 public:
  Squid() = default;
  ~Squid() { Stop(); }
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // dir must be readable by squid's unprivileged user; it is opened up here.
  bool Start(const std::string& dir, const std::string& user, const std::string& password,
             const std::string& realm = "talvo-test") {
    chmod(dir.c_str(), 0755);
    std::string hash;
    if (!RunCommand({"openssl", "passwd", "-apr1", password}, &hash)) return false;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    const std::string passwd = dir + "/passwd";
    {
      std::ofstream file(passwd, std::ios::trunc);
      file << user << ":" << hash << "\n";
    }
    chmod(passwd.c_str(), 0644);
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = LoopbackServer::FreePort();
      const std::string config = dir + "/squid.conf";
      {
        std::ofstream file(config, std::ios::trunc);
        file << "http_port 127.0.0.1:" << m_port << "\n"
             << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << passwd << "\n"
             << "auth_param basic realm " << realm << "\n"
             << "auth_param basic children 2\n"
             << "acl authed proxy_auth REQUIRED\n"
             << "http_access allow authed\nhttp_access deny all\n"
             << "cache deny all\n"
             << "pid_filename " << dir << "/squid.pid\n"
             << "cache_log " << dir << "/cache.log\n"
             << "access_log none\ncache_store_log none\n"
             << "coredump_dir " << dir << "\n"
             << "shutdown_lifetime 0 seconds\n";
      }
      if (m_server.Start({"/usr/sbin/squid", "-N", "-f", config}, {m_port}, 20000)) return true;
    }
    return false;
  }

  // The whole group at once: squid and its authentication helpers.
  void Stop() { m_server.Stop(SIGKILL, 0); }

  unsigned short Port() const { return m_port; }

 private:
  LoopbackServer m_server;
  unsigned short m_port = 0;
};

}  // namespace testing_support
