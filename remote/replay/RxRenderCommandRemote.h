#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "remote/replay/CallableMethod.h"
#include "remote/context/RxObject.h"
#include "remote/replay/RxRenderCommand.h"
#include "remote/replay/RxRenderCommandReader.h"
#include "remote/replay/RxRenderContextWrapper.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/elements/RxRenderLayer.h"
#include "remote/replay/RxRenderNode.h"
#include "remote/elements/RxScrollNode.h"
#include "remote/context/RxValueTypes.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

class RxRenderContext;
class RxRenderTrace;

// A render command read from a trace or patch stream. Framing: a body length
// of one byte (255: a two-byte length follows, whose 65535 means a four-byte
// length follows; a length of 0 in any form: no further command), then the
// body, whose first byte is the command type. The body is parsed once into a
// deferred call of one RxRenderContextWrapper operation; replaying runs that
// call.
//
// Threads: created and parsed on the "RxContext" runner (the only user of
// the cache of field-less commands); Execute on drawing threads, any number
// of times, also concurrently. Ownership: reference counted; the command
// holds the remote object it draws, so the object lives as long as it does.
class RxRenderCommandRemote : public RxRenderCommand {
 public:
  // Reads one framed command and leaves it at the next one; null when there
  // is none (a zero length, or a stream that ends in the length). A body
  // that runs past the end of the stream is parsed from the bytes there and
  // ends the stream: it is left at its end with the parse error set.
  static SmartPointer<RxRenderCommandRemote> CreateFromStream(BlockStream::Iterator& it);

  // Reads framed commands into commands up to the end marker or the end of
  // the data, leaving the stream as repeated CreateFromStream calls would;
  // each clear-background command is also handed to trace (when given).
  static void ReadCommands(BlockStream::Iterator& it, RxRenderCommandList& commands, RxRenderTrace* trace);

  // The body is the type byte alone (RxRenderOperationIsFieldless).
  static bool IsFieldless(uint32_t type);

  // Parses the body at body (the type byte) of the declared length, reading
  // nothing beyond it. True when the type is one this class parses and every
  // field was there.
  bool ParseCommand(BlockStream::Iterator& body, unsigned long length);
  bool ParseCommand(const uint8_t* body, uint32_t length);

  // Runs the deferred call against context; nothing without a call.
  void Execute(RxRenderContext* context) const;

  bool HasCall() const { return static_cast<bool>(m_call); }
  const CallableMethod<RxRenderContextWrapper>& GetCall() const { return m_call; }
  // The remote object the call uses, or null.
  const SmartPointer<RxObject>& GetObject() const { return m_object; }

 protected:
  RxRenderCommandRemote() = default;
  ~RxRenderCommandRemote() override;

  // Reads the type byte and the fields, binds the call.
  virtual bool ParseBody(RxRenderCommandReader& body);

  // Binds target to the fields read in order, each in the wire form of its
  // stored type; the first object read becomes the command's object.
  template <class... S>
  void ReadFields(RxRenderCommandReader& body, void (*target)(RxRenderContextWrapper*, const S&...));
  template <class... S>
  void ReadFields(RxRenderCommandReader& body, void (RxRenderContextWrapper::*target)(const S&...));

  template <class... P, class... A>
  void Bind(void (RxRenderContextWrapper::*method)(P...), A&&... args) {
    m_call = NewCallableMethod(method, std::forward<A>(args)...);
  }
  template <class... P, class... A>
  void Bind(void (*function)(RxRenderContextWrapper*, P...), A&&... args) {
    m_call = NewCallableMethod(function, std::forward<A>(args)...);
  }

  CallableMethod<RxRenderContextWrapper> m_call;
  SmartPointer<RxObject> m_object;

 private:
  static SmartPointer<RxRenderCommandRemote> Create(uint32_t type);
  // The readers of the operations whose Reader is Read: Read<Name>.
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_READER_DECLARATION_##Reader(Name)
#define QV_RENDER_READER_DECLARATION_Read(Name) void Read##Name(RxRenderCommandReader& body);
#define QV_RENDER_READER_DECLARATION_Fields(Name)
#define QV_RENDER_READER_DECLARATION_Class(Name)
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_READER_DECLARATION_Read
#undef QV_RENDER_READER_DECLARATION_Fields
#undef QV_RENDER_READER_DECLARATION_Class
  // Glyph ids (or fallback text), advances and optional offsets.
  void ReadGlyphRun(RxRenderCommandReader& body, bool fallback);
  // The cached command of a field-less type, else a new one of the type
  // that parse(command) fills.
  template <class Parse>
  static SmartPointer<RxRenderCommandRemote> CreateParsed(uint8_t type, const Parse& parse);
};

// Type 2: enters a render node made at parse time from its bounds and flag.
class RxRenderCommandRemoteEnterRenderNode final : public RxRenderCommandRemote {
 public:
  const SmartPointer<RxRenderNode>& GetRenderNode() const { return m_node; }

 private:
  bool ParseBody(RxRenderCommandReader& body) override;

  SmartPointer<RxRenderNode> m_node;
};

// Type 61: sets a scroll node's remote scroll offset and enters it.
class RxRenderCommandRemoteEnterScrollNode final : public RxRenderCommandRemote {
 public:
  const RxVersionPointerT<RxScrollNode>& GetScrollNode() const { return m_scrollNode; }
  const RxIntSize& GetScrollOffset() const { return m_scrollOffset; }

 private:
  bool ParseBody(RxRenderCommandReader& body) override;

  RxVersionPointerT<RxScrollNode> m_scrollNode;
  RxIntSize m_scrollOffset;
};

// Type 63: enters a part of the current scroll node.
class RxRenderCommandRemoteEnterScrollPart final : public RxRenderCommandRemote {
 public:
  RxScrollNodePart GetPart() const { return m_part; }

 private:
  bool ParseBody(RxRenderCommandReader& body) override;

  RxScrollNodePart m_part{};
};

// Type 65: clears the background under an object shown by a platform view;
// with the flag set, traces record the position for the object's id.
class RxRenderCommandRemoteClearObjectBackground final : public RxRenderCommandRemote {
 public:
  uint32_t GetObjectId() const { return m_objectId; }
  const RxFloatRect& GetRect() const { return m_rect; }
  const RxIntPoint& GetPosition() const { return m_position; }
  bool HasPosition() const { return m_hasPosition; }

 private:
  bool ParseBody(RxRenderCommandReader& body) override;

  uint32_t m_objectId = 0;
  RxFloatRect m_rect;
  RxIntPoint m_position;
  bool m_hasPosition = false;
};

// Type 70: enters a render layer; the layer's current version is taken at
// each execution.
class RxRenderCommandRemoteEnterRenderLayerNode final : public RxRenderCommandRemote {
 public:
  const RxVersionPointerT<RxRenderLayer>& GetRenderLayer() const { return m_layer; }
  const RxIntRect& GetRect() const { return m_rect; }
  const RxIntPoint& GetPosition() const { return m_position; }

 private:
  bool ParseBody(RxRenderCommandReader& body) override;

  RxVersionPointerT<RxRenderLayer> m_layer;
  RxIntRect m_rect;
  RxIntPoint m_position;
};

}  // namespace quorvex
