/*
 * Maps a type number to the class that represents it and has that class build the remote object.
 * The rep object's reference is moved through to the chosen creation function, so this code holds
 * nothing afterwards. Nothing is returned, and a caller can't tell from here whether an object was
 * made.
 */
#include "remote/RxObjectFactory.h"

#include "remote/RxContextType.h"
#include "remote/RxEmbeddedObject.h"
#include "remote/RxExternalObject.h"
#include "remote/RxFont.h"
#include "remote/RxGradient.h"
#include "remote/RxGraphicsContextRemote.h"
#include "remote/RxImageDecoder.h"
#include "remote/RxImageRemote.h"
#include "remote/RxMediaPlayer.h"
#include "remote/RxPath.h"
#include "remote/RxPattern.h"
#include "remote/RxPepperObject.h"
#include "remote/RxRenderLayerRemote.h"
#include "remote/RxScrollNode.h"
#include "remote/RxTextControl.h"

namespace quorvex {

void CreateRemoteObject(int32_t type, SmartPointer<RepObject> object) {
  switch (type) {
    case RxContextType::kGraphicsContext:
      // Each case moves from object, so it must not be used again after the switch.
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
      RxRenderLayerRemote::Create(std::move(object));
      break;
    // An unassigned type creates nothing; the reference still sits in the parameter and is dropped
    // when that is destroyed. A new type needs its own case, or its objects end here silently.
    default:
      break;
  }
}

}  // namespace quorvex
