/*
 * Small helpers the run's parts share: posting to and waiting on the main loop, hexadecimal text,
 * and a light text search that stands in for a JSON parser.
 */
#include "tools/demo/RunSupport.h"

#include <chrono>

#include "platform/foundation/RunLoop.h"

namespace talvo_demo {

void PostToMain(Closure closure) { platform::RunLoop::Main().Post(std::move(closure)); }

bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(timeoutMs));
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // As unsigned char, bytes from 0x80 up cannot become negative indices; 0xaf gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Field(const std::string& line, const std::string& key) {
  // The first match counts, even in a nested object, and the value must follow the colon directly:
  // {"port":4711,"id":2} gives 4711 for port.
  const std::string marker = "\"" + key + "\":";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int Fail(const char* what) {
  Say("talvo: %s did not happen in time; giving up", what);
  return 1;
}

}  // namespace talvo_demo
