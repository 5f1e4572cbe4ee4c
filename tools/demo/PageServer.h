#pragma once

// The bundled run's page server (the local HttpServer) and what the server
// learns of the device's fetch from it.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mellic/HttpServer.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/demo/RunSupport.h"

namespace talvo_demo {

// The bundled run's page server's page, and its site icon at "/favicon.ico".
class DemoPage : public HttpServerContentHandler {
 public:
  static constexpr const char* kBody = "<html><body><p>Fetched by the device.</p></body></html>\n";
  DemoPage(std::string body, std::string type) : m_body(std::move(body)), m_type(std::move(type)) {}
  int WriteRequestHeader(const HttpRequestHeader&, HttpResponseHeader& response) override {
    response.FromString("HTTP/1.1 200 OK\r\nContent-Type: " + m_type + "\r\nContent-Length: " +
                        std::to_string(m_body.size()) + "\r\n\r\n");
    return kResponseReady;
  }
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    const size_t n = std::min<size_t>(size, m_body.size() - m_offset);
    memcpy(buffer, m_body.data() + m_offset, n);
    m_offset += n;
    *length = n;
    *result = n > 0 ? kResponseData : kResponseEnd;
    done();
  }

 private:
  std::string m_body;
  std::string m_type;
  size_t m_offset = 0;
};

class DemoPageHandler : public HttpServerRequestHandler {
 public:
  int ProcessRequest(SocketStream*, HttpRequestHeader& request, SmartPointer<HttpServerContentHandler>* content) override {
    if (request.GetRequestPath() == "/favicon.ico") {
      ++iconRequests;
      *content = new DemoPage(talvo_demo::DemoFavicon(), "image/x-icon");
    } else {
      *content = new DemoPage(DemoPage::kBody, "text/html");
    }
    return 1;
  }
  std::atomic<int> iconRequests{0};
};

// What the server learns of the device's fetch through the request channel.
struct FetchReport {
  std::string response;
  int endCode = 1;  // 1: not ended yet

  void OnStorePackage(const std::string& line) {
    const std::string name = Field(line, "name");
    if (name == "response_data") {
      const std::string hex = Field(line, "data");
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        response.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    } else if (name == "end_response") {
      endCode = std::atoi(Field(line, "code").c_str());
    }
  }
};

}  // namespace talvo_demo
