#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadAnnotations.h"
#include "pepper/PrDisplayRemote.h"

namespace quorvex {

// The audio of a plug-in display: the host's Opus streams, decoded on the
// process-wide "PrDisplayAudioDecoder" runner and acknowledged, and the
// microphone, whose capture thread (while the host has it switched on) asks
// the delegate for PCM that is encoded on the same runner and sent.
//
// Threads: the host's packages on the session's socket thread; decoding,
// encoding and the host streams on the audio runner (checked); SendAudio
// and the output stream from any thread; EndCapture from the deleting
// thread. The microphone's state, thread and output stream are guarded by
// the part's own lock, which is never held while a delegate is called or a
// thread is waited for. Ownership: a member of its display, destroyed with
// it; work posted to the runner holds the display.
class PrDisplayRemoteAudio {
 public:
  explicit PrDisplayRemoteAudio(PrDisplayRemote& display);
  ~PrDisplayRemoteAudio();
  PrDisplayRemoteAudio(const PrDisplayRemoteAudio&) = delete;
  PrDisplayRemoteAudio& operator=(const PrDisplayRemoteAudio&) = delete;

  // Socket thread: the host's packages.
  void ReceiveFormat(BlockStream::Iterator& it, bool numbered);
  void ReceiveData(std::unique_ptr<BlockStream> package);
  void ReceiveMicAck(BlockStream::Iterator& it);
  // Waits for a stopping thread.
  void SetMicEnabled(bool on);

  // Audio runner only (checked).
  SmartPointer<PrDisplay::AudioInputStream> GetInputStream(uint32_t streamId);
  size_t InputStreamCount();
  // Any thread: the microphone's stream (made on first use) and one buffer
  // of its PCM, handed back through Recycle in every case.
  SmartPointer<PrDisplay::AudioOutputStream> GetOutputStream();
  void SendAudio(uint32_t sampleRate, RecycleBuffer* buffer);

  // Asks the microphone's thread to end, without waiting, and lets no other
  // start (the display's deletion).
  void EndCapture();
  // What the display reports about this part (its tests read it there).
  bool HasMicThread();
  SmartPointer<WaitableThread> MicThread();

 private:
  using MicState = PrDisplayRemote::CaptureState;
  void SetMicStateLocked(MicState state) REQUIRES(m_lock);

  bool BlockSizeAllowed(uint32_t blockSize, uint32_t streamId);
  void DoSetupFormat(uint32_t streamId, uint32_t sampleRate, uint32_t blockSize);
  void DoDecode(std::unique_ptr<BlockStream> package);
  void DoSend(TickTimestamp timestamp, SmartPointer<PrDisplay::AudioOutputStream> stream, uint32_t sampleRate,
              RecycleBuffer* buffer);
  void DoStartMicThread();

  PrDisplayRemote& m_display;
  Lock m_lock;
  MicState m_micState GUARDED_BY(m_lock) = MicState::kOff;
  SmartPointer<PrDisplayRemote::AudioInputThread> m_micThread GUARDED_BY(m_lock);
  SmartPointer<PrDisplay::AudioOutputStream> m_micStream GUARDED_BY(m_lock);
  // Audio runner only (checked).
  std::map<uint32_t, SmartPointer<PrDisplay::AudioInputStream>> m_streams;
  bool m_streamLimitLogged = false;
  std::vector<int16_t> m_pcm;
};

}  // namespace quorvex
