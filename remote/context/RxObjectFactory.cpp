/*
 * Maps the type number of a replicated object to the class that represents it on this side. One
 * switch hands the object to the static factory of the matching class and keeps no state of its
 * own. A new remote class can be created through this function only once it has its own case.
 */
#include "remote/context/RxObjectFactory.h"

#include "remote/context/RxContextType.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/elements/RxExternalObject.h"
#include "remote/text/RxFont.h"
#include "remote/replay/RxGradient.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/images/RxImageDecoder.h"
#include "remote/images/RxImageRemote.h"
#include "remote/elements/RxMediaPlayer.h"
#include "remote/replay/RxPath.h"
#include "remote/replay/RxPattern.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/elements/RxScrollNode.h"
#include "remote/elements/RxTextControl.h"

namespace quorvex {

// The reference arrives by value and is moved on into the chosen factory. One case runs per call,
// so the repeated moves never use an already emptied pointer.
void CreateRemoteObject(int32_t type, SmartPointer<RepObject> object) {
  switch (type) {
    case RxContextType::kGraphicsContext:
      RxGraphicsContextRemote::CreateRemote(std::move(object));
      break;
    case RxContextType::kFont:
      RxFont::CreateRemote(std::move(object));
      break;
    case RxContextType::kEmbeddedObject:
      RxEmbeddedObject::CreateRemote(std::move(object));
      break;
    case RxContextType::kGradient:
      RxGradient::CreateRemote(std::move(object));
      break;
    case RxContextType::kPath:
      RxPath::CreateRemote(std::move(object));
      break;
    case RxContextType::kImage:
      RxImageRemote::CreateRemote(std::move(object));
      break;
    case RxContextType::kImageDecoder:
      RxImageDecoder::CreateRemote(std::move(object));
      break;
    case RxContextType::kPattern:
      RxPattern::CreateRemote(std::move(object));
      break;
    case RxContextType::kExternalObject:
      RxExternalObject::CreateRemote(std::move(object));
      break;
    case RxContextType::kScrollNode:
      RxScrollNode::CreateRemote(std::move(object));
      break;
    case RxContextType::kTextControl:
      RxTextControl::CreateRemote(std::move(object));
      break;
    case RxContextType::kMediaPlayer:
      RxMediaPlayer::CreateRemote(std::move(object));
      break;
    case RxContextType::kPepperObject:
      RxPepperObject::CreateRemote(std::move(object));
      break;
    case RxContextType::kRenderLayer:
      // The one factory here named Create rather than CreateRemote, so a search for the latter
      // misses it.
      RxRenderLayerRemote::Create(std::move(object));
      break;
    // No factory takes the reference, so it ends with the parameter, and nothing is logged.
    default:
      break;
  }
}

}  // namespace quorvex
