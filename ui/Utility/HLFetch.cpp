/*
 * Runs a blocking GET and turns bytes into a size-limited picture. GetPicture chains the two: the
 * byte cap is applied to the download, then PictureOf applies byte and pixel caps around the
 * decoder. Failures come back as values, an Answer with ok false or an empty picture, with a text
 * for the log.
 */
#include "ui/Utility/HLFetch.h"

#include "base/net/URLFetcher.h"
#include "platform/foundation/MainThread.h"
#include "ui/Utility/HLImageUtils.h"

namespace talvo {

namespace {

// Width and height from a PNG's header, read before decoding, so that a
// small file cannot make a huge bitmap.
bool PngTooLarge(const std::string& bytes) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  // The 24 bytes are the signature (8), the first chunk's length and type (4 + 4), then width at
  // 16 and height at 20. Shorter or non-PNG input is not judged here and goes on to the decoder.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0) return false;
  auto be32 = [&](size_t at) {
    // The cast to uint8_t comes first because char may be signed, and a byte such as 0x80 would
    // otherwise smear ones over the higher bits. Bytes 00 00 04 00 give 1024, which passes; 00 00
    // 04 01 give 1025, which is refused.
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  };
  return be32(16) > HLFetch::kMaxPicturePixels || be32(20) > HLFetch::kMaxPicturePixels;
}

}  // namespace

HLFetch::Answer HLFetch::Get(const std::string& url, uint64_t maxBytes, const std::string& caFile, long timeoutMs) {
  PLATFORM_NOT_MAIN();
  Answer answer;
  auto fetcher = quorvex::URLFetcher::Create(url);
  if (!fetcher) {
    answer.error = "bad URL";
    return answer;
  }
  fetcher->SetTimeoutMS(timeoutMs);
  fetcher->SetConnectTimeoutMS(timeoutMs);
  fetcher->SetMaxResponseSize(maxBytes);
  if (!caFile.empty()) fetcher->SetCACertificateFile(quorvex::FileSystem::PathString(caFile));
  std::string body = fetcher->Start();
  long status = fetcher->GetLastHTTPStatuCode();
  // Transport failures are sorted out before the status, which means something only once a
  // response has arrived.
  if (fetcher->IsError() || fetcher->IsTimeout()) {
    answer.error = fetcher->IsTimeout() ? "timed out" : fetcher->GetErrorText();
    // Keeps the error text from being empty on a failed answer.
    if (answer.error.empty()) answer.error = "error " + std::to_string(fetcher->GetErrorCode());
    return answer;
  }
  // Other success codes, such as 204 or 206, count as failures too.
  if (status != 200) {
    answer.error = "HTTP status " + std::to_string(status);
    return answer;
  }
  answer.ok = true;
  answer.body = std::move(body);
  return answer;
}

platform::ui::Picture HLFetch::PictureOf(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxPictureBytes || PngTooLarge(bytes)) return {};
  platform::ui::Picture picture = HLImageUtils::PictureFromBytes(bytes);
  if (!picture) return {};
  const platform::Image& image = *picture.Image();
  // For the other formats this is the first check of the dimensions, made after decoding.
  if (image.Width() > kMaxPicturePixels || image.Height() > kMaxPicturePixels) return {};
  return picture;
}

platform::ui::Picture HLFetch::GetPicture(const std::string& url, const std::string& caFile, std::string* error) {
  Answer answer = Get(url, kMaxPictureBytes, caFile);
  if (!answer.ok) {
    if (error) *error = answer.error;
    return {};
  }
  platform::ui::Picture picture = PictureOf(answer.body);
  // One message covers an empty body, undecodable bytes and an oversized picture.
  if (!picture && error) *error = "no picture of at most 1024 x 1024 pixels";
  return picture;
}

}  // namespace talvo
