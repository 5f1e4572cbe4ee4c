#include "graphics/GxImageBudget.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "graphics/GxBitmap.h"
#include "graphics/GxYuvBitmap.h"
#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

TEST(GxImageBudgetTest, ChargesStopAtTheCapacityAndGoBackExactlyOnce) {
  SmartPointer<GxImageBudget> budget(new GxImageBudget(100));
  GxImageCharge a, b, c;
  EXPECT_TRUE(budget->Charge(60, &a));
  EXPECT_FALSE(budget->Charge(41, &b));
  EXPECT_EQ(b.GetBytes(), 0u);
  EXPECT_TRUE(budget->Charge(40, &b));
  EXPECT_EQ(budget->GetCharged(), 100u);
  EXPECT_EQ(budget->GetRemaining(), 0u);
  EXPECT_TRUE(budget->Charge(0, &c));

  // Moving hands the bytes over; the moved-from charge gives back nothing.
  GxImageCharge moved(std::move(a));
  a.Reset();
  EXPECT_EQ(budget->GetCharged(), 100u);
  b = std::move(moved);  // b's 40 bytes go back first
  EXPECT_EQ(budget->GetCharged(), 60u);
  EXPECT_EQ(b.GetBytes(), 60u);

  // Charging into a held charge gives its bytes back first.
  EXPECT_TRUE(budget->Charge(70, &b));
  EXPECT_EQ(budget->GetCharged(), 70u);
  EXPECT_FALSE(budget->Charge(101, &b));
  EXPECT_EQ(budget->GetCharged(), 0u);

  // A capacity below what is charged refuses until enough comes back.
  EXPECT_TRUE(budget->Charge(80, &a));
  budget->SetCapacity(50);
  EXPECT_EQ(budget->GetRemaining(), 0u);
  EXPECT_FALSE(budget->Charge(1, &c));
  a.Reset();
  EXPECT_TRUE(budget->Charge(50, &c));
}

TEST(GxImageBudgetTest, ChargesKeepTheBudgetAlive) {
  GxImageCharge charge;
  {
    SmartPointer<GxImageBudget> budget(new GxImageBudget(10));
    ASSERT_TRUE(budget->Charge(10, &charge));
  }
  EXPECT_EQ(charge.GetBytes(), 10u);
  charge.Reset();  // the last reference: gives back, then the budget goes
}

TEST(GxImageBudgetTest, ConcurrentChargesNeverPassTheCapacity) {
  SmartPointer<GxImageBudget> budget(new GxImageBudget(1000));
  std::atomic<int> granted{0};
  auto run = [&] {
    for (int i = 0; i < 2000; ++i) {
      GxImageCharge charge;
      if (budget->Charge(300, &charge)) {
        ++granted;
        EXPECT_LE(budget->GetCharged(), 1000u);
      }
    }
  };
  std::thread t1(run), t2(run), t3(run), t4(run);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(budget->GetCharged(), 0u);
}

TEST(GxImageBudgetTest, BitmapsMadeInAScopeAreChargedUntilTheyGo) {
  SmartPointer<GxImageBudget> budget(new GxImageBudget(1000));
  testing_support::LogCapture log;
  SmartPointer<GxBitmap> first, copy, outside;
  RetainPtr<platform::Image> image;
  {
    GxImageBudget::Scope scope(budget.get());
    first = GxBitmap::Create(10, 10, 0xFF102030);
    ASSERT_TRUE(first);
    EXPECT_EQ(budget->GetCharged(), 400u);
    EXPECT_FALSE(scope.Refused());
    // Refused before any memory is asked for; the decode's owner logs it.
    EXPECT_FALSE(GxBitmap::Create(10, 20, 0));
    EXPECT_TRUE(scope.Refused());
    EXPECT_TRUE(log.Lines().empty());
    copy = first->Duplicate();
    ASSERT_TRUE(copy);
    EXPECT_EQ(budget->GetCharged(), 800u);
    {
      // A null scope hides the outer one; another thread has none.
      GxImageBudget::Scope none(nullptr);
      outside = GxBitmap::Create(10, 10, 0);
      std::thread([&] { EXPECT_TRUE(GxBitmap::Create(20, 20, 0)); }).join();
    }
    EXPECT_EQ(budget->GetCharged(), 800u);
    EXPECT_FALSE(first->Duplicate());
  }
  EXPECT_TRUE(GxBitmap::Create(20, 20, 0));  // outside every scope
  EXPECT_EQ(budget->GetCharged(), 800u);
  // A platform image of a bitmap holds the bitmap, and so its charge.
  image = first->GetCGImage();
  first = nullptr;
  EXPECT_EQ(budget->GetCharged(), 800u);
  image = nullptr;
  copy = nullptr;
  EXPECT_EQ(budget->GetCharged(), 0u);
}

TEST(GxImageBudgetTest, OwnedYuvPlanesAreChargedAndWrappedOnesAreNot) {
  SmartPointer<GxImageBudget> budget(new GxImageBudget(500));
  uint8_t y[16 * 16] = {}, u[8 * 8] = {}, v[8 * 8] = {};
  GxImageBudget::Scope scope(budget.get());
  {
    SmartPointer<GxYuvBitmap> copied(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 16, 16, y, u, v, 16, 8, 8, true));
    EXPECT_TRUE(copied->yPlane);
    EXPECT_EQ(budget->GetCharged(), 16u * 16 + 2 * 8 * 8);
    SmartPointer<GxYuvBitmap> wrapped(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 16, 16, y, u, v, 16, 8, 8, false));
    EXPECT_EQ(budget->GetCharged(), 16u * 16 + 2 * 8 * 8);
    SmartPointer<GxYuvBitmap> refused(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 16, 16, y, u, v, 16, 8, 8, true));
    EXPECT_FALSE(refused->yPlane);
    EXPECT_TRUE(scope.Refused());
  }
  EXPECT_EQ(budget->GetCharged(), 0u);
}

}  // namespace
}  // namespace quorvex
