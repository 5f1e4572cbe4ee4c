// libFuzzer target for the tunnel downlink's response parser: the head and
// the chunked body a hostile tunnel server sends. Whatever the bytes, the
// parser hands on the same data and ends the same way however the bytes are
// split into receives.
//
// Input: one mode byte (bit 0: a valid chunked head comes first), one byte
// giving the piece size of the split feed (0 counts as 1), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brindle/HTTPDownlinkRequest.h"
#include "platform/foundation/Log.h"

namespace {

using namespace quorvex;

class Sink : public HTTPDownlinkDataStream {
 public:
  void HTTPDownlinkDataStreamAddRef() override { ++refs; }
  void HTTPDownlinkDataStreamRelease() override { --refs; }
  void HTTPDownlinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>&) override {}
  void HTTPDownlinkDataStreamUpdatePeerAddr(const HostAddr& address) override {
    peer = address.ToString();
  }
  void HTTPDownlinkDataStreamConnect() override { ++connects; }
  bool HTTPDownlinkDataStreamWrite(const void* bytes, unsigned long length) override {
    data.append(static_cast<const char*>(bytes), length);
    return true;
  }
  void HTTPDownlinkDataStreamClose(long error) override {
    ++closes;
    closeCode = error;
  }

  int refs = 0;
  int connects = 0;
  int closes = 0;
  long closeCode = 0;
  std::string peer;
  std::string data;
};

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Feeds bytes in pieces of piece bytes to a fresh request.
void Run(const std::string& bytes, size_t piece, Sink& sink) {
  SmartPointer<HTTPDownlinkRequest> made = HTTPDownlinkRequest::Create();
  auto* request = static_cast<HTTPDownlinkRequestImpl*>(made.get());
  request->SetDataStream(&sink);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t take = std::min(piece, bytes.size() - at);
    if (!request->ReceiveForTesting(bytes.data() + at, take)) break;
  }
  request->SetDataStream(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetLogHook([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string bytes;
  if (data[0] & 1) bytes = kChunkedHead;
  const size_t piece = data[1] == 0 ? 1 : data[1];
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);

  Sink whole;
  Run(bytes, bytes.size() == 0 ? 1 : bytes.size(), whole);
  Sink split;
  Run(bytes, piece, split);
  if (whole.data != split.data || whole.closes != split.closes ||
      whole.closeCode != split.closeCode || whole.connects != split.connects ||
      whole.peer != split.peer) {
    abort();
  }
  if (whole.refs != 0 || split.refs != 0 || whole.closes > 1 || whole.connects > 1) abort();
  return 0;
}
