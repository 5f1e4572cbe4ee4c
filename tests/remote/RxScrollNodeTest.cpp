/*
 * Exercises a scroll node from its remote side: bytes and attributes go in through the fixture,
 * and the node's getters tell what it made of them. Each test announces a node with Create, which
 * settles and looks the object up in m_context, then feeds it with Deliver or SetAttribute and
 * reads it back. Packages carry the frame, content size and bars, while attribute 0 carries the
 * scroll offset. The later tests compare state signatures, follow a clone beside its live node,
 * and read a node after its remote deletion.
 */
#include "remote/elements/RxScrollNode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote/context/RxVersionObject.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

namespace packages = testing_support::element_packages;
using Bar = RxScrollNode::ScrollBarInfo;

constexpr uint32_t kId = 80;
// Tests that need a further node use kOtherId + 1, which is 82, so that id must stay free as well.
constexpr uint32_t kOtherId = 81;

class RxScrollNodeTest : public RxElementFixture {
 protected:
  // The announcement has to be settled before the lookup can find the object. EXPECT is used
  // because gtest's ASSERT macros need a function returning void, so after a failure the caller
  // may get a null node.
  SmartPointer<RxScrollNode> Create(uint32_t id, const std::map<int32_t, PackValue>& attributes = {}) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(1013), attributes));
    Settle();
    SmartPointer<RxScrollNode> node = m_context->GetObject<RxScrollNode>(id);
    EXPECT_TRUE(node);
    return node;
  }
  // The member would otherwise hold its reference until the fixture object is destroyed, which
  // gtest does only after TearDown, so it is let go before the base class tears down.
  void TearDown() override {
    m_node = nullptr;
    RxElementFixture::TearDown();
  }
  // The bytes are copied into malloc memory because std::free is handed over with them as the
  // release function; the two must stay a pair.
  static PackValue Blob(const std::vector<uint8_t>& bytes) {
    PackValue value;
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    value.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), std::free);
    return value;
  }

  SmartPointer<RxScrollNode> m_node;
};

TEST_F(RxScrollNodeTest, PackagesSetTheirOwnFields) {
  m_node = Create(kId);
  const Bar horizontal{{0, 12}, {1, 2, 3, 4}, {5, 6, 7, 8}};
  const Bar vertical{{14, 0}, {9, 10, 11, 12}, {13, 14, 15, 16}};
  Deliver(kId, packages::ScrollFrame(RxIntRect(10, 20, 200, 100)));
  Deliver(kId, packages::ScrollContent(RxIntSize(200, 900)));
  // The vertical bar goes first, while the horizontal one is still default, and the horizontal
  // follows, so a package that wrote to the wrong bar or to both would show.
  Deliver(kId, packages::ScrollBar(3, vertical.size, vertical.firstRect, vertical.secondRect));
  EXPECT_EQ(vertical, m_node->GetVerticalScrollBar());
  EXPECT_EQ(Bar(), m_node->GetHorizontalScrollBar());
  Deliver(kId, packages::ScrollBar(2, horizontal.size, horizontal.firstRect, horizontal.secondRect));
  EXPECT_EQ(vertical, m_node->GetVerticalScrollBar());
  EXPECT_EQ(horizontal, m_node->GetHorizontalScrollBar());
  EXPECT_EQ(RxIntRect(10, 20, 200, 100), m_node->GetFrameRect());
  EXPECT_EQ(RxIntSize(200, 900), m_node->GetContentSize());

  // Cut after the kind, cut inside a record, empty, other kinds: nothing.
  std::vector<uint8_t> cutBar = packages::ScrollBar(3, {1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1});
  // Whole, this package would turn the vertical bar into all ones. Short of three bytes it must
  // change nothing, so even a partly applied record would fail the comparison with the earlier
  // bar.
  cutBar.resize(cutBar.size() - 3);
  for (const std::string& hex : {std::string("00"), std::string("01"), std::string("03"), std::string(""),
                                 std::string("04 0e08 01000000 01000000"), testing_support::ToHex(
                                     std::string(cutBar.begin(), cutBar.end()))}) {
    SCOPED_TRACE(hex);
    DeliverHex(kId, hex);
    EXPECT_EQ(RxIntRect(10, 20, 200, 100), m_node->GetFrameRect());
    EXPECT_EQ(RxIntSize(200, 900), m_node->GetContentSize());
    EXPECT_EQ(vertical, m_node->GetVerticalScrollBar());
  }
}

TEST_F(RxScrollNodeTest, TheScrollOffsetAttribute) {
  m_node = Create(kId, {{0, Blob(packages::OffsetBlob(3, 400))}});
  EXPECT_EQ(RxIntSize(3, 400), m_node->GetScrollOffset());
  // The order matters: each malformed value follows a valid nonzero offset. After {-5, 7} the
  // four-byte blob must give {0, 0}, and after {1, 2} the plain number 12 must do so too, which
  // proves a reset and not a leftover.
  const struct {
    PackValue value;
    RxIntSize expected;
  } cases[] = {
      {Blob(packages::OffsetBlob(-5, 7)), {-5, 7}},
      {Blob({1, 0, 0, 0}), {0, 0}},
      {Blob(packages::OffsetBlob(1, 2)), {1, 2}},
      {PackValue(12), {0, 0}},
  };
  for (const auto& c : cases) {
    SetAttribute(kId, 0, c.value);
    EXPECT_EQ(c.expected, m_node->GetScrollOffset());
  }
}

TEST_F(RxScrollNodeTest, EqualStatesGiveEqualSignaturesWhateverTheOffsets) {
  m_node = Create(kId);
  SmartPointer<RxScrollNode> other = Create(kOtherId);
  for (uint32_t id : {kId, kOtherId}) {
    Deliver(id, packages::ScrollFrame(RxIntRect(1, 2, 3, 4)));
    Deliver(id, packages::ScrollBar(3, {5, 6}, {7, 8, 9, 10}, {11, 12, 13, 14}));
  }
  // Only m_node gets offsets, {9, 9} by attribute and {4, 4} by setter; the other node has none,
  // yet the signatures must match.
  SetAttribute(kId, 0, Blob(packages::OffsetBlob(9, 9)));
  m_node->SetRemoteScrollOffset(RxIntSize(4, 4));
  EXPECT_EQ(m_node->GetStateSignature(), other->GetStateSignature());
  // Any field of the four makes them differ, vertical and horizontal apart.
  const std::vector<std::vector<uint8_t>> changes = {
      packages::ScrollFrame(RxIntRect(1, 2, 3, 5)),
      packages::ScrollContent(RxIntSize(0, 1)),
      packages::ScrollBar(2, {5, 6}, {7, 8, 9, 10}, {11, 12, 13, 14}),
      packages::ScrollBar(3, {5, 6}, {7, 8, 9, 10}, {11, 12, 13, 15}),
  };
  // Each round builds a fresh node with the same frame and vertical bar as m_node and applies a
  // single change, so a differing signature can come only from that change. The last one, for
  // example, differs just in 15 against 14.
  for (const auto& change : changes) {
    SmartPointer<RxScrollNode> node = Create(kOtherId + 1);
    Deliver(kOtherId + 1, packages::ScrollFrame(RxIntRect(1, 2, 3, 4)));
    Deliver(kOtherId + 1, packages::ScrollBar(3, {5, 6}, {7, 8, 9, 10}, {11, 12, 13, 14}));
    Deliver(kOtherId + 1, change);
    EXPECT_NE(m_node->GetStateSignature(), node->GetStateSignature());
    // The next round announces the same id again, so this node's deletion has to be settled first.
    ASSERT_TRUE(m_rep->DeleteRemote(kOtherId + 1));
    Settle();
  }
}

TEST_F(RxScrollNodeTest, AnOffsetSetOnACloneReachesTheLiveNode) {
  m_node = Create(kId);
  Deliver(kId, packages::ScrollFrame(RxIntRect(1, 2, 3, 4)));
  SetAttribute(kId, 0, Blob(packages::OffsetBlob(0, 50)));
  // The version pointer is set on the live node before CreateCloneIfNeed runs; afterwards its Get
  // answers the clone instead of the live node.
  std::unique_ptr<RxVersionPointerT<RxScrollNode>> trace;
  OnRunner([&] {
    trace = std::make_unique<RxVersionPointerT<RxScrollNode>>(m_node.get());
    m_node->CreateCloneIfNeed();
  });
  RxScrollNode* clone = trace->Get();
  ASSERT_NE(m_node.get(), clone);
  EXPECT_TRUE(clone->IsCloneObject());
  EXPECT_EQ(kId, clone->ObjectId());
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), clone->GetFrameRect());
  EXPECT_EQ(m_node->GetStateSignature(), clone->GetStateSignature());
  m_node->SetRemoteScrollOffset(RxIntSize(7, 7));
  // The clone answers the live node's offsets...
  EXPECT_EQ(RxIntSize(7, 7), clone->GetRemoteScrollOffset());
  SetAttribute(kId, 0, Blob(packages::OffsetBlob(0, 60)));
  EXPECT_EQ(RxIntSize(0, 60), clone->GetScrollOffset());
  // ...and passes a new one on, also when its own copy already holds it.
  clone->SetRemoteScrollOffset(RxIntSize(0, 0));
  // The clone was taken before {7, 7} was set, so its own copy never saw that value. A setter that
  // returned early on an equal local copy would leave {7, 7} on the live node.
  EXPECT_EQ(RxIntSize(0, 0), m_node->GetRemoteScrollOffset());
  clone->SetRemoteScrollOffset(RxIntSize(2, 3));
  EXPECT_EQ(RxIntSize(2, 3), m_node->GetRemoteScrollOffset());
  EXPECT_EQ(RxIntSize(2, 3), clone->GetRemoteScrollOffset());

  // Once the live node is gone the clone answers its own copies.
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  Settle();
  // The test's own reference would keep the live node alive, so it is dropped, and both the socket
  // thread and the main loop are then given a turn before the lookup confirms that the node is
  // gone.
  m_node = nullptr;
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  platform::RunLoop::Main().RunUntilIdle();
  ASSERT_FALSE(m_context->GetObject<RxScrollNode>(kId));
  // The clone was made at {0, 50}. The later {0, 60} was read through the live node and never
  // stored in the clone, so the older value returns.
  EXPECT_EQ(RxIntSize(0, 50), clone->GetScrollOffset());
  clone->SetRemoteScrollOffset(RxIntSize(8, 9));
  EXPECT_EQ(RxIntSize(8, 9), clone->GetRemoteScrollOffset());
  // The version pointer was created on the runner and is released there too; the raw clone pointer
  // is not used past this point.
  OnRunner([&] { trace.reset(); });
}

// Unlike in the clone test, m_node is held throughout, so the object outlives its remote deletion
// and can still be read.
TEST_F(RxScrollNodeTest, ADeletedNodeKeepsAnsweringItsLastValues) {
  m_node = Create(kId);
  Deliver(kId, packages::ScrollFrame(RxIntRect(1, 2, 3, 4)));
  Deliver(kId, packages::ScrollContent(RxIntSize(5, 6)));
  SetAttribute(kId, 0, Blob(packages::OffsetBlob(0, 9)));
  EXPECT_FALSE(m_node->IsDeleted());
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  Settle();
  EXPECT_TRUE(m_node->IsDeleted());
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), m_node->GetFrameRect());
  EXPECT_EQ(RxIntSize(5, 6), m_node->GetContentSize());
  EXPECT_EQ(RxIntSize(0, 9), m_node->GetScrollOffset());
}

}  // namespace
}  // namespace quorvex
