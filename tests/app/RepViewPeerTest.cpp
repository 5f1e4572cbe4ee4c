// A page view and its frames over a real session with the independent
// rendering peer (testing/peers/render_peer.py): the peer replicates frames
// with attributes, sends view and frame packages built from its own reading
// of the wire format, re-parents and deletes frames, decodes what the
// device sends by kind, and answers a script request by its id.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;

// Joins a started peer process, a connected session and one view. Tests steer the peer with JSON
// commands and read back the event lines it prints, so every check on outgoing data rests on the
// peer's decoding and not on this program's own reader.
class ViewPeerTest : public integration_test::PeerSessionTest {
 protected:
  ViewPeerTest() : PeerSessionTest("view-peer-test") {}

  void TearDown() override {
    // The list can include a frame that the peer has already deleted, so DeleteRepFrame has to
    // accept that. Frames go before the view they belong to.
    for (auto& frame : m_frames) frame->DeleteRepFrame();
    m_frames.clear();
    if (m_view) m_view->Delete();
    m_view = nullptr;
    PeerSessionTest::TearDown();
    // Runs what the tear-down left queued on the main loop while the fixture's members still
    // exist.
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Stops at the first failed step, but only for itself. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that the test ends as well instead of using a null view.
  void ConnectView() {
    ASSERT_TRUE(m_peer.Start({"--handshake"}));
    SmartPointer<SocketStream> stream = ConnectToPeer();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
    // The view is created only after the session has reported completion.
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    RepView::InitSettings settings;
    settings.activated = true;
    settings.pageId = 3;
    m_view = RepView::NewFromLocal(&m_callback, m_session->GetContext().get(), RxIntRect(0, 0, 320, 480),
                                   "http://page.test/", settings);
    ASSERT_TRUE(m_view);
    // Kept as text because it is pasted into JSON commands and search patterns.
    m_id = std::to_string(m_view->GetRepObject()->GetObjectId());
    // Waits until the peer has seen the creation, so later commands can name the view. The commas
    // inside the patterns end the numbers; without them id 12 would also match 123.
    ASSERT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":3,", "\"id\":" + m_id + ","}));
  }

  // The peer creates a frame of the view; it is made here, on the main
  // thread, once its object exists.
  SmartPointer<RepFrame> PeerFrame(uint32_t id, uint32_t parent, const std::string& extra = "") {
    // Attribute 0 is the parent frame, with 0 for a top frame, and attribute 2 is the view. Text
    // in extra lands inside the attributes object and so must begin with a comma. EXPECT is used
    // because an ASSERT cannot return from a function with a result.
    EXPECT_TRUE(Command("{\"cmd\":\"create\",\"id\":" + std::to_string(id) +
                        ",\"priority\":16,\"type\":\"frame\",\"attributes\":{\"0\":" + std::to_string(parent) +
                        ",\"2\":" + m_id + extra + "}}"));
    SmartPointer<RepObject> object = WaitForObject(id);
    if (!object) return nullptr;
    SmartPointer<RepFrame> frame = RepFrame::NewFromRemote(object);
    // Remembered for TearDown. A null result is passed on, and the tests assert on it.
    if (frame) m_frames.push_back(frame);
    return frame;
  }

  bool WaitForCall(const std::string& call) {
    return replication_test::Eventually([&] { return m_log.CountOf(call) > 0; });
  }

  // Declared ahead of the recorder that is built from it, so it exists first and is destroyed
  // last.
  view_test::CallLog m_log;
  view_test::ViewRecorder m_callback{m_log};
  SmartPointer<RepView> m_view;
  std::vector<SmartPointer<RepFrame>> m_frames;
  std::string m_id;
};

TEST_F(ViewPeerTest, ViewPackagesBothWays) {
  ASSERT_NO_FATAL_FAILURE(ConnectView());
  const std::vector<std::string> creation =
      m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":3,", "\"id\":" + m_id + ","});
  // Exactly one creation may have been sent. The page id 3 from the settings must appear in it as
  // attribute 11.
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_TRUE(Has(creation[0], "{\"key\":-1,\"value\":{\"t\":\"str\",\"v\":\"view\"}}")) << creation[0];
  EXPECT_TRUE(Has(creation[0], "{\"key\":11,\"value\":{\"t\":\"i32\",\"v\":3}}")) << creation[0];
  EXPECT_TRUE(Has(creation[0], "\"priority\":16"));

  m_view->GoBackOrForward(-1);
  ASSERT_TRUE(WaitForEvent({"\"event\":\"view_package\"", "\"kind\":40,\"name\":\"back_or_forward\","
                            "\"fields\":{\"offset\":-1}}"}));
  m_view->RestoreNavigationHistory({{"http://a/", "A"}, {"http://b/", "B"}}, 1);
  ASSERT_TRUE(WaitForEvent({"\"event\":\"view_package\"", "\"name\":\"restore_history\","
                            "\"fields\":{\"index\":1,\"items\":[[\"http://a/\",\"A\"],[\"http://b/\",\"B\"]]}}"}));

  ASSERT_TRUE(Command("{\"cmd\":\"view\",\"id\":" + m_id +
                      ",\"kind\":\"alert\",\"fields\":{\"message\":\"hello\"}}"));
  EXPECT_TRUE(WaitForCall("OnShowAlertDialog(hello)"));
  ASSERT_TRUE(Command("{\"cmd\":\"view\",\"id\":" + m_id +
                      ",\"kind\":\"show_popup_menu\",\"fields\":{\"menu\":{\"item_height\":18,\"selected\":0,"
                      "\"items\":[{\"type\":0,\"action\":1,\"enabled\":true,\"label\":\"Red\"}]},"
                      "\"bounds\":[1,2,3,4]}}"));
  EXPECT_TRUE(WaitForCall("OnShowPopupMenu(18|0|0|{0,1,1,0,Red}|1,2,3,4)"));
  // An acknowledged input event is answered with its id.
  BrowserInputEvent event(BrowserInputEvent::kClick, 5, 6, 5, 6, BrowserInputEvent::kAcknowledgeModifier);
  BlockStream stream;
  stream << PackValue(event);
  // The event is packed by the device's own writer, and the whole stream is copied out so it can
  // travel as hex inside a JSON command.
  std::string payload(stream.GetSize(), '\0');
  BlockStream::Iterator it = stream.GetIterator();
  it.GetData(payload.data(), static_cast<uint32_t>(payload.size()));
  // The tagged blob's two header bytes come off; the peer writes its own.
  const std::string hex = testing_support::ToHex(payload.substr(2));
  ASSERT_TRUE(Command("{\"cmd\":\"view\",\"id\":" + m_id + ",\"kind\":\"input_event\",\"fields\":{\"event\":\"" +
                      hex + "\"}}"));
  // The acknowledgement must carry the id of this very event, which reached the peer inside the
  // packed bytes.
  EXPECT_TRUE(WaitForEvent({"\"event\":\"view_package\"", "\"name\":\"input_event_ack\","
                            "\"fields\":{\"event_id\":" + std::to_string(event.GetId()) + "}}"}));
  // Looks back over every view package the peer has reported so far: none may have failed to
  // decode or had bytes left over.
  for (const std::string& line : m_peer.LinesWith({"\"event\":\"view_package\""})) {
    EXPECT_FALSE(Has(line, "\"error\"")) << line;
    EXPECT_FALSE(Has(line, "\"trailing\"")) << line;
  }
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(ViewPeerTest, FramesAreReplicatedReparentedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(ConnectView());
  // The extra attribute 7 is the canvas id checked below.
  SmartPointer<RepFrame> main = PeerFrame(9001, 0, ",\"7\":4242");
  ASSERT_TRUE(main);
  SmartPointer<RepFrame> child = PeerFrame(9002, 9001);
  SmartPointer<RepFrame> other = PeerFrame(9003, 0);
  ASSERT_TRUE(child && other);
  EXPECT_EQ(main->GetCanvasId(), 4242u);
  // PeerFrame waits for each object and makes its frame before the next one is asked for, so the
  // order of calls is fixed: new, then create, parent before child.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnNewFrame(9001)", "OnCreateFrame(9001)", "OnNewFrame(9002)",
                                                    "OnCreateFrame(9002)", "OnNewFrame(9003)",
                                                    "OnCreateFrame(9003)"}));
  ASSERT_TRUE(Command("{\"cmd\":\"view\",\"id\":" + m_id + ",\"kind\":\"main_frame_id\",\"fields\":{\"frame\":9001}}"));
  // The main frame is named by a package of its own, which arrives some time after the command,
  // hence the polling.
  EXPECT_TRUE(replication_test::Eventually([&] { return m_view->GetMainFrame() == main; }));

  // Frame packages both ways.
  ASSERT_TRUE(Command("{\"cmd\":\"frame\",\"id\":9001,\"kind\":\"frame_rect\",\"fields\":{\"rect\":[0,0,320,900]}}"));
  EXPECT_TRUE(WaitForCall("OnSetFrameRect(9001|0,0,320,900)"));
  main->SetClientViewport(RxIntRect(0, 100, 320, 480));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"frame_package\"", "\"id\":9001,",
                            "\"name\":\"client_viewport\",\"fields\":{\"rect\":[0,100,320,480]}}"}));

  // The peer moves the child under the other top frame.
  ASSERT_TRUE(Command("{\"cmd\":\"frame\",\"id\":9002,\"kind\":\"parent\",\"fields\":{\"parent\":9003}}"));
  EXPECT_TRUE(WaitForCall("OnSetParentFrameId(9002|9003)"));
  EXPECT_EQ(child->GetParent(), other);
  // It deletes the child.
  ASSERT_TRUE(Command("{\"cmd\":\"delete\",\"id\":9002,\"priority\":16}"));
  EXPECT_TRUE(WaitForCall("OnDeleteFrame(9002)"));
  EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, 9002));
  // The child had moved under this frame, so its deletion must also take it out of the new
  // parent's list.
  EXPECT_TRUE(other->GetChildren().empty());
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(ViewPeerTest, ScriptRequestIsAnsweredByItsId) {
  // Set before any socket-thread reader exists.
  m_callback.frames.answerWith = "42";
  ASSERT_NO_FATAL_FAILURE(ConnectView());
  SmartPointer<RepFrame> main = PeerFrame(9101, 0);
  ASSERT_TRUE(main);
  // A start value that no answer uses, so a call that never stored a result can be told from one
  // that returned an empty string.
  std::string result = "unset";
  // The call blocks until its answer arrives, so it runs on a second thread while this one plays
  // the answering side.
  std::thread caller([&] { result = main->ExecuteJavaScriptWithReturn("document.title", 60000); });
  std::string request;
  const bool asked = WaitForEvent({"\"event\":\"frame_package\"", "\"id\":9101,", "\"name\":\"script_request\""},
                                  &request);
  std::string id;
  if (asked) {
    const std::string key = "\"request\":";
    const size_t at = request.find(key) + key.size();
    // The id ends at the next comma or closing brace, so its place in the object does not matter:
    // from "request":12, the text 12 is taken.
    id = request.substr(at, request.find_first_of(",}", at) - at);
    EXPECT_TRUE(Has(request, "\"script\":\"document.title\"")) << request;
    EXPECT_TRUE(Command("{\"cmd\":\"frame\",\"id\":9101,\"kind\":\"script_answer\",\"fields\":{\"request\":" + id +
                        ",\"result\":\"Test page\"}}"));
  }
  // Joined before the assertion, since returning with a running std::thread would end the process.
  // The join also makes result safe to read here.
  caller.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(result, "Test page");
  // Told to, the peer answers by itself, by the request's id.
  ASSERT_TRUE(Command("{\"cmd\":\"script_answers\",\"result\":\"auto\"}"));
  EXPECT_EQ(main->ExecuteJavaScriptWithReturn("location.href", 60000), "auto");
  // Both answered requests must have left the table of pending ones.
  EXPECT_EQ(main->GetPendingScriptRequestCountForTesting(), 0u);
  // The server's own request is answered through the frame's callback.
  ASSERT_TRUE(Command("{\"cmd\":\"frame\",\"id\":9101,\"kind\":\"script_request\",\"fields\":{\"request\":77,"
                      "\"script\":\"6*7\"}}"));
  // The script is not run here: "42" is the recorder's prepared answer. What counts is that it
  // goes back under the peer's own id, 77.
  EXPECT_TRUE(WaitForEvent({"\"event\":\"frame_package\"", "\"name\":\"script_answer\","
                            "\"fields\":{\"request\":77,\"result\":\"42\"}}"}));
}

}  // namespace
}  // namespace quorvex
