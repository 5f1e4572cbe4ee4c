// libFuzzer target for what the server sends one of the device's stores:
// whatever the bytes, a package to the cookie store, the saved-login store,
// a DOM storage area, an upload stream or the request channel is read
// without a crash, a read outside the input or an allocation beyond its
// size. The store is chosen when the target is built (STORE_PACKAGE_READER:
// 0 cookies, 1 saved logins, 2 DOM storage, 3 upload stream, 4 request
// channel), so that each reader has a target and a corpus of its own.
//
// The first input byte says where the package is cut into two blocks, so
// that fields straddling blocks are read as well.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDOMStorage.h"
#include "app/RepFileStream.h"
#include "app/RepPasswordStore.h"
#include "app/RepProxy.h"
#include "testing/fakes/FakeRepContext.h"
#include "tests/app/fuzz/FuzzInput.h"

#ifndef STORE_PACKAGE_READER
#error "STORE_PACKAGE_READER names the store whose packages are read"
#endif

using namespace quorvex;

namespace {

// Takes every report and answers none, so nothing is sent back.
class QuietCallbacks : public RepCookieStoreCallback,
                       public RepPasswordStoreCallback,
                       public RepDOMStorageCallback,
                       public RepFileStreamSenderCallback,
                       public RepProxyCallback {
 public:
  void OnAddCookie(const Cookie&) override {}
  void OnDeleteCookie(const Cookie&) override {}
  void OnUpdateCookie(const Cookie&) override {}
  void OnAddPasswordForm(const RepPasswordForm&) override {}
  void OnGetPasswordForm(const std::string&) override {}
  void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage>) override {}
  void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage>, bool, const DOMStorageRecords&) override {}
  void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage>) override {}
  void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage>) override {}
  void OnFileStreamAccepted(RepFileStream*) override {}
  void OnFileStreamRejected(RepFileStream*, unsigned int, const std::string&) override {}
  void OnFileStreamAckSendData(RepFileStream*, unsigned long) override {}
};

struct Target {
  SmartPointer<testing_support::FakeRepContext> context;
  uint32_t objectId = 0;
};

// The store on a fake context playing the server; never deleted, so that
// its object outlives every input.
Target& TheTarget() {
  static Target* target = [] {
    static QuietCallbacks callbacks;
    auto* made = new Target;
    made->context = testing_support::FakeRepContext::Create();
    RepContext* context = made->context.get();
    SmartPointer<RepObject> object;
    switch (STORE_PACKAGE_READER) {
      case 0: object = RepCookieStore::NewFromLocal(&callbacks, context)->GetRepObject(); break;
      case 1: object = RepPasswordStore::NewFromLocal(&callbacks, context)->GetRepObject(); break;
      case 2:
        made->context->Announce(40, PackValue(RepDOMStorage::s_typeName), {{0, PackValue("area")}});
        object = RepDOMStorage::NewFromRemote(&callbacks, made->context->FindObject(40))->GetRepObject();
        break;
      case 3: object = RepFileStream::NewFromLocal(&callbacks, context)->GetRepObject(); break;
      default:
        made->context->Announce(41, PackValue(RepProxy::s_typeName));
        object = RepProxy::NewServer(&callbacks, made->context->FindObject(41))->GetRepObject();
        break;
    }
    made->objectId = object->GetObjectId();
    return made;
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::QuietLog();
  uint8_t choice = 0;
  if (!fuzz_input::TakeChoice(data, size, choice)) return 0;
  const std::vector<uint8_t> package(data, data + size);
  Target& target = TheTarget();
  target.context->DeliverPackage(target.objectId, package, package.empty() ? 0 : choice % (package.size() + 1));
  return 0;
}
