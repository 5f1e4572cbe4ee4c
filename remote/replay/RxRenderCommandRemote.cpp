#include "remote/replay/RxRenderCommandRemote.h"

#include <bit>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/text/RxFont.h"
#include "remote/replay/RxGradient.h"
#include "remote/context/RxGeometry.h"
#include "remote/replay/RxGraphicsContext.h"
#include "remote/images/RxImage.h"
#include "remote/replay/RxPath.h"
#include "remote/replay/RxPattern.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderTrace.h"

namespace quorvex {

namespace {

using W = RxRenderContextWrapper;

// One shared command per field-less type; only the "RxContext" runner
// touches it. Released at process exit.
constexpr uint32_t kPoolSize = 80;
SmartPointer<RxRenderCommandRemote> s_commandPool[kPoolSize];

// Bodies that straddle blocks are copied here to be read in one piece.
constexpr size_t kScratchKeep = 64 * 1024;

// The body length; false for a zero length or a stream that ends inside the
// length field.
bool ReadFrameLength(BlockStream::Iterator& it, uint32_t& length) {
  if (it.HasParseError()) return false;
  uint8_t shortLength = 0;
  it >> shortLength;
  if (it.HasParseError()) return false;
  length = shortLength;
  if (shortLength == 255) {
    uint16_t mediumLength = 0;
    it >> mediumLength;
    length = mediumLength;
    if (!it.HasParseError() && mediumLength == 65535) {
      uint32_t longLength = 0;
      it >> longLength;
      length = longLength;
    }
  }
  return !it.HasParseError() && length != 0;
}

// The objects named while one trace or patch is read, found and missed
// alike: each id is asked of the object table (a lock and several atomic
// counts) once per parse. A parse reads one moment of the server's state, so
// an object that appears in the middle of it is first drawn by the next
// trace. Lives on the stack of ReadCommands; its thread's lookups use it.
class ObjectLookups {
 public:
  ObjectLookups() : m_outer(t_current) { t_current = this; }
  ~ObjectLookups() { t_current = m_outer; }
  ObjectLookups(const ObjectLookups&) = delete;
  ObjectLookups& operator=(const ObjectLookups&) = delete;

  static SmartPointer<RxObject> Find(uint32_t id) {
    ObjectLookups* lookups = t_current;
    if (!lookups) return RxContext::Instance()->GetObject<RxObject>(id);
    Entry& entry = lookups->m_entries[id % kEntries];
    if (!entry.used || entry.id != id) {
      entry.object = RxContext::Instance()->GetObject<RxObject>(id);
      entry.id = id;
      entry.used = true;
    }
    return entry.object;
  }

 private:
  static constexpr uint32_t kEntries = 64;
  struct Entry {
    SmartPointer<RxObject> object;
    uint32_t id = 0;
    bool used = false;
  };

  static inline thread_local ObjectLookups* t_current = nullptr;
  ObjectLookups* m_outer;
  Entry m_entries[kEntries];
};

template <class T>
SmartPointer<T> ReadObjectReference(RxRenderCommandReader& body) {
  uint32_t id = 0;
  if (!body.ReadScalar(id)) return nullptr;
  SmartPointer<RxObject> object = ObjectLookups::Find(id);
  if constexpr (!std::is_same_v<T, RxObject>) {
    if (!object || !object->template IsBaseOf<T>()) return nullptr;
  }
  return SmartPointer<T>(static_cast<T*>(object.get()));
}

template <class T>
RxVersionPointerT<T> ReadVersionReference(RxRenderCommandReader& body) {
  return RxVersionPointerT<T>(ReadObjectReference<T>(body).get());
}

// count little-endian 16- or 32-bit values into out; left as they were
// (and the error set) when their bytes are not all in the body.
template <class T>
void ReadRawArray(RxRenderCommandReader& body, T* out, uint32_t count) {
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
  if (bytes > body.Remaining()) {
    body.SetParseError(true);
    return;
  }
  body.ReadBytes(out, static_cast<uint32_t>(bytes));
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t i = 0; i < count; ++i) out[i] = wire::LoadLE<T>(reinterpret_cast<const uint8_t*>(out + i));
  }
}

// Each field in the wire form of the type the call keeps it as.
template <class T>
void ReadField(RxRenderCommandReader& body, T& value) {
  body >> value;
}
// A tagged string.
void ReadField(RxRenderCommandReader& body, std::string& text) { body.ReadText(text); }
// A counted list; numbers travel bare, other elements in their stream form
// (at least one byte each).
template <class T>
void ReadField(RxRenderCommandReader& body, std::vector<T>& list) {
  body.ReadList(list, std::is_arithmetic_v<T> ? static_cast<uint32_t>(sizeof(T)) : 1);
}
// One tagged array of filter values.
void ReadField(RxRenderCommandReader& body, std::vector<RxFilterEffect>& effects) {
  PackValue filters;
  body.ReadPackValue(filters);
  effects = filters.AsVector<RxFilterEffect>();
}
// Objects by id.
template <class T>
void ReadField(RxRenderCommandReader& body, SmartPointer<T>& object) {
  object = ReadObjectReference<T>(body);
}
template <class T>
void ReadField(RxRenderCommandReader& body, RxVersionPointerT<T>& object) {
  object = ReadVersionReference<T>(body);
}

template <class T>
constexpr bool kIsObjectField = false;
template <class T>
constexpr bool kIsObjectField<SmartPointer<T>> = true;
template <class T>
constexpr bool kIsObjectField<RxVersionPointerT<T>> = true;

template <class T>
RxObject* ObjectOf(const SmartPointer<T>& object) {
  return object.get();
}
template <class T>
RxObject* ObjectOf(const RxVersionPointerT<T>& object) {
  return object.Get();
}

uint8_t ReadTypeByte(RxRenderCommandReader& body) {
  uint8_t type = 0;
  body >> type;
  return type;
}

}  // namespace

const std::string& RxRenderCommand::GetDebugInfo() const {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

RxRenderCommandRemote::~RxRenderCommandRemote() {
  m_object = nullptr;
  m_call = CallableMethod<RxRenderContextWrapper>();
}

bool RxRenderCommandRemote::IsFieldless(uint32_t type) { return RxRenderOperationIsFieldless(type); }

SmartPointer<RxRenderCommandRemote> RxRenderCommandRemote::Create(uint32_t type) {
  switch (type) {
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) QV_RENDER_CREATE_##Reader(Name)
#define QV_RENDER_CREATE_Class(Name) \
  case kGC##Name:                    \
    return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemote##Name);
#define QV_RENDER_CREATE_Fields(Name)
#define QV_RENDER_CREATE_Read(Name)
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_CREATE_Class
#undef QV_RENDER_CREATE_Fields
#undef QV_RENDER_CREATE_Read
    default:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemote);
  }
}

namespace {

// The framed command whose length field and body lie whole in the bytes
// at data: the length field's size and the body's length. False when they
// do not, or when the length is 0 in any of its forms (the end marker, which
// has no type byte): the general path reads it then.
bool FrameInBlock(const uint8_t* data, uint32_t size, uint32_t& header, uint32_t& length) {
  if (size == 0) return false;
  if (data[0] != 255) {
    header = 1;
    length = data[0];
  } else if (size >= 3 && wire::LoadLE<uint16_t>(data + 1) != 65535) {
    header = 3;
    length = wire::LoadLE<uint16_t>(data + 1);
  } else if (size >= 7) {
    header = 7;
    length = wire::LoadLE<uint32_t>(data + 3);
  } else {
    return false;
  }
  return length != 0 && length <= size - header;
}

}  // namespace

SmartPointer<RxRenderCommandRemote> RxRenderCommandRemote::CreateFromStream(BlockStream::Iterator& it) {
  const uint8_t* data = nullptr;
  uint32_t contiguous = 0;
  uint32_t header = 0;
  uint32_t length = 0;
  if (!it.HasParseError() && it.GetCurrentBlock(&data, &contiguous) &&
      FrameInBlock(data, contiguous, header, length)) {
    // The usual case: the whole command sits in the current block.
    const uint8_t* body = data + header;
    SmartPointer<RxRenderCommandRemote> command =
        CreateParsed(body[0], [&](RxRenderCommandRemote& parsed) { parsed.ParseCommand(body, length); });
    it.Move(static_cast<int32_t>(header + length));
    return command;
  }
  if (!ReadFrameLength(it, length)) return nullptr;
  uint8_t type = 0;
  if (!it.PeekData(&type, 1)) {
    // Not even the type byte is there.
    it.SetParseError(true);
    return nullptr;
  }
  BlockStream::Iterator body = it;
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) || !it.Move(static_cast<int32_t>(length))) {
    // The body runs past the end: nothing after it can be framed.
    it.Move(static_cast<int32_t>(it.GetRemainSize()));
    it.SetParseError(true);
  }
  return CreateParsed(type, [&](RxRenderCommandRemote& command) { command.ParseCommand(body, length); });
}

void RxRenderCommandRemote::ReadCommands(BlockStream::Iterator& it, RxRenderCommandList& commands,
                                         RxRenderTrace* trace) {
  // Moves are batched below this, so that a step always fits Move.
  constexpr uint32_t kMaxStep = 1u << 30;
  ObjectLookups lookups;
  for (;;) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!it.HasParseError() && it.GetCurrentBlock(&data, &size)) {
      // The commands that lie whole in the current block are framed from its
      // bytes directly; the stream moves once for all of them.
      uint32_t at = 0;
      uint32_t header = 0;
      uint32_t length = 0;
      while (FrameInBlock(data + at, size - at, header, length)) {
        const uint8_t* body = data + at + header;
        SmartPointer<RxRenderCommandRemote> command =
            CreateParsed(body[0], [&](RxRenderCommandRemote& parsed) { parsed.ParseCommand(body, length); });
        commands.emplace_back(std::move(command));
        if (trace) trace->CommandRead(std::prev(commands.end()));
        at += header + length;
        if (at >= kMaxStep) {
          it.Move(static_cast<int32_t>(at));
          data += at;
          size -= at;
          at = 0;
        }
      }
      if (at) it.Move(static_cast<int32_t>(at));
    }
    // A command across blocks, the end marker, or the end of the data.
    SmartPointer<RxRenderCommandRemote> command = CreateFromStream(it);
    if (!command) return;
    commands.emplace_back(std::move(command));
    if (trace) trace->CommandRead(std::prev(commands.end()));
  }
}

template <class Parse>
SmartPointer<RxRenderCommandRemote> RxRenderCommandRemote::CreateParsed(uint8_t type, const Parse& parse) {
  if (IsFieldless(type)) {
    SmartPointer<RxRenderCommandRemote>& cached = s_commandPool[type];
    if (!cached) {
      // Kept for the life of the process: not in the memory of this trace.
      RxRenderCommandArena::Pause heap;
      cached = Create(type);
      cached->m_type = static_cast<RxRenderCommandType>(type);
      parse(*cached);
    }
    return cached;
  }
  SmartPointer<RxRenderCommandRemote> command = Create(type);
  command->m_type = static_cast<RxRenderCommandType>(type);
  parse(*command);
  return command;
}

bool RxRenderCommandRemote::ParseCommand(BlockStream::Iterator& body, unsigned long length) {
  body.SetParseError(false);
  const uint8_t* data = nullptr;
  uint32_t contiguous = 0;
  if (!body.GetCurrentBlock(&data, &contiguous)) return ParseCommand(nullptr, 0);
  uint32_t size = length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                 : static_cast<uint32_t>(length);
  if (contiguous >= size) return ParseCommand(data, size);
  // The body straddles blocks (or runs past the end): read what is there
  // from one copy.
  thread_local std::vector<uint8_t> scratch;
  if (!body.HasAtLeast(size)) size = body.GetRemainSize();
  scratch.resize(size);
  uint32_t copied = 0;
  body.PeekData(scratch.data(), size, &copied);
  const bool parsed = ParseCommand(scratch.data(), copied);
  if (scratch.capacity() > kScratchKeep) std::vector<uint8_t>().swap(scratch);
  return parsed;
}

bool RxRenderCommandRemote::ParseCommand(const uint8_t* body, uint32_t length) {
  RxRenderCommandReader reader(body, length);
  const bool known = ParseBody(reader);
  return known && !reader.HasParseError();
}

void RxRenderCommandRemote::Execute(RxRenderContext* context) const {
  if (!m_call || !context) return;
  RxRenderContextWrapper wrapper(context);
  m_call.Call(&wrapper);
}

template <class... S>
void RxRenderCommandRemote::ReadFields(RxRenderCommandReader& body, void (*target)(W*, const S&...)) {
  std::tuple<S...> fields;
  std::apply([&](S&... field) { (ReadField(body, field), ...); }, fields);
  std::apply(
      [&](S&... field) {
        [[maybe_unused]] const auto keep = [&](auto& f) {
          if constexpr (kIsObjectField<std::remove_cvref_t<decltype(f)>>) {
            if (!m_object) m_object = ObjectOf(f);
          }
        };
        (keep(field), ...);
        Bind(target, std::move(field)...);
      },
      fields);
}

template <class... S>
void RxRenderCommandRemote::ReadFields(RxRenderCommandReader& body, void (W::*target)(const S&...)) {
  std::tuple<S...> fields;
  std::apply([&](S&... field) { (ReadField(body, field), ...); }, fields);
  std::apply([&](S&... field) { Bind(target, std::move(field)...); }, fields);
}

bool RxRenderCommandRemote::ParseBody(RxRenderCommandReader& body) {
  m_type = static_cast<RxRenderCommandType>(ReadTypeByte(body));
  switch (m_type) {
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) QV_RENDER_PARSE_##Reader(Name, Forward)
#define QV_RENDER_PARSE_Fields(Name, Forward)             \
  case kGC##Name:                                         \
    ReadFields(body, QV_RENDER_FIELDS_TARGET_##Forward(Name)); \
    return true;
#define QV_RENDER_PARSE_Read(Name, Forward) \
  case kGC##Name:                           \
    Read##Name(body);                       \
    return true;
// Parsed by their own classes.
#define QV_RENDER_PARSE_Class(Name, Forward)
#define QV_RENDER_FIELDS_TARGET_Call(Name) &RxRenderCall<kGC##Name>::Run
#define QV_RENDER_FIELDS_TARGET_Wrap(Name) &W::GC##Name
#define QV_RENDER_FIELDS_TARGET_Log(Name) &W::GC##Name
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_PARSE_Fields
#undef QV_RENDER_PARSE_Read
#undef QV_RENDER_PARSE_Class
#undef QV_RENDER_FIELDS_TARGET_Call
#undef QV_RENDER_FIELDS_TARGET_Wrap
#undef QV_RENDER_FIELDS_TARGET_Log
    default:
      // Unassigned types, and the types their own classes parse.
      return false;
  }
}

void RxRenderCommandRemote::ReadDrawTextGlyphs(RxRenderCommandReader& body) { ReadGlyphRun(body, false); }

void RxRenderCommandRemote::ReadDrawTextGlyphsFallback(RxRenderCommandReader& body) { ReadGlyphRun(body, true); }

void RxRenderCommandRemote::ReadGlyphRun(RxRenderCommandReader& body, bool fallback) {
  SmartPointer<RxFont> font = ReadObjectReference<RxFont>(body);
  RxFloatPoint origin;
  int32_t count = 0;
  std::string text;
  body >> origin >> count;
  if (fallback) body.ReadText(text);
  // Glyph ids (2 bytes each, not in fallback text) and advances (4).
  const uint32_t bytesPerGlyph = fallback ? 4 : 6;
  uint32_t n = count > 0 && !body.HasParseError() ? static_cast<uint32_t>(count) : 0;
  const bool cut = n > body.Remaining() / bytesPerGlyph;
  if (cut) n = body.Remaining() / bytesPerGlyph;
  // Offsets follow exactly when the body has bytes left for them.
  const bool hasOffsets = !cut && !body.HasParseError() && body.Remaining() > n * bytesPerGlyph;
  RxGlyphRun run(n, !fallback, hasOffsets);
  if (!fallback) ReadRawArray(body, run.MutableGlyphs(), n);
  ReadRawArray(body, run.MutableAdvances(), n);
  if (cut) body.SetParseError(true);
  if (hasOffsets) {
    // Zero offsets (and the error) when they are not all there.
    ReadRawArray(body, reinterpret_cast<float*>(run.MutableOffsets()), n * 2);
  }
  if (fallback) {
    Bind(&W::GCDrawTextGlyphRunFallback, font, origin, std::move(text), std::move(run));
  } else {
    Bind(&W::GCDrawTextGlyphRun, font, origin, std::move(run));
  }
  m_object = font.get();
}

// The rectangle travels in whole units.
void RxRenderCommandRemote::ReadDrawEmbeddedObject(RxRenderCommandReader& body) {
  SmartPointer<RxEmbeddedObject> object = ReadObjectReference<RxEmbeddedObject>(body);
  RxIntRect rect;
  body >> rect;
  Bind(&RxRenderCall<kGCDrawEmbeddedObject>::Run, object, ToRxFloatRect(rect));
  m_object = object.get();
}

void RxRenderCommandRemote::ReadDrawPepperObject(RxRenderCommandReader& body) {
  SmartPointer<RxPepperObject> object = ReadObjectReference<RxPepperObject>(body);
  RxIntRect rect;
  body >> rect;
  Bind(&RxRenderCall<kGCDrawPepperObject>::Run, object, ToRxFloatRect(rect));
  m_object = object.get();
}

bool RxRenderCommandRemoteEnterRenderNode::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterRenderNode) return false;
  RxIntRect bounds;
  bool listensForTouch = false;
  body >> bounds >> listensForTouch;
  m_node = RxRenderNode::CreateRemote(bounds, listensForTouch);
  Bind(&RxRenderCall<kGCEnterRenderNode>::Run, m_node);
  return true;
}

bool RxRenderCommandRemoteEnterScrollNode::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterScrollNode) return false;
  m_scrollNode = ReadVersionReference<RxScrollNode>(body);
  body >> m_scrollOffset;
  Bind(&W::GCEnterScrollNode, m_scrollNode, m_scrollOffset);
  return true;
}

bool RxRenderCommandRemoteEnterScrollPart::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterScrollPart) return false;
  body >> m_part;
  Bind(&RxRenderCall<kGCEnterScrollPart>::Run, m_part);
  return true;
}

bool RxRenderCommandRemoteClearObjectBackground::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCClearObjectBackground) return false;
  const bool haveId = body.ReadScalar(m_objectId);
  body >> m_rect >> m_position >> m_hasPosition;
  Bind(&RxRenderCall<kGCClearObjectBackground>::Run, m_objectId, m_rect, m_position, m_hasPosition);
  // Any type: the object is only kept alive, not drawn.
  if (haveId) m_object = ObjectLookups::Find(m_objectId);
  return true;
}

bool RxRenderCommandRemoteEnterRenderLayerNode::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterRenderLayerNode) return false;
  m_layer = ReadVersionReference<RxRenderLayer>(body);
  body >> m_rect >> m_position;
  Bind(&RxRenderCall<kGCEnterRenderLayerNode>::Run, m_layer);
  return true;
}

}  // namespace quorvex
