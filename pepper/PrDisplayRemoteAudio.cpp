// The display's audio: the host's Opus streams and the microphone.

#include "pepper/PrDisplayRemoteAudio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "pepper/PrDisplayCapture.h"
#include "pepper/PrDisplayDelegateGate.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

// Wall-clock milliseconds cut to 32 bits, so the value wraps about every 49.7 days; compare two
// ticks only by their difference.
TickTimestamp ClockTick() {
  return TickTimestamp(static_cast<uint32_t>(platform::Clock::WallMicros() / 1000));
}

}  // namespace

// DoSend applies these when the audio settings are marked dirty. A quality outside 1 to 5 gets the
// same settings as 4: 96000 bit/s, superwideband.
PrDisplayRemote::MicEncoderSettings PrDisplayRemote::MicSettingsForQuality(VideoQuality quality) {
  switch (quality) {
    case 1: return {24000, OPUS_BANDWIDTH_NARROWBAND};
    case 2: return {32000, OPUS_BANDWIDTH_MEDIUMBAND};
    case 3: return {64000, OPUS_BANDWIDTH_WIDEBAND};
    case 4: return {96000, OPUS_BANDWIDTH_SUPERWIDEBAND};
    case 5: return {192000, OPUS_BANDWIDTH_FULLBAND};
    default: return {96000, OPUS_BANDWIDTH_SUPERWIDEBAND};
  }
}

PrDisplayRemoteAudio::PrDisplayRemoteAudio(PrDisplayRemote& display) : m_display(display) {}

PrDisplayRemoteAudio::~PrDisplayRemoteAudio() = default;

void PrDisplayRemoteAudio::ReceiveData(std::unique_ptr<BlockStream> package) {
  // The captured self keeps the display alive until the task has run, and with it this part, which
  // the display owns through a const pointer; that is what makes the bare this usable here. The
  // other posts below rely on the same pairing.
  PrDisplayRemote::AudioTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this, package = std::move(package)]() mutable {
        DoDecode(std::move(package));
      });
}

// The stream map is touched on the audio runner only, which is why it needs no lock. A caller must
// be ready for null.
SmartPointer<PrDisplay::AudioInputStream> PrDisplayRemoteAudio::GetInputStream(uint32_t streamId) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  auto found = m_streams.find(streamId);
  if (found != m_streams.end()) return found->second;
  // Each stream keeps an Opus decoder: a host gets a bounded number.
  const uint32_t limit = PrDisplayRemote::GetLimits().maxAudioStreamsPerDisplay;
  // Only a new id meets the limit. With the default of 16, a seventeenth id is refused while the
  // sixteen known ones are still found above; a format with sample rate 0 frees a place.
  if (m_streams.size() >= limit) {
    if (!m_streamLimitLogged) {
      m_streamLimitLogged = true;
      DebugStringPrintf("WARNING! PrDisplayRemote: the host opens more than %u audio streams (stream %u); refused.",
                        limit, streamId);
    }
    return nullptr;
  }
  SmartPointer<PrDisplay::AudioInputStream> stream(new PrDisplay::AudioInputStream());
  m_streams[streamId] = stream;
  return stream;
}

size_t PrDisplayRemoteAudio::InputStreamCount() {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  return m_streams.size();
}

// Made on first use under the lock, since the socket thread (acknowledgements) and the capture
// thread (SendAudio) may both come first. Switching the microphone off does not reset the stream,
// so its sequence counts and encoder carry on when it is switched on again.
SmartPointer<PrDisplay::AudioOutputStream> PrDisplayRemoteAudio::GetOutputStream() {
  ScopeLocker locker(m_lock);
  if (!m_micStream) m_micStream = new PrDisplay::AudioOutputStream();
  return m_micStream;
}

// The limit itself is allowed: by default 23040 passes and 23041 is refused. DoDecode sizes its
// PCM buffer from this number, so each block size from the host has to pass here before it is
// stored in a stream.
bool PrDisplayRemoteAudio::BlockSizeAllowed(uint32_t blockSize, uint32_t streamId) {
  const uint32_t limit = PrDisplayRemote::GetLimits().maxAudioBlockBytes;
  if (blockSize <= limit) return true;
  DebugStringPrintf("WARNING! PrDisplayRemote: audio stream %u asks for %u-byte blocks (at most %u); refused.",
                    streamId, blockSize, limit);
  return false;
}

// The form without a number speaks of stream 0. Parsing and the size check happen on the calling
// thread; the stream map is changed only in the posted task.
void PrDisplayRemoteAudio::ReceiveFormat(BlockStream::Iterator& it, bool numbered) {
  uint32_t streamId = 0;
  uint32_t sampleRate = 0;
  uint32_t blockSize = 0;
  if (numbered) it >> streamId;
  it >> sampleRate >> blockSize;
  if (it.HasParseError()) {
    DebugStringPrintf("WARNING! PrDisplayRemote: a cut-short audio format package was dropped.");
    return;
  }
  // Sample rate 0 closes the stream, and its block size is then never stored, so it is not
  // checked.
  if (sampleRate != 0 && !BlockSizeAllowed(blockSize, streamId)) return;
  PrDisplayRemote::AudioTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this, streamId, sampleRate,
                                             blockSize] { DoSetupFormat(streamId, sampleRate, blockSize); });
}

// A non-zero rate opens the stream or changes its block size; zero removes it. The rate is not
// kept in the stream, only passed on to the delegate. The delegate also hears of a removal when no
// such stream existed, but not of a refused stream.
void PrDisplayRemoteAudio::DoSetupFormat(uint32_t streamId, uint32_t sampleRate, uint32_t blockSize) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  SmartPointer<PrDisplay::AudioInputStream> removed;
  if (sampleRate != 0) {
    SmartPointer<PrDisplay::AudioInputStream> stream = GetInputStream(streamId);
    if (!stream) return;
    stream->blockSize = blockSize;
  } else if (auto found = m_streams.find(streamId); found != m_streams.end()) {
    // Moved to a local declared before the delegate call, so this reference is dropped only after
    // that call has ended.
    removed = std::move(found->second);
    m_streams.erase(found);
  }
  PrDisplayDelegateGate::Call delegate(m_display.Gate());
  if (delegate) delegate->OnPrDisplaySetAudioFormat(&m_display, streamId, sampleRate, blockSize);
}

// Turns one host package into one PCM block for the delegate and one acknowledgement. The early
// returns before the acknowledgement leave the package unacknowledged, which the host's flow
// control sees.
void PrDisplayRemoteAudio::DoDecode(std::unique_ptr<BlockStream> package) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  BlockStream::Iterator it = package->GetIterator();
  unsigned char kind = 0;
  uint32_t streamId = 0;
  uint32_t sequence = 0;
  uint32_t timestamp = 0;
  it >> kind;
  if (kind == PrDisplay::kPackageStreamData) {
    it >> streamId >> sequence >> timestamp;
  } else {
    // The older layout has no stream id and carries its block size in each package, so stream 0 is
    // updated here every time and needs no format package first.
    uint32_t blockSize = 0;
    it >> sequence >> timestamp >> blockSize;
    if (it.HasParseError() || !BlockSizeAllowed(blockSize, 0)) return;
    if (SmartPointer<PrDisplay::AudioInputStream> first = GetInputStream(0)) first->blockSize = blockSize;
  }
  if (it.HasParseError()) return;
  SmartPointer<PrDisplay::AudioInputStream> stream = GetInputStream(streamId);
  if (!stream) return;
  const uint32_t blockSize = stream->blockSize;
  OpusDecoder* decoder = stream->GetDecoder();
  // A stream without a block size (or decoder) decodes nothing and is not
  // acknowledged: the host learns of it by the missing acknowledgement.
  if (blockSize == 0 || !decoder) return;

  // Whatever follows the header fields is one Opus packet. An empty one is passed to opus_decode
  // as null, which Opus takes as a lost packet and fills in by concealment.
  const uint32_t packetSize = it.GetRemainSize();
  std::vector<uint8_t> packet(packetSize);
  if (packetSize) it.GetData(packet.data(), packetSize);
  package.reset();
  // Rounded up so that an odd size still has enough memory behind it when blockSize bytes are
  // copied out below. For 3840 bytes this gives 1920 samples, and the decoder may write 3840 / 4 =
  // 960 frames of two 16-bit channels.
  m_pcm.assign((blockSize + 1) / 2, 0);
  const int frames = opus_decode(decoder, packet.empty() ? nullptr : packet.data(),
                                 static_cast<opus_int32>(packetSize), m_pcm.data(),
                                 static_cast<int>(blockSize / 4), 0);
  if (frames < 0) return;
  // Only what the decoder produced is sound; the rest of the block stays
  // silent (m_pcm was zero-filled).
  auto* block = new BlockStream;
  block->PushBack(m_pcm.data(), blockSize);
  {
    // The delegate takes over the block, so the pointer is cleared and the delete below does
    // nothing; without a delegate that delete frees it. The scope ends the delegate call before
    // the acknowledgement is sent, which happens with or without a delegate.
    PrDisplayDelegateGate::Call delegate(m_display.Gate());
    if (delegate) {
      delegate->OnPrDisplayReceiveAudio(&m_display, streamId, timestamp, block);
      block = nullptr;
    }
  }
  delete block;

  SmartPointer<RepObject> object = m_display.GetRepObject();
  if (!object) return;
  auto* ack = new BlockStream;
  // The answer has the form of the package: the numbered one names its stream, the other gives the
  // sequence alone.
  if (kind == PrDisplay::kPackageStreamData) {
    *ack << static_cast<unsigned char>(PrDisplay::kPackageStreamAck) << static_cast<unsigned int>(streamId)
         << static_cast<unsigned int>(sequence);
  } else {
    *ack << static_cast<unsigned char>(PrDisplay::kPackageAudioAck) << static_cast<unsigned int>(sequence);
  }
  object->SendPackage(ack);
  SmartPointer<RepContext> context(object->GetContext());
  if (context) context->Flush();
}

void PrDisplayRemoteAudio::ReceiveMicAck(BlockStream::Iterator& it) {
  uint32_t streamId = 0;
  uint32_t sequence = 0;
  it >> streamId >> sequence;
  if (it.HasParseError()) return;
  GetOutputStream()->acknowledgedSequence.store(sequence, std::memory_order_release);
}

// Repeating the current state does nothing, and after EndCapture neither value has an effect.
// Switching off tells the delegate after the thread has stopped, switching on before it exists, so
// capture requests fall between the two reports.
void PrDisplayRemoteAudio::SetMicEnabled(bool on) {
  SmartPointer<PrDisplayRemote::AudioInputThread> stopping;
  {
    ScopeLocker locker(m_lock);
    if (m_micState == MicState::kEnded || on == (m_micState == MicState::kOn)) return;
    if (!on) {
      // State and thread change together under the lock, so in the on state there is a thread to
      // take, and stopping needs no null check below.
      stopping = std::move(m_micThread);
      SetMicStateLocked(MicState::kOff);
    }
  }
  if (!on) {
    // Outside the lock: the thread's last buffer may still reach SendAudio.
    stopping->Stop(true);
    stopping = nullptr;
    PrDisplayDelegateGate::Call delegate(m_display.Gate());
    if (delegate) delegate->OnPrDisplaySetAudioMicEnabled(&m_display, false);
    return;
  }
  // The delegate hears of it before the thread's first request.
  {
    PrDisplayDelegateGate::Call delegate(m_display.Gate());
    if (delegate) delegate->OnPrDisplaySetAudioMicEnabled(&m_display, true);
  }
  // The lock was free during the delegate call, so EndCapture may have run meanwhile; without the
  // second look a thread would be made for a deleted display.
  ScopeLocker locker(m_lock);
  // Only the socket thread switches it on; the deletion may have ended it.
  if (m_micState != MicState::kOff) return;
  SetMicStateLocked(MicState::kOn);
  m_micThread = PrDisplayRemote::AudioInputThread::Create(SmartPointer<PrDisplayRemote>(&m_display),
                                                          PrDisplayRemote::AudioConfig::Create());
  PrDisplayRemote::AudioTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this] { DoStartMicThread(); });
}

void PrDisplayRemoteAudio::DoStartMicThread() {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  // The thread may have been taken by a stop since the task was posted, and then there is nothing
  // to start. Holding the lock over Start keeps a stop from taking it between the check and the
  // call.
  ScopeLocker locker(m_lock);
  if (m_micThread) m_micThread->Start();
}

// The ended state is final: SetMicEnabled returns early on it. A second call leaves the state
// alone and finds no thread.
void PrDisplayRemoteAudio::EndCapture() {
  SmartPointer<PrDisplayRemote::AudioInputThread> thread;
  {
    ScopeLocker locker(m_lock);
    if (m_micState != MicState::kEnded) SetMicStateLocked(MicState::kEnded);
    thread = std::move(m_micThread);
  }
  // Not waited for: see PrDisplayRemote::StopCapture.
  if (thread) thread->RequestStop();
}

bool PrDisplayRemoteAudio::HasMicThread() {
  ScopeLocker locker(m_lock);
  return static_cast<bool>(m_micThread);
}

SmartPointer<WaitableThread> PrDisplayRemoteAudio::MicThread() {
  ScopeLocker locker(m_lock);
  return m_micThread ? m_micThread->GetWaitableThread() : nullptr;
}

// The caller holds m_lock. The check must precede the assignment, as it compares the old state
// with the new one.
void PrDisplayRemoteAudio::SetMicStateLocked(MicState state) {
  QV_DCHECK_TRANSITION(PrDisplayRemote::IsLegalCaptureTransition(m_micState, state), "PrDisplayRemoteAudio",
                       PrDisplayRemote::CaptureStateName(m_micState), PrDisplayRemote::CaptureStateName(state));
  m_micState = state;
}

void PrDisplayRemoteAudio::SendAudio(uint32_t sampleRate, RecycleBuffer* buffer) {
  SmartPointer<PrDisplay::AudioOutputStream> stream = GetOutputStream();
  // Subtracting before the cast to signed keeps the count right when the sequence wraps: sent 5
  // and acknowledged 0xFFFFFFFE give 7. At 700 a buffer still goes through, at 701 it is dropped.
  // Buffers waiting on the runner are not counted, because DoSend raises sentSequence.
  const int32_t outstanding = static_cast<int32_t>(stream->sentSequence.load(std::memory_order_acquire) -
                                                   stream->acknowledgedSequence.load(std::memory_order_acquire));
  if (outstanding > PrDisplayRemote::kMaxUnacknowledgedMicPackages) {
    buffer->Recycle();
    return;
  }
  // The time is taken here, at hand-over, so a wait on the runner does not shift the timestamp the
  // host receives.
  PrDisplayRemote::AudioTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this, timestamp = ClockTick(),
                                             stream = std::move(stream), sampleRate, buffer] {
    DoSend(timestamp, stream, sampleRate, buffer);
  });
}

// Encodes the buffer in whole blocks and sends each as a package. Each way out recycles the buffer
// exactly once; a new return must do so too.
void PrDisplayRemoteAudio::DoSend(TickTimestamp timestamp, SmartPointer<PrDisplay::AudioOutputStream> stream,
                                  uint32_t sampleRate, RecycleBuffer* buffer) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  SmartPointer<RepObject> object = m_display.GetRepObject();
  if (sampleRate != stream->rate) {
    if (stream->encoder) opus_encoder_destroy(stream->encoder);
    stream->encoder = nullptr;
    // Stored before the encoder is made, so a failed creation is not repeated for each buffer;
    // until the rate changes, buffers are recycled unencoded.
    stream->rate = sampleRate;
    int error = OPUS_OK;
    stream->encoder = opus_encoder_create(PrDisplay::AudioOutputStream::kSampleRate, PrDisplay::AudioOutputStream::kChannels,
                                          OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) {
      DebugStringPrintf("WARNING! libopus encoder init error: %d", error);
      if (stream->encoder) opus_encoder_destroy(stream->encoder);
      stream->encoder = nullptr;
    }
    if (object) {
      auto* format = new BlockStream;
      *format << static_cast<unsigned char>(PrDisplay::kPackageStreamFormat) << 0u << static_cast<unsigned int>(sampleRate)
              << static_cast<unsigned int>(PrDisplayRemote::kMicBufferBytes);
      object->SendPackage(format, PrDisplayRemote::kMicSendPriority);
    }
    // A new encoder starts with Opus's own defaults; the mark makes the step below give it the
    // settings for the current quality.
    m_display.MarkAudioSettingsDirty();
  }
  if (!stream->encoder) {
    buffer->Recycle();
    return;
  }
  // The mark is cleared before the quality is read, so a change marked after that is picked up
  // with the next buffer.
  if (m_display.TakeAudioSettingsDirty()) {
    const PrDisplayRemote::MicEncoderSettings settings = PrDisplayRemote::MicSettingsForQuality(m_display.GetVideoQuality());
    opus_encoder_ctl(stream->encoder, OPUS_SET_BITRATE(settings.bitrate));
    opus_encoder_ctl(stream->encoder, OPUS_SET_MAX_BANDWIDTH(settings.bandwidth));
  }
  // The size is in bytes and the queue counts 16-bit samples: 3840 bytes are 1920 samples. Samples
  // short of a full block wait in the queue for the next buffer.
  stream->samples.Push(reinterpret_cast<const int16_t*>(buffer->GetData()), buffer->GetSize() / 2);
  while (const int16_t* block = stream->samples.Front()) {
    // Opus counts samples per channel, hence half of the interleaved block.
    const int bytes = opus_encode(stream->encoder, block, PrDisplay::AudioOutputStream::kBlockSamples / 2, stream->output,
                                  static_cast<opus_int32>(sizeof(stream->output)));
    if (bytes < 0) {
      // The block stays queued and is tried again with the next buffer.
      buffer->Recycle();
      return;
    }
    stream->samples.PopBlock();
    if (object) {
      auto* package = new BlockStream;
      *package << static_cast<unsigned char>(PrDisplay::kPackageStreamData) << 0u
               << static_cast<unsigned int>(stream->sentSequence.load(std::memory_order_acquire))
               << static_cast<unsigned int>(timestamp.GetMilliseconds());
      package->PushBack(stream->output, static_cast<uint32_t>(bytes));
      object->SendPackage(package, PrDisplayRemote::kMicSendPriority);
    }
    // Raised after the package took the old value, so the first package carries the starting
    // number. Blocks encoded without a replicated object count as well.
    stream->sentSequence.fetch_add(1, std::memory_order_acq_rel);
  }
  if (object) {
    SmartPointer<RepContext> context(object->GetContext());
    if (context) context->Flush();
  }
  buffer->Recycle();
}

}  // namespace quorvex
