#pragma once

// Handlers for driving an HttpProxy in tests and benches: a forwarding
// handler that passes responses and copies the body unchanged, counting what
// it saw, a handler that answers locally, and a delegate that keeps the log
// lines. Header-only.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mellic/HttpProxy.h"

namespace testing_support {

// What the handlers of one proxy saw, across all channels.
struct HandlerCounts {
  std::atomic<int> requests{0};
  std::atomic<int> responses{0};
  std::atomic<int> responseErrors{0};
  std::atomic<int> begins{0};
  std::atomic<int> ends{0};
  std::atomic<int> cancels{0};
  std::atomic<long long> bodyBytes{0};
  std::atomic<int> lastStatus{0};
};

class CopyContentHandler : public quorvex::HttpProxyContentHandler {
 public:
  explicit CopyContentHandler(HandlerCounts* counts) : m_counts(counts) {}
  bool BeginContent(const quorvex::HttpRequestHeader&, const quorvex::HttpResponseHeader&) override {
    ++m_counts->begins;
    return true;
  }
  bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                      size_t* outputLength) override {
    *consumed = length;
    *output = data;
    *outputLength = length;
    m_counts->bodyBytes += static_cast<long long>(length);
    return true;
  }
  bool EndContent(const uint8_t** output, size_t* outputLength) override {
    ++m_counts->ends;
    *output = nullptr;
    *outputLength = 0;
    return true;
  }
  void Cancel() override { ++m_counts->cancels; }

 private:
  HandlerCounts* m_counts;
};

class PassResponseHandler : public quorvex::HttpProxyResponseHandler {
 public:
  explicit PassResponseHandler(HandlerCounts* counts) : m_counts(counts) {}
  int ProcessResponse(quorvex::HttpRequestHeader&, quorvex::HttpResponseHeader& response) override {
    ++m_counts->responses;
    m_counts->lastStatus = response.GetStatusCode();
    return kPass;
  }
  int ProcessResponseError(quorvex::HttpRequestHeader&) override {
    ++m_counts->responseErrors;
    return kReject;
  }

 private:
  HandlerCounts* m_counts;
};

// Takes every request (or those whose path starts with prefix) as it
// stands, optionally marked secure.
class ForwardRequestHandler : public quorvex::HttpProxyRequestHandler {
 public:
  explicit ForwardRequestHandler(HandlerCounts* counts, std::string prefix = "", bool secure = false)
      : m_counts(counts), m_prefix(std::move(prefix)), m_secure(secure) {}
  int ProcessRequest(quorvex::HttpRequestHeader& request, quorvex::HttpResponseHeader&,
                     quorvex::SmartPointer<quorvex::HttpProxyResponseHandler>* responseHandler,
                     quorvex::SmartPointer<quorvex::HttpProxyContentHandler>* contentHandler) override {
    if (request.GetRequestPath().rfind(m_prefix, 0) != 0) return kNotTaken;
    ++m_counts->requests;
    request.SetSecure(m_secure);
    *responseHandler = new PassResponseHandler(m_counts);
    *contentHandler = new CopyContentHandler(m_counts);
    return kForward;
  }

 private:
  HandlerCounts* m_counts;
  std::string m_prefix;
  bool m_secure;
};

// Answers requests under prefix with the given head.
class LocalAnswerHandler : public quorvex::HttpProxyRequestHandler {
 public:
  LocalAnswerHandler(std::string prefix, std::string statusLine)
      : m_prefix(std::move(prefix)), m_statusLine(std::move(statusLine)) {}
  int ProcessRequest(quorvex::HttpRequestHeader& request, quorvex::HttpResponseHeader& response,
                     quorvex::SmartPointer<quorvex::HttpProxyResponseHandler>*,
                     quorvex::SmartPointer<quorvex::HttpProxyContentHandler>*) override {
    if (request.GetRequestPath().rfind(m_prefix, 0) != 0) return kNotTaken;
    response.SetStartLine(m_statusLine + "\r\n");
    response.AddHeader("Content-Length", "0");
    return kLocalAnswer;
  }

 private:
  std::string m_prefix;
  std::string m_statusLine;
};

// Goes direct, ignores authentication prompts and keeps every log line as
// "type message". Any thread (the lines are behind a mutex). Owned by the
// test, which stops the proxy or clears its delegate before it goes.
class LogRecordingDelegate : public quorvex::HttpProxyDelegate {
 public:
  std::vector<quorvex::ProxySocketStream::ProxySetting> OnHttpProxyQueryProxySettings(const std::string&) override {
    return {};
  }
  void OnHttpProxyNeedProxyAuthentication(const std::vector<quorvex::ProxySocketStream::ProxyAuthRequest>&) override {}
  void OnHttpProxyNeedLogMsg(const std::string& type, const std::string& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(type + " " + message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace testing_support
