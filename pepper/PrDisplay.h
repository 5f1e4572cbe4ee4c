#pragma once

#include <atomic>
#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "pepper/BlockQueue.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

struct OpusDecoder;
struct OpusEncoder;

namespace quorvex {

// The replicated half of a plug-in display: creates or binds the
// "PrDisplay" object on the plug-in session's context, owns its attributes
// and hands the host's packages and the object's deletion to a subclass.
//
// Threads: the getters and setters from any thread (RepObject guards its
// attributes); the package and delete handlers are called on the thread that
// delivers them (the plug-in session's socket thread). Ownership: reference
// counted; the last release (DeleteThis) deletes the replicated object and
// then the display. Handlers still running on the socket thread hold a
// reference of their own; none is called once the last release has begun.
class PrDisplay : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "PrDisplay";
  static constexpr int kSendPriority = 16;

  // Attribute keys of the replicated object.
  enum AttributeKey : int32_t {
    kAttributeInstanceId = 0,
    kAttributeVisible = 1,
    kAttributeActive = 2,
    kAttributeZoomScale = 3,
    kAttributeHostValue4 = 4,
    kAttributeVideoQuality = 5,
    kAttributeHostValue7 = 7,
  };

  // Package kinds; the same number means the same content in both
  // directions.
  enum PackageKind : uint8_t {
    kPackageContentFormat = 0,
    kPackageVideoFrame = 1,
    kPackageAudioFormat = 2,
    kPackageAudioData = 3,
    kPackageVideoAck = 4,
    kPackageAudioAck = 5,
    kPackageInputEvent = 6,
    kPackageFileChooser = 7,
    kPackageFileChooserResult = 8,
    kPackageLeaveFullscreen = 10,
    kPackageStreamFormat = 11,
    kPackageStreamData = 12,
    kPackageStreamAck = 13,
    kPackageCameraEnable = 14,
    kPackageMicEnable = 15,
  };

  // 1 (lowest) to 5; any other value selects the encoders' defaults.
  using VideoQuality = int;
  static constexpr VideoQuality kInitialDefaultQuality = 4;

  // One audio stream the host sends: its Opus decoder (48000 Hz, stereo) and
  // the PCM bytes one packet decodes to. Threads: the audio runner only.
  class AudioInputStream : public SmartObjectBase {
   public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

    AudioInputStream();
    // Absent when it could not be made (logged).
    OpusDecoder* GetDecoder() const { return m_decoder; }
    uint32_t blockSize = 0;

   protected:
    ~AudioInputStream() override;

   private:
    OpusDecoder* m_decoder = nullptr;
  };

  // The display's one microphone stream. Threads: the audio runner, except
  // the two sequence counters, which the socket thread reads and writes.
  class AudioOutputStream : public SmartObjectBase {
   public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    // 960 stereo frames: 20 ms at 48 kHz.
    static constexpr size_t kBlockSamples = 1920;
    static constexpr size_t kOutputBytes = 3840;

    AudioOutputStream() = default;

    // The rate the encoder was made for; 0 while there is none.
    uint32_t rate = 0;
    OpusEncoder* encoder = nullptr;
    BlockQueue<int16_t, kBlockSamples> samples;
    uint8_t output[kOutputBytes] = {};
    std::atomic<uint32_t> sentSequence{0};
    std::atomic<uint32_t> acknowledgedSequence{0};

   protected:
    ~AudioOutputStream() override;
  };

  // Makes a suspended object on the context, writes the creation attributes
  // and resumes it, so that they leave in one creation message.
  virtual void InitFromLocal(RepContext* context, int instanceId);
  virtual void InitFromRemote(SmartPointer<RepObject> object);
  // Deletes the replicated object, when one is held.
  virtual void Delete();

  bool IsVisible() const;
  bool IsActive() const;
  double GetZoomScale() const;
  VideoQuality GetVideoQuality() const;
  void SetVisible(bool visible);
  void SetActive(bool active);
  void SetZoomScale(double scale);
  void SetVideoQuality(VideoQuality quality);

  // Null before InitFromLocal or InitFromRemote.
  SmartPointer<RepObject> GetRepObject() const;

 protected:
  PrDisplay();
  ~PrDisplay() override;
  void DeleteThis() const override;

  // The package belongs to the callee.
  virtual void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package) = 0;
  virtual void OnObjectDeleted(SmartPointer<RepObject> object) = 0;
  // Changes of a watched attribute, on the thread that delivers them.
  virtual void OnAttributeChanged(SmartPointer<RepObject> /*object*/, int32_t /*key*/, const PackValue& /*value*/) {}
  // Reports every change of the attribute (and its value at once, when it
  // has one) to OnAttributeChanged, while the display is alive.
  void WatchAttribute(int32_t key);

 private:
  // What the replicated object's callbacks reach the display through: a
  // strong reference while the display is alive, nothing once its last
  // release has begun.
  class Link : public SmartObjectBase {
   public:
    explicit Link(PrDisplay* display) : m_display(display) {}
    SmartPointer<PrDisplay> Take() const;
    void Clear();

   private:
    mutable Lock m_lock;
    PrDisplay* m_display GUARDED_BY(m_lock);
  };

  void Bind(SmartPointer<RepObject> object);
  PackValue GetAttribute(int32_t key) const;
  void SetAttribute(int32_t key, const PackValue& value);

  const SmartPointer<Link> m_link;
  mutable Lock m_objectLock;
  SmartPointer<RepObject> m_object GUARDED_BY(m_objectLock);
};

}  // namespace quorvex
