#pragma once

#include <string>
#include <string_view>

#include "platform/ui/Picture.h"

namespace talvo {

// Pictures made from and turned into file bytes. Stateless and reentrant;
// any thread.
class HLImageUtils {
 public:
  // The largest file PictureFromBytes decodes.
  static constexpr size_t kMaxBytes = 16u << 20;

  // Decodes PNG, JPEG, GIF (its first frame), WebP, BMP or ICO bytes,
  // recognised by their contents, into a picture of scale pixels per point.
  // Empty when the bytes are none of these or do not decode.
  static platform::ui::Picture PictureFromBytes(std::string_view bytes, double scale = 1);
  // The picture's PNG file bytes; empty for an empty picture or a failed
  // encoding.
  static std::string PngData(const platform::ui::Picture& picture);
  // The picture drawn, smoothly scaled, into a new transparent picture of
  // width x height points at scale pixels per point; empty for an empty
  // picture or a size of no pixels.
  static platform::ui::Picture Redrawn(const platform::ui::Picture& picture, double width, double height,
                                       double scale);
};

}  // namespace talvo
