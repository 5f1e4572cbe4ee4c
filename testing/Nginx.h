#pragma once

// nginx run for the length of a test or bench: one process in the
// foreground, on free loopback ports, with a configuration generated in a
// directory of its own. It serves a document root over HTTP, optionally
// over HTTPS with a given certificate, and optionally as a reverse proxy
// (proxy_pass) in front of its own HTTP server. Header-only so benches can
// use it without the test support library.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class Nginx {
 public:
  struct Options {
    std::string root;             // document root (required)
    std::string certificate;      // PEM chain; with key, adds an HTTPS server
    std::string key;
    bool reverseProxy = false;    // adds a proxy_pass server in front of the HTTP one
  };

  Nginx() = default;
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // dir: a directory the caller owns, for the configuration and logs.
  bool Start(const std::string& dir, const Options& options) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = FreePort();
      m_tlsPort = options.certificate.empty() ? 0 : FreePort();
      m_proxyPort = options.reverseProxy ? FreePort() : 0;
      if (!WriteConfig(dir, options)) return false;
      if (Launch(dir) && WaitReady()) return true;
      Stop();
    }
    return false;
  }

  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  unsigned short Port() const { return m_port; }
  unsigned short TlsPort() const { return m_tlsPort; }
  unsigned short ProxyPort() const { return m_proxyPort; }

  // A loopback TCP port that was free a moment ago.
  static unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
  }

  // True once a TCP connection to 127.0.0.1:port succeeds.
  static bool CanConnect(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

 private:
  bool WriteConfig(const std::string& dir, const Options& options) {
    m_config = dir + "/nginx.conf";
    std::ofstream config(m_config, std::ios::trunc);
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << dir << "/nginx.pid;\n"
           << "error_log " << dir << "/error.log warn;\n"
           << "events { worker_connections 2048; }\n"
           << "http {\n"
           << "  access_log off;\n  sendfile on;\n  keepalive_timeout 30;\n"
           << "  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << dir << "/body;\n"
           << "  proxy_temp_path " << dir << "/proxy;\n"
           << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
           << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
           << "  scgi_temp_path " << dir << "/scgi;\n"
           << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << options.root
           << ";\n  }\n";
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

  bool Launch(const std::string& dir) {
    const std::string errorLog = dir + "/error.log";
    std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", dir, "-e", errorLog, "-c", m_config};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      if (CanConnect(m_port) && (!m_tlsPort || CanConnect(m_tlsPort)) &&
          (!m_proxyPort || CanConnect(m_proxyPort))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t m_pid = -1;
  std::string m_config;
  unsigned short m_port = 0;
  unsigned short m_tlsPort = 0;
  unsigned short m_proxyPort = 0;
};

}  // namespace testing_support
