#include "client/browser/ViewportPredictor.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

struct Case {
  const char* name;
  RxIntSize content;
  RxIntRect server;
  RxIntRect client;
  RxIntRect predicted;
};

// The server viewport keeps its size and moves to the origin the replicated
// frame predicts (its rule's own table is in RepFrameTest).
TEST(ViewportPredictorTest, PredictsTheLeastMoveThatCoversTheClient) {
  const Case cases[] = {
      {"client inside: unchanged", {2000, 3000}, {100, 200, 800, 1000}, {300, 400, 320, 480}, {100, 200, 800, 1000}},
      {"scrolled right past the edge: right edges meet", {2000, 3000}, {100, 200, 800, 1000}, {700, 400, 320, 480},
       {220, 200, 800, 1000}},
      {"never past the content's right edge", {1000, 3000}, {100, 200, 800, 1000}, {900, 400, 320, 480},
       {200, 200, 800, 1000}},
      {"scrolled up and left: origins meet", {2000, 3000}, {500, 600, 800, 1000}, {300, 400, 320, 480},
       {300, 400, 800, 1000}},
      {"server narrower than the client: the clamped client x", {2000, 3000}, {100, 200, 300, 1000},
       {1900, 400, 320, 480}, {1680, 200, 300, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewportPredictor predictor;
    predictor.SetContent(c.content);
    predictor.SetServerViewport(c.server);
    predictor.SetClientViewport(c.client);
    EXPECT_EQ(predictor.GetServerViewport(), c.predicted);
  }
}

// A prediction is where the next one starts: scrolling back a little stays
// inside the predicted viewport and moves nothing.
TEST(ViewportPredictorTest, APredictionIsTheNextStartingPoint) {
  ViewportPredictor predictor;
  predictor.SetContent({2000, 3000});
  predictor.SetServerViewport({0, 0, 800, 1000});
  predictor.SetClientViewport({900, 0, 320, 480});
  EXPECT_EQ(predictor.GetServerViewport(), RxIntRect(420, 0, 800, 1000));
  predictor.SetClientViewport({850, 0, 320, 480});
  EXPECT_EQ(predictor.GetServerViewport(), RxIntRect(420, 0, 800, 1000));
  // The server's own report replaces the prediction.
  predictor.SetServerViewport({0, 0, 800, 1000});
  EXPECT_EQ(predictor.GetServerViewport(), RxIntRect(370, 0, 800, 1000));
}

}  // namespace
}  // namespace quorvex
