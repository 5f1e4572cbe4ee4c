#pragma once

// Remote elements for tests and demos: the packages a rendering server sends
// them, written byte by byte from the wire form (one kind byte, little-endian
// integers, value types as tagged blobs), and delegates and factories that
// record every call with the thread it came on.
//
// Threads: the builders anywhere; a recording delegate is called on the main
// thread and read from any thread (its log has a lock). Ownership: a factory
// owns the delegates it made; they live as long as it does.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/Thread.h"
#include "remote/elements/RxExternalObject.h"
#include "remote/elements/RxMediaPlayer.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/elements/RxTextControl.h"

namespace testing_support {

namespace element_packages {

using Bytes = std::vector<uint8_t>;

inline void PutU8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A blob of up to 255 bytes: tag 14, one length byte, the bytes.
inline void PutInts(Bytes& out, std::initializer_list<int32_t> values) {
  out.push_back(14);
  out.push_back(static_cast<uint8_t>(values.size() * 4));
  for (int32_t v : values) PutU32(out, static_cast<uint32_t>(v));
}
inline void PutRect(Bytes& out, const quorvex::RxIntRect& r) { PutInts(out, {r.x, r.y, r.width, r.height}); }
inline void PutSize(Bytes& out, const quorvex::RxIntSize& s) { PutInts(out, {s.width, s.height}); }

// Render layer package 0 with all eight values.
inline Bytes Layer(const quorvex::RxRenderLayerValues& v) {
  Bytes out{0};
  PutU32(out, v.parentFrameId);
  PutSize(out, v.size);
  PutRect(out, v.rect);
  PutU8(out, v.fixedPosition ? 1 : 0);
  PutU16(out, static_cast<uint16_t>(v.separationLevel));
  PutU8(out, static_cast<uint8_t>(v.lengthType));
  PutU32(out, static_cast<uint32_t>(v.firstLengthValue));
  PutU32(out, static_cast<uint32_t>(v.secondLengthValue));
  return out;
}

// Scroll node packages: 0 frame rectangle, 1 content size, 2 horizontal and
// 3 vertical scroll bar.
inline Bytes ScrollFrame(const quorvex::RxIntRect& r) {
  Bytes out{0};
  PutRect(out, r);
  return out;
}
inline Bytes ScrollContent(const quorvex::RxIntSize& s) {
  Bytes out{1};
  PutSize(out, s);
  return out;
}
inline Bytes ScrollBar(uint8_t kind, const quorvex::RxIntSize& s, const quorvex::RxIntRect& a,
                       const quorvex::RxIntRect& b) {
  Bytes out{kind};
  PutSize(out, s);
  PutRect(out, a);
  PutRect(out, b);
  return out;
}
// The scroll offset attribute's value: an 8-byte blob.
inline Bytes OffsetBlob(int32_t x, int32_t y) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(x));
  PutU32(out, static_cast<uint32_t>(y));
  return out;
}

// Text control packages.
inline Bytes ParentFrame(uint32_t id) {
  Bytes out{0};
  PutU32(out, id);
  return out;
}
inline Bytes Visible(bool v) { return Bytes{1, static_cast<uint8_t>(v ? 1 : 0)}; }
inline Bytes Text(uint32_t revision, const std::string& text) {
  Bytes out{2};
  PutU32(out, revision);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
inline Bytes Selection(int32_t start, int32_t end) {
  Bytes out{3};
  PutU32(out, static_cast<uint32_t>(start));
  PutU32(out, static_cast<uint32_t>(end));
  return out;
}
inline Bytes Focus(bool focused, bool fromUserGesture) {
  return Bytes{4, static_cast<uint8_t>(focused ? 1 : 0), static_cast<uint8_t>(fromUserGesture ? 1 : 0)};
}
inline Bytes FrameRect(const quorvex::RxIntRect& r) {
  Bytes out{5};
  PutRect(out, r);
  return out;
}

// Media player packages: kinds 0 to 5, 12 and 13 with their fields; strings
// as tagged values in the long form (tag 1, a 32-bit length, the bytes).
inline void PutString(Bytes& out, const std::string& text) {
  out.push_back(1);
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
inline void PutFloat(Bytes& out, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  PutU32(out, bits);
}
inline Bytes MediaSource(const std::string& source, const std::string& headers, const std::string& cookie) {
  Bytes out{1};
  PutString(out, source);
  PutString(out, headers);
  PutString(out, cookie);
  return out;
}
inline Bytes MediaFlag(uint8_t kind, bool value) { return Bytes{kind, static_cast<uint8_t>(value ? 1 : 0)}; }
inline Bytes MediaFloat(uint8_t kind, float value) {
  Bytes out{kind};
  PutFloat(out, value);
  return out;
}

// External object packages: 0 a chunk of the file, 1 its end, 2 its name.
inline Bytes FileChunk(const std::string& data) {
  Bytes out{0};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes FileName(const std::string& name) {
  Bytes out{2};
  PutString(out, name);
  return out;
}

}  // namespace element_packages

// The calls a delegate received, in order.
class DelegateCallLog {
 public:
  struct Call {
    std::string name;
    std::string value;
    bool onMain = false;
  };

  void Add(const std::string& name, const std::string& value = "") {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({name, value, quorvex::WaitableThread::InMainThread()});
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // The names in order, with their values after a colon when they have one.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.value.empty() ? c.name : c.name + ":" + c.value);
    return out;
  }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const Call& c : Calls()) n += c.name == name;
    return n;
  }
  bool AllOnMain() const {
    for (const Call& c : Calls()) {
      if (!c.onMain) return false;
    }
    return true;
  }

  static std::string Rect(const quorvex::RxIntRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
};

class RecordingTextControlDelegate final : public quorvex::RxTextControlRemoteDelegate {
 public:
  using Remote = quorvex::RxTextControlRemote;

  void RxTextControlRemoteDidCreate(Remote*) override { log.Add("create"); }
  void RxTextControlRemoteDidSetParentFrame(Remote*, uint32_t id) override { log.Add("parent", std::to_string(id)); }
  void RxTextControlRemoteDidChangeAttributes(Remote*) override { log.Add("attributes"); }
  void RxTextControlRemoteDidSetVisible(Remote*, bool v) override { log.Add("visible", v ? "1" : "0"); }
  void RxTextControlRemoteDidSetFocus(Remote*, bool focused, bool gesture) override {
    log.Add("focus", std::string(focused ? "1" : "0") + (gesture ? "1" : "0"));
  }
  void RxTextControlRemoteDidSetFrame(Remote*, const quorvex::RxIntRect& r) override {
    log.Add("frame", DelegateCallLog::Rect(r));
  }
  void RxTextControlRemoteDidSetText(Remote*, const std::string& text) override { log.Add("text", text); }
  void RxTextControlRemoteDidSetSelection(Remote*, int32_t start, int32_t end) override {
    log.Add("selection", std::to_string(start) + "," + std::to_string(end));
  }
  void RxTextControlRemoteDidSetClipRect(Remote*, const quorvex::RxFloatRect& r) override {
    char text[64];
    std::snprintf(text, sizeof text, "%g,%g,%g,%g", r.x, r.y, r.width, r.height);
    log.Add("clip", text);
  }
  void RxTextControlRemoteWillDelete(Remote*) override { log.Add("delete"); }

  DelegateCallLog log;
};

class RecordingTextControlFactory final : public quorvex::RxTextControlRemoteDelegateFactory {
 public:
  quorvex::RxTextControlRemoteDelegate* CreateRxTextControlRemoteDelegate() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegates.push_back(std::make_unique<RecordingTextControlDelegate>());
    return m_delegates.back().get();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delegates.size();
  }
  // The index-th delegate made (null when there is none yet).
  RecordingTextControlDelegate* At(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_delegates.size() ? m_delegates[index].get() : nullptr;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<RecordingTextControlDelegate>> m_delegates;
};

// Notes each call with the layer's rectangle, separation level and changed
// flags as the call finds them; resets the flags after a did-change when
// resetOnChange is set.
class RecordingRenderLayerDelegate final : public quorvex::RxRenderLayerRemoteDelegate {
 public:
  using Remote = quorvex::RxRenderLayerRemote;

  void RxRenderLayerRemoteNeedSeparatedView(Remote* layer) override { log.Add("need", State(layer)); }
  void RxRenderLayerRemoteDontNeedSeparatedView(Remote* layer) override { log.Add("dont-need", State(layer)); }
  void RxRenderLayerRemoteDidChangeValues(Remote* layer) override {
    log.Add("change", State(layer));
    if (resetOnChange) layer->ResetChangedFlags();
  }
  void RxRenderLayerRemoteWillDelete(Remote*) override { log.Add("delete"); }

  // "rect level flags": flags as four digits (parent frame, rect, fixed
  // position, separation level).
  static std::string State(const Remote* layer) {
    const quorvex::RxRenderLayerValues v = layer->GetValues();
    const Remote::ChangedFlags f = layer->GetChangedFlags();
    return DelegateCallLog::Rect(v.rect) + " " + std::to_string(v.separationLevel) + " " +
           (f.parentFrame ? "1" : "0") + (f.rect ? "1" : "0") + (f.fixedPosition ? "1" : "0") +
           (f.separationLevel ? "1" : "0");
  }

  DelegateCallLog log;
  bool resetOnChange = false;
};

class RecordingRenderLayerFactory final : public quorvex::RxRenderLayerRemoteDelegateFactory {
 public:
  quorvex::RxRenderLayerRemoteDelegate* CreateRxRenderLayerRemoteDelegate() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegates.push_back(std::make_unique<RecordingRenderLayerDelegate>());
    m_delegates.back()->resetOnChange = resetOnChange;
    return m_delegates.back().get();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delegates.size();
  }
  RecordingRenderLayerDelegate* At(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_delegates.size() ? m_delegates[index].get() : nullptr;
  }

  // Given to each delegate made from now on.
  bool resetOnChange = false;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<RecordingRenderLayerDelegate>> m_delegates;
};

class RecordingMediaPlayerDelegate final : public quorvex::RxMediaPlayerRemoteDelegate {
 public:
  using Element = quorvex::RxMediaPlayer;

  void RxMediaPlayerDidCreate(Element*) override { log.Add("create"); }
  void RxMediaPlayerWillDelete(Element*) override { log.Add("delete"); }
  void RxMediaPlayerDidSetParentFrame(Element*, uint32_t id) override { log.Add("parent", std::to_string(id)); }
  void RxMediaPlayerDidSetFrameRect(Element*, const quorvex::RxIntRect& r) override {
    log.Add("frame", DelegateCallLog::Rect(r));
  }
  void RxMediaPlayerDidSetZIndex(Element*, uint32_t z) override { log.Add("z", std::to_string(z)); }
  void RxMediaPlayerDidSetVisible(Element*, bool v) override { log.Add("visible", v ? "1" : "0"); }
  void RxMediaPlayerDidSetCurrentTime(Element*, float t) override { log.Add("time", Number(t)); }
  void RxMediaPlayerDidSetControls(Element*, bool v) override { log.Add("controls", v ? "1" : "0"); }
  void RxMediaPlayerDidSetMute(Element*, bool v) override { log.Add("mute", v ? "1" : "0"); }
  void RxMediaPlayerDidSetVolume(Element*, float v) override { log.Add("volume", Number(v)); }
  // "source|headers|cookie".
  void RxMediaPlayerDidSetSource(Element*, std::string source, std::string headers, std::string cookie) override {
    log.Add("source", source + "|" + headers + "|" + cookie);
  }
  void RxMediaPlayerDidSetPlayState(Element*, bool v) override { log.Add("play", v ? "1" : "0"); }
  void RxMediaPlayerDidSetRate(Element*, float v) override { log.Add("rate", Number(v)); }
  void RxMediaPlayerDidEnterFullscreen(Element*) override { log.Add("fullscreen"); }
  void RxMediaPlayerDidExitFullscreen(Element*) override { log.Add("windowed"); }

  static std::string Number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
  }

  DelegateCallLog log;
};

// Keeps each chunk's bytes and the file name as it read during the call.
class RecordingExternalObjectDelegate final : public quorvex::RxExternalObjectRemoteDelegate {
 public:
  using Remote = quorvex::RxExternalObjectRemote;

  void RxExternalObjectRemoteDidCreate(Remote*) override { log.Add("create"); }
  void RxExternalObjectRemoteDidReceiveData(Remote* object, quorvex::BlockStream::Iterator data,
                                            uint32_t length) override {
    std::string bytes(length, '\0');
    if (length) data.GetData(bytes.data(), length);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_chunks.push_back(bytes);
    }
    log.Add("data", std::to_string(length) + " " + object->GetFilename());
  }
  void RxExternalObjectRemoteDidCompleteData(Remote*) override { log.Add("complete"); }
  void RxExternalObjectRemoteDidSetParentFrame(Remote*, uint32_t id) override { log.Add("parent", std::to_string(id)); }
  void RxExternalObjectRemoteDidSetFrameRect(Remote*, quorvex::RxIntRect r) override {
    log.Add("frame", DelegateCallLog::Rect(r));
  }
  void RxExternalObjectRemoteDidSetFocused(Remote*, bool v) override { log.Add("focused", v ? "1" : "0"); }
  void RxExternalObjectRemoteDidSetVisible(Remote*, bool v) override { log.Add("visible", v ? "1" : "0"); }
  void RxExternalObjectRemoteWillDelete(Remote*) override { log.Add("delete"); }

  std::vector<std::string> Chunks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chunks;
  }

  DelegateCallLog log;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_chunks;
};

// Factories that own the recording delegates they made, in order.
template <class Delegate>
class RecordingDelegates {
 public:
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delegates.size();
  }
  // The index-th delegate made (null when there is none yet).
  Delegate* At(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_delegates.size() ? m_delegates[index].get() : nullptr;
  }

 protected:
  Delegate* Make() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegates.push_back(std::make_unique<Delegate>());
    return m_delegates.back().get();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Delegate>> m_delegates;
};

class RecordingMediaPlayerFactory final : public quorvex::RxMediaPlayerRemoteDelegateFactory,
                                          public RecordingDelegates<RecordingMediaPlayerDelegate> {
 public:
  quorvex::RxMediaPlayerRemoteDelegate* CreateRxMediaPlayerRemoteDelegate() override { return Make(); }
};

class RecordingExternalObjectFactory final : public quorvex::RxExternalObjectRemoteDelegateFactory,
                                             public RecordingDelegates<RecordingExternalObjectDelegate> {
 public:
  quorvex::RxExternalObjectRemoteDelegate* CreateRxExternalObjectRemoteDelegate() override { return Make(); }
};

}  // namespace testing_support
