/*
 * Creates UUIDs and formats them through the system's uuid library.
 */
#include "platform/foundation/Uuid.h"

#include <uuid/uuid.h>

namespace platform {

void GenerateUuid(unsigned char out[16]) { uuid_generate(out); }

std::string UuidToText(const unsigned char uuid[16]) {
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace platform
