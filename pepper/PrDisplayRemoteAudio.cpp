// The display's audio: the host's Opus streams and the microphone.

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "pepper/PrDisplayCapture.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

TickTimestamp ClockTick() {
  return TickTimestamp(static_cast<uint32_t>(platform::Clock::WallMicros() / 1000));
}

}  // namespace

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

SmartPointer<PrDisplay::AudioInputStream> PrDisplayRemote::GetAudioInputStream(uint32_t streamId) {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  auto found = m_audioStreams.find(streamId);
  if (found != m_audioStreams.end()) return found->second;
  // Each stream keeps an Opus decoder: a host gets a bounded number.
  const uint32_t limit = GetLimits().maxAudioStreamsPerDisplay;
  if (m_audioStreams.size() >= limit) {
    if (!m_audioStreamLimitLogged) {
      m_audioStreamLimitLogged = true;
      DebugStringPrintf("WARNING! PrDisplayRemote: the host opens more than %u audio streams (stream %u); refused.",
                        limit, streamId);
    }
    return nullptr;
  }
  SmartPointer<AudioInputStream> stream(new AudioInputStream());
  m_audioStreams[streamId] = stream;
  return stream;
}

size_t PrDisplayRemote::AudioInputStreamCountForTesting() {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  return m_audioStreams.size();
}

SmartPointer<PrDisplay::AudioOutputStream> PrDisplayRemote::GetAudioOutputStream() {
  ScopeLocker locker(m_lock);
  if (!m_micStream) m_micStream = new AudioOutputStream();
  return m_micStream;
}

bool PrDisplayRemote::AudioBlockSizeAllowed(uint32_t blockSize, uint32_t streamId) {
  const uint32_t limit = GetLimits().maxAudioBlockBytes;
  if (blockSize <= limit) return true;
  DebugStringPrintf("WARNING! PrDisplayRemote: audio stream %u asks for %u-byte blocks (at most %u); refused.",
                    streamId, blockSize, limit);
  return false;
}

void PrDisplayRemote::ReceiveAudioFormat(BlockStream::Iterator& it, bool numbered) {
  uint32_t streamId = 0;
  uint32_t sampleRate = 0;
  uint32_t blockSize = 0;
  if (numbered) it >> streamId;
  it >> sampleRate >> blockSize;
  if (it.HasParseError()) {
    DebugStringPrintf("WARNING! PrDisplayRemote: a cut-short audio format package was dropped.");
    return;
  }
  if (sampleRate != 0 && !AudioBlockSizeAllowed(blockSize, streamId)) return;
  AudioTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(this), streamId, sampleRate,
                                             blockSize] { self->DoSetupAudioFormat(streamId, sampleRate, blockSize); });
}

void PrDisplayRemote::DoSetupAudioFormat(uint32_t streamId, uint32_t sampleRate, uint32_t blockSize) {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  SmartPointer<AudioInputStream> removed;
  if (sampleRate != 0) {
    SmartPointer<AudioInputStream> stream = GetAudioInputStream(streamId);
    if (!stream) return;
    stream->blockSize = blockSize;
  } else if (auto found = m_audioStreams.find(streamId); found != m_audioStreams.end()) {
    removed = std::move(found->second);
    m_audioStreams.erase(found);
  }
  ScopeLocker locker(m_lock);
  if (m_delegate) m_delegate->OnPrDisplaySetAudioFormat(this, streamId, sampleRate, blockSize);
}

void PrDisplayRemote::DoDecodeAudio(std::unique_ptr<BlockStream> package) {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  BlockStream::Iterator it = package->GetIterator();
  unsigned char kind = 0;
  uint32_t streamId = 0;
  uint32_t sequence = 0;
  uint32_t timestamp = 0;
  it >> kind;
  if (kind == kPackageStreamData) {
    it >> streamId >> sequence >> timestamp;
  } else {
    uint32_t blockSize = 0;
    it >> sequence >> timestamp >> blockSize;
    if (it.HasParseError() || !AudioBlockSizeAllowed(blockSize, 0)) return;
    if (SmartPointer<AudioInputStream> first = GetAudioInputStream(0)) first->blockSize = blockSize;
  }
  if (it.HasParseError()) return;
  SmartPointer<AudioInputStream> stream = GetAudioInputStream(streamId);
  if (!stream) return;
  const uint32_t blockSize = stream->blockSize;
  OpusDecoder* decoder = stream->GetDecoder();
  // A stream without a block size (or decoder) decodes nothing and is not
  // acknowledged: the host learns of it by the missing acknowledgement.
  if (blockSize == 0 || !decoder) return;

  const uint32_t packetSize = it.GetRemainSize();
  std::vector<uint8_t> packet(packetSize);
  if (packetSize) it.GetData(packet.data(), packetSize);
  package.reset();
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
    ScopeLocker locker(m_lock);
    if (m_delegate) {
      m_delegate->OnPrDisplayReceiveAudio(this, streamId, timestamp, block);
      block = nullptr;
    }
  }
  delete block;

  SmartPointer<RepObject> object = GetRepObject();
  if (!object) return;
  auto* ack = new BlockStream;
  if (kind == kPackageStreamData) {
    *ack << static_cast<unsigned char>(kPackageStreamAck) << static_cast<unsigned int>(streamId)
         << static_cast<unsigned int>(sequence);
  } else {
    *ack << static_cast<unsigned char>(kPackageAudioAck) << static_cast<unsigned int>(sequence);
  }
  object->SendPackage(ack);
  SmartPointer<RepContext> context(object->GetContext());
  if (context) context->Flush();
}

void PrDisplayRemote::ReceiveMicAck(BlockStream::Iterator& it) {
  uint32_t streamId = 0;
  uint32_t sequence = 0;
  it >> streamId >> sequence;
  if (it.HasParseError()) return;
  GetAudioOutputStream()->acknowledgedSequence.store(sequence, std::memory_order_release);
}

void PrDisplayRemote::SetAudioMicEnabled(bool on) {
  ScopeLocker captureLocker(m_captureLock);
  if (m_captureEnded) return;
  if (on == static_cast<bool>(m_micThread)) return;
  if (on) {
    {
      ScopeLocker locker(m_lock);
      if (m_delegate) m_delegate->OnPrDisplaySetAudioMicEnabled(this, true);
    }
    m_micThread = AudioInputThread::Create(this, AudioConfig::Create());
    AudioTaskRunner()->PostClosure(FROM_HERE, BindSmart(this, &PrDisplayRemote::DoStartAudioInputThread));
    return;
  }
  SmartPointer<AudioInputThread> thread = std::move(m_micThread);
  thread->Stop(true);
  thread = nullptr;
  ScopeLocker locker(m_lock);
  if (m_delegate) m_delegate->OnPrDisplaySetAudioMicEnabled(this, false);
}

void PrDisplayRemote::DoStartAudioInputThread() {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  ScopeLocker captureLocker(m_captureLock);
  if (m_micThread) m_micThread->Start();
}

void PrDisplayRemote::SendAudio(uint32_t sampleRate, RecycleBuffer* buffer) {
  SmartPointer<AudioOutputStream> stream = GetAudioOutputStream();
  const int32_t outstanding = static_cast<int32_t>(stream->sentSequence.load(std::memory_order_acquire) -
                                                   stream->acknowledgedSequence.load(std::memory_order_acquire));
  if (outstanding > kMaxUnacknowledgedMicPackages) {
    buffer->Recycle();
    return;
  }
  AudioTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(this), timestamp = ClockTick(),
                                             stream = std::move(stream), sampleRate, buffer] {
    self->DoSendAudio(timestamp, stream, sampleRate, buffer);
  });
}

void PrDisplayRemote::DoSendAudio(TickTimestamp timestamp, SmartPointer<AudioOutputStream> stream,
                                  uint32_t sampleRate, RecycleBuffer* buffer) {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  SmartPointer<RepObject> object = GetRepObject();
  if (sampleRate != stream->rate) {
    if (stream->encoder) opus_encoder_destroy(stream->encoder);
    stream->encoder = nullptr;
    stream->rate = sampleRate;
    int error = OPUS_OK;
    stream->encoder = opus_encoder_create(AudioOutputStream::kSampleRate, AudioOutputStream::kChannels,
                                          OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) {
      DebugStringPrintf("WARNING! libopus encoder init error: %d", error);
      if (stream->encoder) opus_encoder_destroy(stream->encoder);
      stream->encoder = nullptr;
    }
    if (object) {
      auto* format = new BlockStream;
      *format << static_cast<unsigned char>(kPackageStreamFormat) << 0u << static_cast<unsigned int>(sampleRate)
              << static_cast<unsigned int>(kMicBufferBytes);
      object->SendPackage(format, kMicSendPriority);
    }
    m_audioSettingsDirty.store(true, std::memory_order_release);
  }
  if (!stream->encoder) {
    buffer->Recycle();
    return;
  }
  if (TakeAudioSettingsDirty()) {
    const MicEncoderSettings settings = MicSettingsForQuality(GetVideoQuality());
    opus_encoder_ctl(stream->encoder, OPUS_SET_BITRATE(settings.bitrate));
    opus_encoder_ctl(stream->encoder, OPUS_SET_MAX_BANDWIDTH(settings.bandwidth));
  }
  stream->samples.Push(reinterpret_cast<const int16_t*>(buffer->GetData()), buffer->GetSize() / 2);
  while (const int16_t* block = stream->samples.Front()) {
    const int bytes = opus_encode(stream->encoder, block, AudioOutputStream::kBlockSamples / 2, stream->output,
                                  static_cast<opus_int32>(sizeof(stream->output)));
    if (bytes < 0) {
      // The block stays queued and is tried again with the next buffer.
      buffer->Recycle();
      return;
    }
    stream->samples.PopBlock();
    if (object) {
      auto* package = new BlockStream;
      *package << static_cast<unsigned char>(kPackageStreamData) << 0u
               << static_cast<unsigned int>(stream->sentSequence.load(std::memory_order_acquire))
               << static_cast<unsigned int>(timestamp.GetMilliseconds());
      package->PushBack(stream->output, static_cast<uint32_t>(bytes));
      object->SendPackage(package, kMicSendPriority);
    }
    stream->sentSequence.fetch_add(1, std::memory_order_acq_rel);
  }
  if (object) {
    SmartPointer<RepContext> context(object->GetContext());
    if (context) context->Flush();
  }
  buffer->Recycle();
}

}  // namespace quorvex
