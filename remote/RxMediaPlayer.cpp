#include "remote/RxMediaPlayer.h"

#include "base/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxMediaPlayer::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxMediaPlayerRemote(std::move(repObject));
}

RxMediaPlayerRemote::RxMediaPlayerRemote(SmartPointer<RepObject> repObject) : RxMediaPlayer(std::move(repObject)) {
  GetRepObject()->SetDeleteCallback(this, &RxMediaPlayerRemote::OnRepObjectDeleted, RxContext::SharedTaskRunner());
}

void RxMediaPlayerRemote::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

}  // namespace quorvex
