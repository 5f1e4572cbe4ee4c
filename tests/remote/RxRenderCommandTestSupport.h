/*
 * Gives tests of render commands a context in which the ids those commands name lead to live
 * objects. SetUp fills it in two ways: Make constructs the test's own subclass for the image,
 * pattern and embedded object, while the other kinds are announced with a type number and fetched
 * back with GetObject. TearDown drops these references and drains the socket thread before the
 * base fixture shuts down. ParseAll does not depend on the fixture and turns framed bytes into
 * command objects.
 */
#pragma once

// Remote objects of every kind a render command names, listed in the
// rendering context under fixed ids, and helpers that parse framed bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/text/RxFont.h"
#include "remote/replay/RxGradient.h"
#include "remote/replay/RxGraphicsContext.h"
#include "remote/images/RxImage.h"
#include "remote/replay/RxPath.h"
#include "remote/replay/RxPattern.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/replay/RxRenderCommandRemote.h"
#include "remote/elements/RxRenderLayer.h"
#include "remote/elements/RxScrollNode.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {

namespace render_test {

// Adds no behaviour; the public constructor lets Make build one from a replicated object.
class Image : public RxImage {
 public:
  explicit Image(SmartPointer<RepObject> rep) : RxImage(std::move(rep)) {}
};
class Pattern : public RxPattern {
 public:
  explicit Pattern(SmartPointer<RepObject> rep) : RxPattern(std::move(rep)) {}
  // Null, so a caller that asks this pattern for a clone gets none.
  RxVersionObject* CreateClone() override { return nullptr; }
};
class Embedded : public RxEmbeddedObject {
 public:
  explicit Embedded(SmartPointer<RepObject> rep) : RxEmbeddedObject(std::move(rep)) {}
  // Keeps the last frame, so that a test can read back what was set.
  void SetFrameRect(const RxIntRect& rect) override { m_frame = rect; }
  const RxIntRect& GetFrameRect() const override { return m_frame; }

 private:
  RxIntRect m_frame;
};

}  // namespace render_test

class RxRenderCommandFixture : public RxContextFixture {
 protected:
  static constexpr uint32_t kPathId = 11;
  static constexpr uint32_t kBufferId = 12;
  static constexpr uint32_t kImageId = 13;
  static constexpr uint32_t kFontId = 14;
  static constexpr uint32_t kGradientId = 15;
  static constexpr uint32_t kPatternId = 16;
  static constexpr uint32_t kEmbeddedId = 17;
  static constexpr uint32_t kPepperId = 18;
  static constexpr uint32_t kScrollNodeId = 19;
  static constexpr uint32_t kLayerId = 20;
  // The fixture announces nothing under this id, so it serves for commands that name a missing
  // object.
  static constexpr uint32_t kUnknownId = 99;

  void SetUp() override {
    RxContextFixture::SetUp();
    // The temporary returned by Make lives to the end of the statement, so the member takes its
    // own reference before that one goes.
    m_image = Make<render_test::Image>(kImageId, 1005).get();
    m_pattern = Make<render_test::Pattern>(kPatternId, 1008).get();
    m_embedded = Make<render_test::Embedded>(kEmbeddedId, 1011).get();
    // These have remote classes of their own, made on announcement.
    ASSERT_TRUE(m_rep->Announce(kPathId, PackValue(1007)));
    ASSERT_TRUE(m_rep->Announce(kGradientId, PackValue(1004)));
    ASSERT_TRUE(m_rep->Announce(kBufferId, PackValue(1002)));
    ASSERT_TRUE(m_rep->Announce(kFontId, PackValue(1003)));
    ASSERT_TRUE(m_rep->Announce(kPepperId, PackValue(1016)));
    ASSERT_TRUE(m_rep->Announce(kScrollNodeId, PackValue(1013)));
    ASSERT_TRUE(m_rep->Announce(kLayerId, PackValue(1017)));
    // Must follow the announcements above, since these lookups use the same ids.
    m_path = m_context->GetObject<RxPath>(kPathId);
    m_gradient = m_context->GetObject<RxGradient>(kGradientId);
    m_buffer = m_context->GetObject<RxGraphicsContext>(kBufferId);
    m_font = m_context->GetObject<RxFont>(kFontId);
    m_pepper = m_context->GetObject<RxPepperObject>(kPepperId);
    m_scrollNode = m_context->GetObject<RxScrollNode>(kScrollNodeId);
    m_layer = m_context->GetObject<RxRenderLayer>(kLayerId);
    ASSERT_TRUE(m_path && m_gradient && m_buffer && m_font && m_pepper && m_scrollNode && m_layer);
  }

  void TearDown() override {
    // The references go before the empty task, so that destructions they set off are already
    // queued when it runs. The base TearDown comes last because m_rep is still in use here.
    m_path = nullptr;
    m_buffer = nullptr;
    m_image = nullptr;
    m_font = nullptr;
    m_gradient = nullptr;
    m_pattern = nullptr;
    m_embedded = nullptr;
    m_pepper = nullptr;
    m_scrollNode = nullptr;
    m_layer = nullptr;
    // Deferred destructions run on the socket thread.
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
  }

  // The test's own object of the type: announced without a numeric type, so
  // that the registry makes none of its own for the same replicated object,
  // then given its type number.
  template <class T>
  SmartPointer<T> Make(uint32_t id, int32_t type) {
    // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which a function that
    // returns one cannot do.
    EXPECT_TRUE(m_rep->Announce(id, PackValue(std::string("test object"))));
    EXPECT_TRUE(m_rep->SetRemoteAttribute(id, RepObject::kTypeAttribute, PackValue(type)));
    SmartPointer<RepObject> rep = m_rep->FindObject(id);
    SmartPointer<T> object;
    EXPECT_TRUE(m_rep->RunOnSocketThread([&] {
      // Assigned before the Release: the smart pointer's reference keeps the object alive when the
      // initial one is given up.
      object = new T(rep);
      object->Release();  // the self reference: the test holds it
    }));
    return object;
  }

  SmartPointer<RxPath> m_path;
  SmartPointer<RxGraphicsContext> m_buffer;
  SmartPointer<RxImage> m_image;
  SmartPointer<RxFont> m_font;
  SmartPointer<RxGradient> m_gradient;
  SmartPointer<RxPattern> m_pattern;
  SmartPointer<RxEmbeddedObject> m_embedded;
  SmartPointer<RxPepperObject> m_pepper;
  SmartPointer<RxScrollNode> m_scrollNode;
  SmartPointer<RxRenderLayer> m_layer;
};

// Every command of the bytes, in order, until the framing yields none.
inline std::vector<SmartPointer<RxRenderCommandRemote>> ParseAll(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  std::vector<SmartPointer<RxRenderCommandRemote>> commands;
  // A null command ends the loop, whether the data has run out or the next bytes give no command,
  // so a test should also check the size of the result.
  while (SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it)) {
    commands.push_back(command);
  }
  return commands;
}

}  // namespace quorvex
