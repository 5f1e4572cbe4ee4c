#pragma once

// nginx run for the length of a test or bench: one process in the
// foreground, on free loopback ports, with a configuration generated in a
// directory of its own. It serves a document root over HTTP, optionally
// over HTTPS with a given certificate, and optionally as a reverse proxy
// (proxy_pass) in front of its own HTTP server. Used on one thread; owned by
// the test or bench, stopped by Stop or its destructor.

#include <fstream>
#include <string>
#include <vector>

#include "testing/servers/LoopbackServer.h"

namespace testing_support {

class Nginx {
 public:
  struct Options {
    std::string root;             // document root (required)
    std::string certificate;      // PEM chain; with key, adds an HTTPS server
    std::string key;
    bool reverseProxy = false;    // adds a proxy_pass server in front of the HTTP one
    std::string requestLog;       // when set: one "<uri>|<Range header>" line per request
    bool chunkedPath = false;     // also serves the root under /chunked/ with chunked framing
  };

  Nginx() = default;
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // dir: a directory the caller owns, for the configuration and logs.
  bool Start(const std::string& dir, const Options& options) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = LoopbackServer::FreePort();
      m_tlsPort = options.certificate.empty() ? 0 : LoopbackServer::FreePort();
      m_proxyPort = options.reverseProxy ? LoopbackServer::FreePort() : 0;
      if (!WriteConfig(dir, options)) return false;
      std::vector<unsigned short> ports = {m_port};
      if (m_tlsPort) ports.push_back(m_tlsPort);
      if (m_proxyPort) ports.push_back(m_proxyPort);
      if (m_server.Start({"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", m_config},
                         ports, 10000)) {
        return true;
      }
    }
    return false;
  }

  void Stop() { m_server.Stop(SIGTERM, 5000); }

  unsigned short Port() const { return m_port; }
  unsigned short TlsPort() const { return m_tlsPort; }
  unsigned short ProxyPort() const { return m_proxyPort; }

 private:
  bool WriteConfig(const std::string& dir, const Options& options) {
    m_config = dir + "/nginx.conf";
    std::ofstream config(m_config, std::ios::trunc);
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << dir << "/nginx.pid;\n"
           << "error_log " << dir << "/error.log warn;\n"
           << "events { worker_connections 2048; }\n"
           << "http {\n"
           << (options.requestLog.empty()
                   ? std::string("  access_log off;\n")
                   : "  log_format ranges '$request_uri|$http_range';\n  access_log " + options.requestLog +
                         " ranges;\n")
           << "  sendfile on;\n  keepalive_timeout 30;\n"
           << "  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << dir << "/body;\n"
           << "  proxy_temp_path " << dir << "/proxy;\n"
           << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
           << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
           << "  scgi_temp_path " << dir << "/scgi;\n"
           << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << options.root << ";\n"
           // The SSI filter drops the length, so the body goes out chunked.
           << (options.chunkedPath ? "    location /chunked/ {\n      alias " + options.root +
                                         "/;\n      ssi on;\n      ssi_types *;\n    }\n"
                                   : std::string())
           << "  }\n";
    if (m_tlsPort) {
      config << "  server {\n    listen 127.0.0.1:" << m_tlsPort << " ssl;\n    root "
             << options.root << ";\n    ssl_certificate " << options.certificate
             << ";\n    ssl_certificate_key " << options.key << ";\n  }\n";
    }
    if (m_proxyPort) {
      config << "  server {\n    listen 127.0.0.1:" << m_proxyPort
             << ";\n    location / {\n      proxy_pass http://127.0.0.1:" << m_port
             << ";\n      proxy_http_version 1.1;\n      proxy_max_temp_file_size 0;\n    }\n  }\n";
    }
    config << "}\n";
    config.close();
    return static_cast<bool>(config);
  }

  LoopbackServer m_server;
  std::string m_config;
  unsigned short m_port = 0;
  unsigned short m_tlsPort = 0;
  unsigned short m_proxyPort = 0;
};

}  // namespace testing_support
