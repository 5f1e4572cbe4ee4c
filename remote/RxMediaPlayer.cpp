/*
 * Makes the device mirror of a media player, if given one.
 */
#include "remote/RxMediaPlayer.h"

namespace quorvex {

void RxMediaPlayer::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxMediaPlayerRemote(std::move(repObject));
}

}  // namespace quorvex
