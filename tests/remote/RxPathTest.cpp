/*
 * Feeds encoded command packages to a path object and compares the platform path it builds,
 * element by element. A package starts with a kind number followed by its operands. The fixture
 * announces one path, delivers packages to it and waits for the shared runner to apply them before
 * anything is read. Packages add to what is already there, so tests that need a fresh start send
 * kind 8 first, which empties the path. The last test builds its shapes locally, with no packages
 * at all.
 */
#include "remote/replay/RxPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "remote/replay/RxGradient.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using platform::Path;
using testing_support::HexBytes;
using testing_support::LogCapture;
using testing_support::RenderCommandBody;
using Kind = Path::ElementType;

constexpr uint32_t kPathId = 51;
constexpr uint32_t kOtherPathId = 52;
constexpr uint32_t kGradientId = 53;

// An element with up to three points.
Path::Element E(Kind type, std::initializer_list<platform::Point> points) {
  Path::Element element{type, {}};
  int i = 0;
  for (const platform::Point& p : points) element.points[i++] = p;
  return element;
}

// Returns a copy, so the list outlives the path it came from, as the shape comparison below needs.
std::vector<Path::Element> ElementsOf(const platform::Path& path) { return path.Elements(); }

class RxPathTest : public RxContextFixture {
 protected:
  void SetUp() override {
    // The base comes first because Announce uses the context and the fake that it sets up.
    RxContextFixture::SetUp();
    m_path = Announce(kPathId);
    ASSERT_TRUE(m_path);
  }

  void TearDown() override {
    // The path goes first, then the socket thread gets a turn to finish its destruction, and only
    // then may the base take the context down.
    m_path = nullptr;
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
  }

  SmartPointer<RxPathCG> Announce(uint32_t id) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kPath))));
    SmartPointer<RxPath> path = m_context->GetObject<RxPath>(id);
    // The cast is unchecked and relies on the registry making an RxPathCG for every kPath object.
    // A failed lookup stays null through it, so callers test the result.
    return SmartPointer<RxPathCG>(static_cast<RxPathCG*>(path.get()));
  }

  // Delivers the packages and waits until the runner has applied them.
  void Send(uint32_t id, const std::vector<std::vector<uint8_t>>& packages) {
    // A failed ASSERT leaves only Send, not the test that called it. All packages are delivered
    // before the single wait, so a batch is seen only as a whole.
    for (const auto& bytes : packages) ASSERT_TRUE(m_rep->DeliverPackage(id, bytes));
    ASSERT_TRUE(DrainSharedRunner());
  }
  void Send(const std::vector<std::vector<uint8_t>>& packages) { Send(kPathId, packages); }

  static std::vector<uint8_t> Op(const RenderCommandBody& body) { return body.Bytes(); }

  std::vector<Path::Element> Elements() const { return m_path->GetCGPath().Elements(); }

  SmartPointer<RxPathCG> m_path;
};

// The floats are little-endian: the bytes 00 00 20 41 are 0x41200000, which is 10, and 00 00 f0 41
// are 30.
TEST_F(RxPathTest, PackagesFromTheirWireBytes) {
  // Move to (10, 20), line to (30, 20), close; each point a tagged 8-byte blob.
  Send({HexBytes("0a 0e08 00002041 0000a041"), HexBytes("04 0e08 0000f041 0000a041"), HexBytes("09")});
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{10, 20}}), E(Kind::kLineTo, {{30, 20}}),
                                        E(Kind::kCloseSubpath, {})}),
            Elements());
  // Rectangle (1, 2, 3, 4) then a translation by (5, 6).
  Send({HexBytes("08"), HexBytes("06 0e10 0000803f 00000040 00004040 00008040"), HexBytes("0b 0e08 0000a040 0000c040")});
  // Kind 8 removed the first shape. The rectangle's corners (1, 2), (4, 2), (4, 6) and (1, 6) each
  // move by (5, 6), which gives (6, 8), (9, 8), (9, 12) and (6, 12).
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{6, 8}}), E(Kind::kLineTo, {{9, 8}}),
                                        E(Kind::kLineTo, {{9, 12}}), E(Kind::kLineTo, {{6, 12}}),
                                        E(Kind::kCloseSubpath, {})}),
            Elements());
}

// Each building kind lands as the platform operation it names.
TEST_F(RxPathTest, EveryKindBuildsItsOperation) {
  struct Case {
    std::string name;
    std::vector<uint8_t> package;
    std::vector<Path::Element> expected;  // after a move to (0, 0)
  };
  const std::vector<Case> cases = {
      {"line", Op(RenderCommandBody(4).FloatPoint(3, 4)), {E(Kind::kLineTo, {{3, 4}})}},
      {"quad", Op(RenderCommandBody(5).FloatPoint(1, 2).FloatPoint(3, 4)), {E(Kind::kQuadCurveTo, {{1, 2}, {3, 4}})}},
      {"cubic",
       Op(RenderCommandBody(2).FloatPoint(1, 2).FloatPoint(3, 4).FloatPoint(5, 6)),
       {E(Kind::kCurveTo, {{1, 2}, {3, 4}, {5, 6}})}},
      {"move", Op(RenderCommandBody(10).FloatPoint(7, 8)), {E(Kind::kMoveTo, {{7, 8}})}},
      {"close", Op(RenderCommandBody(9)), {E(Kind::kCloseSubpath, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The move gives lines and curves a starting point. It stays in the result, so the "move" case
    // ends with two move elements in a row.
    Send({Op(RenderCommandBody(8)), Op(RenderCommandBody(10).FloatPoint(0, 0)), c.package});
    std::vector<Path::Element> expected{E(Kind::kMoveTo, {{0, 0}})};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(expected, Elements());
  }

  // Shapes: compared with the platform path built the same way.
  auto same = [](auto build) {
    // The platform's own output is the reference, so the test need not fix how an ellipse or arc
    // is split into curves.
    platform::RefPtr<platform::MutablePath> path = platform::MutablePath::Create();
    build(*path);
    return ElementsOf(*path);
  };
  Send({Op(RenderCommandBody(8)), Op(RenderCommandBody(3).FloatRect(0, 0, 20, 10))});
  EXPECT_EQ(same([](platform::MutablePath& p) { p.AddEllipseInRect(platform::Rect(0, 0, 20, 10)); }), Elements());
  Send({Op(RenderCommandBody(8)), Op(RenderCommandBody(0).FloatPoint(50, 50).F32(20).F32(0).F32(1.5f).Bool(true))});
  EXPECT_EQ(same([](platform::MutablePath& p) { p.AddArc({50, 50}, 20, 0, 1.5f, true); }), Elements());
  // This arc is tangent to the line from the current point to (10, 0) and the line on to (10, 10),
  // so both sides need the same move first.
  Send({Op(RenderCommandBody(8)), Op(RenderCommandBody(10).FloatPoint(0, 0)),
        Op(RenderCommandBody(1).FloatPoint(10, 0).FloatPoint(10, 10).F32(4))});
  EXPECT_EQ(same([](platform::MutablePath& p) {
              p.MoveTo({0, 0});
              p.AddArcToPoint({10, 0}, {10, 10}, 4);
            }),
            Elements());
  // Matrix elements 0, 1, 4, 5, 12, 13: scale 2 and 3, move by (10, 20).
  const double m[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1};
  Send({Op(RenderCommandBody(8)), Op(RenderCommandBody(10).FloatPoint(1, 1)), Op(RenderCommandBody(12).Matrix(m))});
  // The point (1, 1) becomes 1 * 2 + 10 = 12 and 1 * 3 + 20 = 23: scaled first, then moved.
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{12, 23}})}), Elements());
}

TEST_F(RxPathTest, PackagesThatChangeNothing) {
  Send({Op(RenderCommandBody(9))});
  EXPECT_TRUE(Elements().empty()) << "close on an empty path";
  // One element is put in first, so that a bad package that emptied the path would be noticed as
  // well.
  Send({Op(RenderCommandBody(10).FloatPoint(1, 1))});
  const std::vector<Path::Element> before = Elements();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The arcs have an infinite or NaN end angle, then start angle. Kind 13 is one above the highest
  // kind used in these tests, and the last package lacks even a kind.
  const std::vector<std::vector<uint8_t>> ignored = {
      Op(RenderCommandBody(0).FloatPoint(5, 5).F32(3).F32(0).F32(inf).Bool(false)),
      Op(RenderCommandBody(0).FloatPoint(5, 5).F32(3).F32(0).F32(nan).Bool(false)),
      Op(RenderCommandBody(0).FloatPoint(5, 5).F32(3).F32(nan).F32(1).Bool(false)),
      Op(RenderCommandBody(0).FloatPoint(5, 5).F32(3).F32(-inf).F32(1).Bool(false)),
      // Cut short: the bool is missing, then half a point.
      Op(RenderCommandBody(0).FloatPoint(5, 5).F32(3).F32(0).F32(1)),
      HexBytes("04 0e08 00002041"),
      Op(RenderCommandBody(13).FloatPoint(5, 5)),
      {},
  };
  // Sent as one batch, so a failure shows that some package had an effect but not which one.
  Send(ignored);
  EXPECT_EQ(before, Elements());
}

TEST_F(RxPathTest, AssignCopiesOnlyAnotherPath) {
  SmartPointer<RxPathCG> other = Announce(kOtherPathId);
  ASSERT_TRUE(other);
  // Gives kind 7 an id that exists but belongs to another type, while 99 below is never announced.
  // The two fail at different steps and log different warnings.
  ASSERT_TRUE(m_rep->Announce(kGradientId, PackValue(static_cast<int>(RxContextType::kGradient))));
  Send(kOtherPathId, {Op(RenderCommandBody(6).FloatRect(0, 0, 4, 4))});
  Send({Op(RenderCommandBody(10).FloatPoint(9, 9))});
  const std::vector<Path::Element> before = Elements();

  // Starts after the setup packages, because the whole list of lines is compared and any earlier
  // message would break the match.
  LogCapture log;
  Send({Op(RenderCommandBody(7).U32(kGradientId)), Op(RenderCommandBody(7).U32(99))});
  EXPECT_EQ(before, Elements());
  EXPECT_EQ((std::vector<std::string>{"WARNING! RxObject type not match, real object type:1004, tested object type:1007",
                                      "WARNING! deserialize RxObject:99 failed."}),
            log.Lines());

  Send({Op(RenderCommandBody(7).U32(kOtherPathId))});
  EXPECT_EQ(other->GetCGPath().Elements(), Elements());
  // A copy: later changes of the source do not reach it.
  Send(kOtherPathId, {Op(RenderCommandBody(8))});
  // The source is empty now, but the copy still has the rectangle's move, three lines and close.
  EXPECT_EQ(5u, Elements().size());
}

TEST_F(RxPathTest, PlacingAtAnOriginAndReplacingThePlatformPath) {
  Send({Op(RenderCommandBody(10).FloatPoint(1, 2))});
  platform::RefPtr<Path> atZero = m_path->GetCGPathByOrigin(RxFloatPoint(0, 0));
  // At a zero origin the object hands out its own platform path without copying. Any other origin
  // tried here gives a new one, with y going from 2 to 2.5.
  EXPECT_EQ(&m_path->GetCGPath(), atZero.get());
  platform::RefPtr<Path> moved = m_path->GetCGPathByOrigin(RxFloatPoint(0, 0.5f));
  EXPECT_NE(atZero.get(), moved.get());
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{1, 2.5}})}), moved->Elements());

  // A translation moves only what was there; the earlier path keeps its shape.
  Send({Op(RenderCommandBody(11).FloatSize(5, 5)), Op(RenderCommandBody(4).FloatPoint(0, 0))});
  // The move goes from (1, 2) to (6, 7), while the line added after the translation keeps its (0,
  // 0).
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{6, 7}}), E(Kind::kLineTo, {{0, 0}})}), Elements());
  // atZero was the object's own path a moment ago, so a translation must put a new platform path
  // in its place. Editing in place would change shapes that callers still hold.
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{1, 2}})}), atZero->Elements());
  Send({Op(RenderCommandBody(8))});
  EXPECT_TRUE(Elements().empty());
}

TEST_F(RxPathTest, ServerDeletionDropsOnlyTheRegistrysReference) {
  Send({Op(RenderCommandBody(10).FloatPoint(1, 2))});
  ASSERT_TRUE(m_rep->DeleteRemote(kPathId));
  // The deletion passes through both the shared runner and the socket thread, so both are waited
  // for before the path is read.
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ(1u, m_path->GetCGPath().Elements().size());
  // The last holder's release ends it and takes it out of the table.
  m_path = nullptr;
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_FALSE(m_context->GetObject<RxPath>(kPathId));
}

TEST(RxPathShapes, RectanglesAndRoundedRectangles) {
  // A rectangle with zero width or negative height gives an empty path, not a flat or flipped one.
  // The rounded form below keeps the same rule.
  SmartPointer<RxPathCG> empty = RxPathCG::CreateRectangle(RxFloatRect(1, 1, 0, 5));
  EXPECT_TRUE(empty->GetCGPath().IsEmpty());
  EXPECT_TRUE(RxPathCG::CreateRoundedRectangle(RxFloatRect(1, 1, 5, -1), {}, {}, {}, {})->GetCGPath().IsEmpty());

  const RxFloatSize r(10, 10);
  SmartPointer<RxPathCG> round = RxPathCG::CreateRoundedRectangle(RxFloatRect(0, 0, 100, 50), r, r, r, r);
  const std::vector<Path::Element>& elements = round->GetCGPath().Elements();
  // One move, four edges, four corner curves and one close.
  ASSERT_EQ(10u, elements.size());
  EXPECT_EQ(E(Kind::kMoveTo, {{10, 0}}), elements[0]);
  int lines = 0, curves = 0;
  for (const auto& element : elements) {
    lines += element.type == Kind::kLineTo;
    curves += element.type == Kind::kCurveTo;
  }
  EXPECT_EQ(4, lines);
  EXPECT_EQ(4, curves);
  ASSERT_EQ(Kind::kCurveTo, elements[2].type);
  // The top right corner curve. The top edge stops at 100 - 10 = 90, and the usual circle factor
  // of about 0.552 puts the first control point 5.52 further, at 95.52. The second lies at 10 -
  // 5.52 = 4.48 down the right side.
  EXPECT_NEAR(95.52, elements[2].points[0].x, 1e-4);
  EXPECT_EQ(0, elements[2].points[0].y);
  EXPECT_EQ(100, elements[2].points[1].x);
  EXPECT_NEAR(4.48, elements[2].points[1].y, 1e-4);
  EXPECT_EQ((platform::Point{100, 10}), elements[2].points[2]);
  EXPECT_EQ(Kind::kCloseSubpath, elements[9].type);

  // Top radii wider than the rectangle together: a plain rectangle.
  SmartPointer<RxPathCG> plain = RxPathCG::CreateRoundedRectangle(RxFloatRect(0, 0, 100, 50), RxFloatSize(60, 10),
                                                                  RxFloatSize(60, 10), r, r);
  // The top radii need 60 + 60 = 120 of a width of 100. All rounding is then dropped, even for the
  // bottom corners, whose radii would fit.
  EXPECT_EQ(RxPathCG::CreateRectangle(RxFloatRect(0, 0, 100, 50))->GetCGPath().Elements(),
            plain->GetCGPath().Elements());
  // Fixed points as well, since the comparison above would still pass if both factories went wrong
  // in the same way.
  EXPECT_EQ((std::vector<Path::Element>{E(Kind::kMoveTo, {{0, 0}}), E(Kind::kLineTo, {{100, 0}}),
                                        E(Kind::kLineTo, {{100, 50}}), E(Kind::kLineTo, {{0, 50}}),
                                        E(Kind::kCloseSubpath, {})}),
            plain->GetCGPath().Elements());

  // A local path from the factory, and the fixed answers of the queries.
  RxPath* local = RxPath::CreateRemote(nullptr);
  // The smart pointer must take its reference before the self reference is released, or that
  // release would be the last one.
  SmartPointer<RxPath> held(local);
  local->Release();
  local->MoveTo(RxFloatPoint(1, 1));
  // These answers ignore the contents: IsEmpty stays true even after a move. Code that needs the
  // real shape has to read the platform path.
  EXPECT_TRUE(held->IsEmpty());
  EXPECT_FALSE(held->HasCurrentPoint());
  EXPECT_FALSE(held->Contains(RxFloatPoint(1, 1), kWindRuleNonZero));
  EXPECT_EQ(RxFloatRect(), held->BoundingRect());
}

}  // namespace
}  // namespace quorvex
