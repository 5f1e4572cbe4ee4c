/*
 * Turns a byte stream of drawing commands into command objects and replays them on a render
 * context. ReadCommands loops over a whole trace or patch: it frames commands by their length
 * prefix, CreateParsed makes or reuses the object, and ParseBody decodes the fields and binds them
 * to a wrapper method that Execute calls later. Object ids are resolved while parsing, through a
 * cache that lasts for one ReadCommands call. Field-less commands come from a process-wide pool
 * without a lock, so parsing must stay on one runner, while Execute leaves commands unchanged.
 */
#include "remote/RxRenderCommandRemote.h"

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "remote/RxContext.h"
#include "remote/RxEmbeddedObject.h"
#include "remote/RxFont.h"
#include "remote/RxGradient.h"
#include "remote/RxGraphicsContext.h"
#include "remote/RxImage.h"
#include "remote/RxPath.h"
#include "remote/RxPattern.h"
#include "remote/RxPepperObject.h"
#include "remote/RxRenderContext.h"
#include "remote/RxRenderTrace.h"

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
  // 255 announces a 16-bit length, and 65535 in that field a 32-bit one. The byte 28 (hex) means
  // 40, FF 2C 01 means 300, and FF FF FF 70 11 01 00 means 70000. Only the length field is
  // consumed, so the iterator ends on the type byte.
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
  // Makes this cache the thread's current one; the destructor puts the outer one back, so a nested
  // parse uses its own. Instances must therefore die in reverse order of creation, which objects
  // on the stack do.
  ObjectLookups() : m_outer(t_current) { t_current = this; }
  ~ObjectLookups() { t_current = m_outer; }
  ObjectLookups(const ObjectLookups&) = delete;
  ObjectLookups& operator=(const ObjectLookups&) = delete;

  static SmartPointer<RxObject> Find(uint32_t id) {
    ObjectLookups* lookups = t_current;
    // With no cache on this thread, as when CreateFromStream is called outside ReadCommands, the
    // object table is asked every time.
    if (!lookups) return RxContext::Instance()->GetObject<RxObject>(id);
    // The id modulo 64 picks the slot, so ids 5 and 69 share slot 5 and the later one evicts the
    // earlier. The full id is compared below: a clash costs another lookup but can't return the
    // wrong object.
    Entry& entry = lookups->m_entries[id % kEntries];
    // The used flag tells an empty slot from a cached id 0. A used slot with a null object is a
    // remembered miss.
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
    // A counted reference: an object found once stays alive until its slot is reused or the parse
    // ends.
    SmartPointer<RxObject> object;
    uint32_t id = 0;
    bool used = false;
  };

  static inline thread_local ObjectLookups* t_current = nullptr;
  ObjectLookups* m_outer;
  Entry m_entries[kEntries];
};

// Reads an id and returns its object when it exists and is a T, otherwise null. A missing object
// or one of another type is not a parse error: the remaining fields are still read and the command
// is bound with a null pointer. The type check is what makes the static_cast valid; for RxObject
// itself none is needed.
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

// The temporary SmartPointer keeps the object alive until the version pointer has been built from
// the raw pointer.
template <class T>
RxVersionPointerT<T> ReadVersionReference(RxRenderCommandReader& body) {
  return RxVersionPointerT<T>(ReadObjectReference<T>(body).get());
}

// count little-endian 16- or 32-bit values into out; left as they were
// (and the error set) when their bytes are not all in the body.
template <class T>
void ReadRawArray(RxRenderCommandReader& body, T* out, uint32_t count) {
  // Multiplied in 64 bits: 0x40000000 floats take 4 GiB, which would wrap to 0 in 32 bits and pass
  // the test below.
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
  if (bytes > body.Remaining()) {
    body.SetParseError(true);
    return;
  }
  body.ReadBytes(out, static_cast<uint32_t>(bytes));
  if constexpr (std::endian::native != std::endian::little) {
    // Converts in place; each value is loaded from its own bytes before they are overwritten.
    for (uint32_t i = 0; i < count; ++i) out[i] = wire::LoadLE<T>(reinterpret_cast<const uint8_t*>(out + i));
  }
}

// A float holds integers exactly only up to 16777216; 16777217 comes out as 16777216.
RxFloatRect ToFloatRect(const RxIntRect& rect) {
  return RxFloatRect(static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.width),
                     static_cast<float>(rect.height));
}

// Adaptors for the calls whose arguments are finished at execution time.
void DrawEmbeddedObject(W* wrapper, const SmartPointer<RxEmbeddedObject>& object, const RxIntRect& rect) {
  wrapper->GCDrawEmbeddedObject(object, ToFloatRect(rect));
}

void DrawPepperObject(W* wrapper, const SmartPointer<RxPepperObject>& object, const RxIntRect& rect) {
  wrapper->GCDrawPepperObject(object, ToFloatRect(rect));
}

void EnterRenderLayerNode(W* wrapper, const RxVersionPointerT<RxRenderLayer>& layer) {
  wrapper->GCEnterRenderLayerNode(layer.Get());
}

// Starts from 0, an unassigned type, so that an empty body is rejected by every ParseBody.
uint8_t ReadTypeByte(RxRenderCommandReader& body) {
  uint8_t type = 0;
  body >> type;
  return type;
}

}  // namespace

const std::string& RxRenderCommand::GetDebugInfo() const {
  // Allocated once and never deleted, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

RxRenderCommandRemote::~RxRenderCommandRemote() {
  m_object = nullptr;
  m_call = CallableMethod<RxRenderContextWrapper>();
}

// The types whose body is the type byte alone. A type that carries fields must not be added:
// CreateParsed would share its first instance, and every later command would replay that one's
// values. Types listed here also index the pool, so they must stay below kPoolSize.
bool RxRenderCommandRemote::IsFieldless(uint32_t type) {
  switch (type) {
    case kGCLeaveRenderNode:
    case kGCSave:
    case kGCRestore:
    case kGCEndTransparencyLayer:
    case kGCClearShadow:
    case kGCLeaveScrollNode:
    case kGCLeaveScrollPart:
    case kGCLeaveRenderLayerNode:
    case kGCEndFilterEffect:
      return true;
    default:
      return false;
  }
}

// Only types that keep fields of their own have a class; the rest share the general one. An
// unassigned type also gets an object, so the result is never null, and its Execute does nothing.
SmartPointer<RxRenderCommandRemote> RxRenderCommandRemote::Create(uint32_t type) {
  switch (type) {
    case kGCEnterRenderNode:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemoteEnterRenderNode);
    case kGCEnterScrollNode:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemoteEnterScrollNode);
    case kGCEnterScrollPart:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemoteEnterScrollPart);
    case kGCClearObjectBackground:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemoteClearObjectBackground);
    case kGCEnterRenderLayerNode:
      return SmartPointer<RxRenderCommandRemote>(new RxRenderCommandRemoteEnterRenderLayerNode);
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
  // Must accept the same three forms as ReadFrameLength. Each branch makes sure that its header is
  // within size before reading it: FF with fewer than three bytes, or FF FF FF with fewer than
  // seven, gives false and is left to the stream.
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
  // The header is no longer than size here, so the subtraction can't wrap. Adding instead could: a
  // claimed length of 0xFFFFFFFF plus a header of 7 would give 6 and pass.
  return length != 0 && length <= size - header;
}

}  // namespace

// Reads one command and leaves the iterator behind it. Null means there is nothing more to read:
// after a zero length the iterator stands past the marker without an error, while a cut-off length
// or a missing type byte leaves the error set. The caller tells a proper end from a truncated
// stream by that flag.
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
    // Moves only after parsing, since body points into the iterator's current block. The distance
    // comes from the length field and not from what ParseBody consumed, so unknown types and extra
    // trailing bytes are stepped over.
    it.Move(static_cast<int32_t>(header + length));
    return command;
  }
  if (!ReadFrameLength(it, length)) return nullptr;
  uint8_t type = 0;
  // Only peeked: the type byte belongs to the body, and ParseBody reads it again as the first
  // field.
  if (!it.PeekData(&type, 1)) {
    // Not even the type byte is there.
    it.SetParseError(true);
    return nullptr;
  }
  // A copy that stays at the start of the body while the main iterator moves on. Errors within
  // this body don't reach the main iterator, so the commands after it can still be read.
  BlockStream::Iterator body = it;
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) || !it.Move(static_cast<int32_t>(length))) {
    // The body runs past the end: nothing after it can be framed.
    it.Move(static_cast<int32_t>(it.GetRemainSize()));
    it.SetParseError(true);
  }
  // A truncated command is still built from the bytes that are there and returned; the error set
  // above makes the next call return null.
  return CreateParsed(type, [&](RxRenderCommandRemote& command) { command.ParseCommand(body, length); });
}

void RxRenderCommandRemote::ReadCommands(BlockStream::Iterator& it, RxRenderCommandList& commands,
                                         RxRenderTrace* trace) {
  // Moves are batched below this, so that a step always fits Move.
  constexpr uint32_t kMaxStep = 1u << 30;
  // Must outlive the loop, because ReadObjectReference finds it through the thread's current
  // pointer and not through a parameter.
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
      // With 32 bytes in the block and commands of 10, 12 and 20 bytes including their headers, at
      // goes to 10 and then 22. The third has only 10 bytes here, so the loop ends, the stream
      // moves by 22 once, and CreateFromStream reads the third across the block boundary.
      while (FrameInBlock(data + at, size - at, header, length)) {
        const uint8_t* body = data + at + header;
        SmartPointer<RxRenderCommandRemote> command =
            CreateParsed(body[0], [&](RxRenderCommandRemote& parsed) { parsed.ParseCommand(body, length); });
        // Must come before the command is moved into the list, which empties the pointer. Without
        // a trace nothing is recorded.
        if (trace && command->GetType() == kGCClearObjectBackground) trace->UpdateRenderTraceInfo(command.get());
        commands.emplace_back(std::move(command));
        at += header + length;
        if (at >= kMaxStep) {
          it.Move(static_cast<int32_t>(at));
          // Rebases all three together, so data + at still names the next unread byte and size -
          // at the bytes left in the block.
          data += at;
          size -= at;
          at = 0;
        }
      }
      // The iterator has to catch up before CreateFromStream, which reads from the iterator's own
      // position and would otherwise return the first of these commands again.
      if (at) it.Move(static_cast<int32_t>(at));
    }
    // A command across blocks, the end marker, or the end of the data.
    SmartPointer<RxRenderCommandRemote> command = CreateFromStream(it);
    // Ends the loop for the end marker and for a broken stream alike; commands read so far stay in
    // the list, and the iterator's error flag tells the two apart.
    if (!command) return;
    if (trace && command->GetType() == kGCClearObjectBackground) trace->UpdateRenderTraceInfo(command.get());
    commands.emplace_back(std::move(command));
  }
}

// Returns the command for a type byte, filled by parse. For a field-less type parse runs only the
// first time; later calls hand out the same object without looking at their body. The highest such
// type is 73, so the pool index stays within its 80 slots.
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
  // Set before parsing, because the ParseBody overrides of the special classes check the type byte
  // without storing it, and ReadCommands relies on GetType().
  command->m_type = static_cast<RxRenderCommandType>(type);
  parse(*command);
  return command;
}

bool RxRenderCommandRemote::ParseCommand(BlockStream::Iterator& body, unsigned long length) {
  // Clears an error left on the iterator, so the result depends on this body's bytes alone.
  body.SetParseError(false);
  const uint8_t* data = nullptr;
  uint32_t contiguous = 0;
  // No bytes at all: an empty body is parsed, which fails at the type byte and binds no call.
  if (!body.GetCurrentBlock(&data, &contiguous)) return ParseCommand(nullptr, 0);
  // Where unsigned long has 64 bits, a plain cast would turn 0x100000001 into 1, so larger values
  // are clamped.
  uint32_t size = length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                 : static_cast<uint32_t>(length);
  if (contiguous >= size) return ParseCommand(data, size);
  // The body straddles blocks (or runs past the end): read what is there
  // from one copy.
  thread_local std::vector<uint8_t> scratch;
  // Limits the copy to the bytes present before the buffer grows: a length claiming 2 GB with 10
  // bytes left allocates 10.
  if (!body.HasAtLeast(size)) size = body.GetRemainSize();
  scratch.resize(size);
  uint32_t copied = 0;
  body.PeekData(scratch.data(), size, &copied);
  // The buffer is reused by the next straddling body on this thread, so a command must not keep
  // pointers into it.
  const bool parsed = ParseCommand(scratch.data(), copied);
  // Shrinking a vector with resize keeps its memory; swapping with an empty one gives it back, so
  // a single huge body doesn't hold it for the life of the thread.
  if (scratch.capacity() > kScratchKeep) std::vector<uint8_t>().swap(scratch);
  return parsed;
}

bool RxRenderCommandRemote::ParseCommand(const uint8_t* body, uint32_t length) {
  RxRenderCommandReader reader(body, length);
  // False from ParseBody means that the type isn't handled. A known type with a short body still
  // gets its call bound, and only the reader's error shows it. CreateParsed ignores the result, so
  // such commands keep their place in the list.
  const bool known = ParseBody(reader);
  return known && !reader.HasParseError();
}

void RxRenderCommandRemote::Execute(RxRenderContext* context) const {
  // The call is empty when ParseBody rejected the type, so the command is skipped during replay.
  if (!m_call || !context) return;
  // The wrapper lives for this one call and the command isn't modified, which lets pooled commands
  // appear in several traces and be executed repeatedly.
  RxRenderContextWrapper wrapper(context);
  m_call.Call(&wrapper);
}

// Reads the type byte, then the fields of that type, and binds them to the wrapper method. The
// order of the reads is the wire format. They must stay separate statements ahead of Bind, since
// C++ doesn't fix the order in which a call's arguments are evaluated. A read error doesn't stop
// the case: the call is bound anyway and ParseCommand reports the error.
bool RxRenderCommandRemote::ParseBody(RxRenderCommandReader& body) {
  m_type = static_cast<RxRenderCommandType>(ReadTypeByte(body));
  switch (m_type) {
    case kGCLeaveRenderNode:
      Bind(&W::GCLeaveRenderNode);
      break;
    case kGCSave:
      Bind(&W::GCSave);
      break;
    case kGCRestore:
      Bind(&W::GCRestore);
      break;
    case kGCBeginTransparencyLayer: {
      float opacity = 0;
      body >> opacity;
      Bind(&W::GCBeginTransparencyLayer, opacity);
      break;
    }
    case kGCEndTransparencyLayer:
      Bind(&W::GCEndTransparencyLayer);
      break;
    case kGCAddInnerRoundedRectClip: {
      RxIntRect rect;
      int32_t thickness = 0;
      body >> rect >> thickness;
      Bind(&W::GCAddInnerRoundedRectClip, rect, thickness);
      break;
    }
    case kGCClearShadow:
      Bind(&W::GCClearShadow);
      break;
    case kGCClearRect:
    case kGCFillRect:
    case kGCFillEllipse:
    case kGCStrokeEllipse: {
      RxFloatRect rect;
      body >> rect;
      // In grouped cases like this one the last arm takes whatever type is left over. A label
      // added to the group needs its own arm, or it is bound to the wrong method without a compile
      // error.
      Bind(m_type == kGCClearRect  ? &W::GCClearRect
           : m_type == kGCFillRect ? &W::GCFillRect
           : m_type == kGCFillEllipse ? &W::GCFillEllipse
                                      : &W::GCStrokeEllipse,
           rect);
      break;
    }
    case kGCClipWithRect: {
      RxFloatRect rect;
      RxRegionOp op{};
      body >> rect >> op;
      Bind(&W::GCClipWithRect, rect, op);
      break;
    }
    case kGCClipWithPath:
    case kGCCanvasClip:
    case kGCClipOutWithPath:
    case kGCFillPath:
    case kGCStrokePath: {
      RxFloatPoint origin;
      body >> origin;
      // Null when the id names no path; the call is then bound with a null pointer, and m_object
      // is null too.
      SmartPointer<RxPath> path = ReadObjectReference<RxPath>(body);
      Bind(m_type == kGCClipWithPath      ? &W::GCClipWithPath
           : m_type == kGCCanvasClip      ? &W::GCCanvasClip
           : m_type == kGCClipOutWithPath ? &W::GCClipOutWithPath
           : m_type == kGCFillPath        ? &W::GCFillPath
                                          : &W::GCStrokePath,
           origin, path);
      m_object = path.get();
      break;
    }
    case kGCClipOutWithRect:
    case kGCDrawEllipse:
    case kGCDrawRect: {
      RxIntRect rect;
      body >> rect;
      Bind(m_type == kGCClipOutWithRect ? &W::GCClipOutWithRect
           : m_type == kGCDrawEllipse   ? &W::GCDrawEllipse
                                        : &W::GCDrawRect,
           rect);
      break;
    }
    case kGCClipPath: {
      RxFloatPoint origin;
      body >> origin;
      SmartPointer<RxPath> path = ReadObjectReference<RxPath>(body);
      // The rule follows the path's id on the wire, so it can only be read after the reference.
      RxWindRule rule{};
      body >> rule;
      Bind(&W::GCClipPath, origin, path, rule);
      m_object = path.get();
      break;
    }
    case kGCClipToImageBuffer: {
      RxFloatRect rect;
      body >> rect;
      SmartPointer<RxGraphicsContext> buffer = ReadObjectReference<RxGraphicsContext>(body);
      Bind(&W::GCClipToImageBuffer, rect, buffer);
      m_object = buffer.get();
      break;
    }
    case kGCDrawConvexPolygon: {
      std::vector<RxFloatPoint> points;
      bool antialias = false;
      body.ReadList(points, 1);
      body >> antialias;
      Bind(&W::GCDrawConvexPolygon, std::move(points), antialias);
      break;
    }
    case kGCDrawFocusRing: {
      std::vector<RxIntRect> rects;
      int32_t width = 0;
      int32_t offset = 0;
      RxColor color;
      body.ReadList(rects, 1);
      body >> width >> offset >> color;
      Bind(&W::GCDrawFocusRing, std::move(rects), width, offset, color);
      break;
    }
    case kGCDrawLine: {
      RxIntPoint from;
      RxIntPoint to;
      body >> from >> to;
      Bind(&W::GCDrawLine, from, to);
      break;
    }
    case kGCDrawLineForTextChecking: {
      RxFloatPoint origin;
      float width = 0;
      int32_t style = 0;
      body >> origin >> width >> style;
      Bind(&W::GCDrawLineForTextChecking, origin, width, style);
      break;
    }
    case kGCDrawLineForText: {
      RxFloatPoint origin;
      float width = 0;
      bool printing = false;
      body >> origin >> width >> printing;
      Bind(&W::GCDrawLineForText, origin, width, printing);
      break;
    }
    case kGCFillRectWithColor: {
      RxFloatRect rect;
      RxColor color;
      RxColorSpace space{};
      body >> rect >> color >> space;
      Bind(&W::GCFillRectWithColor, rect, color, space);
      break;
    }
    case kGCFillRoundedRect: {
      RxIntRect rect;
      RxIntSize topLeft;
      RxIntSize topRight;
      RxIntSize bottomLeft;
      RxIntSize bottomRight;
      RxColor color;
      RxColorSpace space{};
      body >> rect >> topLeft >> topRight >> bottomLeft >> bottomRight >> color >> space;
      Bind(&W::GCFillRoundedRect, rect, topLeft, topRight, bottomLeft, bottomRight, color, space);
      break;
    }
    case kGCSetAlpha:
    case kGCSetMiterLimit:
    case kGCSetStrokeThickness:
    case kGCRotate: {
      float value = 0;
      body >> value;
      Bind(m_type == kGCSetAlpha         ? &W::GCSetAlpha
           : m_type == kGCSetMiterLimit  ? &W::GCSetMiterLimit
           : m_type == kGCSetStrokeThickness ? &W::GCSetStrokeThickness
                                             : &W::GCRotate,
           value);
      break;
    }
    case kGCSetCompositeOperation: {
      RxCompositeOperator op{};
      body >> op;
      Bind(&W::GCSetCompositeOperation, op);
      break;
    }
    case kGCSetImageInterpolationQuality: {
      RxInterpolationQuality quality{};
      body >> quality;
      Bind(&W::GCSetImageInterpolationQuality, quality);
      break;
    }
    case kGCSetLineCap: {
      RxLineCap cap{};
      body >> cap;
      Bind(&W::GCSetLineCap, cap);
      break;
    }
    case kGCSetLineDash: {
      std::vector<float> lengths;
      float phase = 0;
      body.ReadList(lengths, 4);
      body >> phase;
      Bind(&W::GCSetLineDash, std::move(lengths), phase);
      break;
    }
    case kGCSetLineJoin: {
      RxLineJoin join{};
      body >> join;
      Bind(&W::GCSetLineJoin, join);
      break;
    }
    case kGCSetFillColor:
    case kGCSetStrokeColor: {
      RxColor color;
      RxColorSpace space{};
      body >> color >> space;
      Bind(m_type == kGCSetFillColor ? &W::GCSetFillColor : &W::GCSetStrokeColor, color, space);
      break;
    }
    case kGCSetFillGradient:
    case kGCSetStrokeGradient: {
      RxVersionPointerT<RxGradient> gradient = ReadVersionReference<RxGradient>(body);
      Bind(m_type == kGCSetFillGradient ? &W::GCSetFillGradient : &W::GCSetStrokeGradient, gradient);
      m_object = gradient.Get();
      break;
    }
    case kGCSetFillPattern:
    case kGCSetStrokePattern: {
      RxVersionPointerT<RxPattern> pattern = ReadVersionReference<RxPattern>(body);
      Bind(m_type == kGCSetFillPattern ? &W::GCSetFillPattern : &W::GCSetStrokePattern, pattern);
      m_object = pattern.Get();
      break;
    }
    case kGCSetFillRule: {
      RxWindRule rule{};
      body >> rule;
      Bind(&W::GCSetFillRule, rule);
      break;
    }
    case kGCSetShadow: {
      RxFloatSize offset;
      float blur = 0;
      RxColor color;
      RxColorSpace space{};
      bool ignoreTransforms = false;
      body >> offset >> blur >> color >> space >> ignoreTransforms;
      Bind(&W::GCSetShadow, offset, blur, color, space, ignoreTransforms);
      break;
    }
    case kGCSetStrokeStyle: {
      RxStrokeStyle style{};
      body >> style;
      Bind(&W::GCSetStrokeStyle, style);
      break;
    }
    case kGCSetTextDrawingMode: {
      RxTextDrawingMode mode;
      body >> mode;
      Bind(&W::GCSetTextDrawingMode, mode);
      break;
    }
    case kGCSetShouldAntialias: {
      bool antialias = false;
      body >> antialias;
      Bind(&W::GCSetShouldAntialias, antialias);
      break;
    }
    case kGCStrokeArc: {
      RxIntRect rect;
      int32_t start = 0;
      int32_t span = 0;
      body >> rect >> start >> span;
      Bind(&W::GCStrokeArc, rect, start, span);
      break;
    }
    case kGCStrokeRect: {
      RxFloatRect rect;
      float lineWidth = 0;
      body >> rect >> lineWidth;
      Bind(&W::GCStrokeRect, rect, lineWidth);
      break;
    }
    case kGCConcatCTM:
    case kGCSetCTM: {
      RxTransformationMatrix matrix;
      body >> matrix;
      Bind(m_type == kGCConcatCTM ? &W::GCConcatCTM : &W::GCSetCTM, matrix);
      break;
    }
    case kGCScale: {
      RxFloatSize scale;
      body >> scale;
      Bind(&W::GCScale, scale);
      break;
    }
    case kGCTranslate: {
      RxFloatPoint offset;
      body >> offset;
      Bind(&W::GCTranslate, offset);
      break;
    }
    case kGCDrawImageBitmap: {
      SmartPointer<RxImage> image = ReadObjectReference<RxImage>(body);
      RxFloatRect destination;
      RxFloatRect source;
      RxColorSpace space{};
      RxCompositeOperator op{};
      body >> destination >> source >> space >> op;
      Bind(&W::GCDrawImageBitmap, image, destination, source, space, op);
      m_object = image.get();
      break;
    }
    case kGCDrawImagePattern: {
      SmartPointer<RxImage> image = ReadObjectReference<RxImage>(body);
      RxFloatRect destination;
      RxFloatRect tile;
      RxTransformationMatrix patternTransform;
      RxFloatPoint phase;
      RxColorSpace space{};
      RxCompositeOperator op{};
      body >> destination >> tile >> patternTransform >> phase >> space >> op;
      Bind(&W::GCDrawImagePattern, image, destination, tile, patternTransform, phase, space, op);
      m_object = image.get();
      break;
    }
    case kGCDrawTextGlyphs:
    case kGCDrawTextGlyphsFallback: {
      const bool fallback = m_type == kGCDrawTextGlyphsFallback;
      SmartPointer<RxFont> font = ReadObjectReference<RxFont>(body);
      RxFloatPoint origin;
      int32_t count = 0;
      std::string text;
      body >> origin >> count;
      if (fallback) body.ReadText(text);
      // Glyph ids (2 bytes each, not in fallback text) and advances (4).
      const uint32_t bytesPerGlyph = fallback ? 4 : 6;
      // A negative count, or an error in the fields before it, gives an empty run.
      uint32_t n = count > 0 && !body.HasParseError() ? static_cast<uint32_t>(count) : 0;
      // Dividing avoids the overflow that count times 6 could cause. With a count of 3 and 10
      // bytes left, 10 / 6 is 1, so n drops to 1 and the error is set below. The run is thus sized
      // by the bytes present and not by the claimed count.
      const bool cut = n > body.Remaining() / bytesPerGlyph;
      if (cut) n = body.Remaining() / bytesPerGlyph;
      // Offsets follow exactly when the body has bytes left for them.
      const bool hasOffsets = !cut && !body.HasParseError() && body.Remaining() > n * bytesPerGlyph;
      // Three glyphs with ids and advances need 18 bytes. With exactly 18 left there are no
      // offsets; with 42 the other 24 are three offsets of two floats each; with 19 offsets are
      // expected but incomplete, which is an error.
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
      break;
    }
    case kGCDrawPlatformControl: {
      RxPlatformControlType kind{};
      int32_t state = 0;
      RxIntRect rect;
      body >> kind >> state >> rect;
      Bind(&W::GCDrawPlatformControl, kind, state, rect);
      break;
    }
    case kGCDrawEmbeddedObject: {
      SmartPointer<RxEmbeddedObject> object = ReadObjectReference<RxEmbeddedObject>(body);
      RxIntRect rect;
      body >> rect;
      Bind(&DrawEmbeddedObject, object, rect);
      m_object = object.get();
      break;
    }
    case kGCDrawPepperObject: {
      SmartPointer<RxPepperObject> object = ReadObjectReference<RxPepperObject>(body);
      RxIntRect rect;
      body >> rect;
      Bind(&DrawPepperObject, object, rect);
      m_object = object.get();
      break;
    }
    case kGCLeaveScrollNode:
      Bind(&W::GCLeaveScrollNode);
      break;
    case kGCLeaveScrollPart:
      Bind(&W::GCLeaveScrollPart);
      break;
    case kGCDebug: {
      std::string text;
      body.ReadText(text);
      Bind(&W::GCDebug, std::move(text));
      break;
    }
    case kGCLeaveRenderLayerNode:
      Bind(&W::GCLeaveRenderLayerNode);
      break;
    case kGCBeginFilterEffect: {
      RxFloatRect bounds;
      PackValue filters;
      body >> bounds;
      body.ReadPackValue(filters);
      // The filter list is converted here, once, so replaying the command doesn't unpack it again.
      Bind(&W::GCBeginFilterEffect, bounds, filters.AsVector<RxFilterEffect>());
      break;
    }
    case kGCEndFilterEffect:
      Bind(&W::GCEndFilterEffect);
      break;
    default:
      // Unassigned types, and the types their own classes parse.
      return false;
  }
  return true;
}

bool RxRenderCommandRemoteEnterRenderNode::ParseBody(RxRenderCommandReader& body) {
  // Create has already chosen the class by this byte, but it must be consumed to reach the first
  // field. The test also rejects an empty body.
  if (ReadTypeByte(body) != kGCEnterRenderNode) return false;
  RxIntRect bounds;
  bool listensForTouch = false;
  body >> bounds >> listensForTouch;
  // Made at parse time and kept in the command, so every execution enters the same node.
  m_node = RxRenderNode::CreateRemote(bounds, listensForTouch);
  Bind(&W::GCEnterRenderNode, m_node);
  return true;
}

bool RxRenderCommandRemoteEnterScrollNode::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterScrollNode) return false;
  // If the scroll node isn't found, the offset is still read and the call still bound, so the
  // enter command runs and the later leave command keeps its counterpart.
  m_scrollNode = ReadVersionReference<RxScrollNode>(body);
  body >> m_scrollOffset;
  Bind(&W::GCEnterScrollNode, m_scrollNode, m_scrollOffset);
  return true;
}

bool RxRenderCommandRemoteEnterScrollPart::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterScrollPart) return false;
  body >> m_part;
  Bind(&W::GCEnterScrollPart, m_part);
  return true;
}

bool RxRenderCommandRemoteClearObjectBackground::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCClearObjectBackground) return false;
  // Remembers whether an id was really read; without one there is no lookup and m_object stays as
  // it was.
  const bool haveId = body.ReadScalar(m_objectId);
  body >> m_rect >> m_position >> m_hasPosition;
  Bind(&W::GCClearObjectBackground, m_objectId, m_rect, m_position, m_hasPosition);
  // Any type: the object is only kept alive, not drawn.
  if (haveId) m_object = ObjectLookups::Find(m_objectId);
  return true;
}

bool RxRenderCommandRemoteEnterRenderLayerNode::ParseBody(RxRenderCommandReader& body) {
  if (ReadTypeByte(body) != kGCEnterRenderLayerNode) return false;
  m_layer = ReadVersionReference<RxRenderLayer>(body);
  body >> m_rect >> m_position;
  // Only the layer goes into the call; the rectangle and position are kept in members and take no
  // part in execution.
  Bind(&EnterRenderLayerNode, m_layer);
  return true;
}

}  // namespace quorvex
