#include "remote/RxObjectFactory.h"

#include "remote/RxContextType.h"
#include "remote/RxExternalObject.h"
#include "remote/RxScrollNode.h"

namespace quorvex {

void CreateRemoteObject(int32_t type, SmartPointer<RepObject> object) {
  switch (type) {
    case RxContextType::kExternalObject:
      RxExternalObject::CreateRemote(std::move(object));
      break;
    case RxContextType::kScrollNode:
      RxScrollNode::CreateRemote(std::move(object));
      break;
    default:
      break;
  }
}

}  // namespace quorvex
