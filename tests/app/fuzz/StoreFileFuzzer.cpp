// libFuzzer target for the stores' files as the client reads them at start:
// whatever the bytes, a cookie file ("cookiesV3" list), a saved-login file
// ("passwordformV1" map) and a DOM storage area file (a "v1" text, then the
// area's records) are read without a crash, a read outside the input or an
// allocation beyond its size. A file that does not load leaves what was
// there.
//
// The first input byte chooses the file (by its value modulo 3) and where
// the bytes are cut into two blocks (files are read a block at a time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/RepCookieStore.h"
#include "app/RepDOMStorage.h"
#include "app/RepPasswordStore.h"
#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "tests/app/fuzz/FuzzInput.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::QuietLog();
  uint8_t choice = 0;
  if (!fuzz_input::TakeChoice(data, size, choice)) return 0;
  BlockStream bytes;
  fuzz_input::AppendInTwoBlocks(bytes, data, size, choice / 3);
  BlockStream::Iterator it = bytes.GetIterator();
  switch (choice % 3) {
    case 0: {
      Cookies cookies;
      cookies.push_back(Cookie());
      if (!cookies.LoadFromStream(it) && cookies.size() != 1) abort();
      break;
    }
    case 1: {
      RepPasswordForms forms;
      forms.emplace("kept", RepPasswordForm());
      if (!forms.LoadFromStream(it) && forms.count("kept") != 1) abort();
      break;
    }
    default: {
      PackValue header;
      it >> header;
      if (it.HasParseError() || !header.IsString() || header.GetString() != "v1") break;
      DOMStorageRecords records;
      records["kept"] = DOMStorageValue();
      if (!records.ReadFrom(it) && records.count("kept") != 1) abort();
      break;
    }
  }
  return 0;
}
