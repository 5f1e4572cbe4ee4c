/*
 * Puts narrating delegates between the page's media and document elements and the client library's
 * own delegates, then drives a scripted run of them. RegisterMediaNarration installs two
 * factories, and the delegates they make pass an event to the library's delegate first and act on
 * it afterwards. The player's narrator stands in for a local player by posting position updates,
 * and the document writer streams the bytes to a file. Both leave their results in one shared
 * MediaState, which NarrateMedia waits on while it sends play, pause and seek and counts what the
 * server received. Registration has to come before the elements appear.
 */
#include "tools/demo/MediaNarration.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "base/memory/SmartPointer.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "remote/elements/RxExternalObject.h"
#include "remote/context/RxLogText.h"
#include "remote/elements/RxMediaPlayer.h"
#include "tools/demo/Say.h"

using namespace quorvex;

namespace talvo_demo {

namespace {

// A document larger than this is not written: the partial file is removed.
constexpr uint64_t kMaxDocumentBytes = 64ull << 20;
// How many position updates the local player makes after each change.
constexpr int kPositionUpdates = 3;
// Seconds of media between two updates while playing.
constexpr float kPositionStep = 0.25f;

// What the narrating delegates saw (main thread).
struct MediaState {
  // The last player created and not yet deleted.
  RxMediaPlayer* player = nullptr;
  // Set at the first source that is not empty and not cleared when a player goes, which is why
  // NarrateMedia checks the player as well.
  bool sourceSet = false;
  // A running total over the players; NarrateMedia compares it before and after a step instead of
  // resetting it.
  int positionUpdates = 0;
  int documentsWritten = 0;
};

// Made at first use and not destroyed at exit, so a delegate called late in the shutdown still
// finds it. There is no lock: it belongs to the main thread.
MediaState& State() {
  static MediaState* state = new MediaState();
  return *state;
}

using talvo_demo::Say;

// A 320 by 180 box placed at 0,40 reads "320 x 180 at (0, 40)".
std::string RectText(const RxIntRect& r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " +
         std::to_string(r.y) + ")";
}

// One per media element, standing in for the device's local player; passes
// every event on to the client library's delegate of the element (when
// there is one) and frees itself at the element's will-delete.
class PlayerNarrator final : public RxMediaPlayerRemoteDelegate {
 public:
  // The inner delegate may be null, when the library has no factory; the narrator then works
  // alone.
  explicit PlayerNarrator(RxMediaPlayerRemoteDelegate* inner) : m_inner(inner) {}
  void RxMediaPlayerDidCreate(RxMediaPlayer* player) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxMediaPlayerDidCreate(player);
    // With several players on a page the latest one replaces the others here, and it is the one
    // NarrateMedia later presses play on.
    State().player = player;
    Say("page: media player 0x%08x appeared (controls %s, volume %.0f%%)", player->ObjectId(),
        player->GetControls() ? "shown" : "hidden", player->GetVolume() * 100);
  }
  void RxMediaPlayerDidSetParentFrame(RxMediaPlayer* player, uint32_t frameId) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetParentFrame(player, frameId);
    Say("page: media player 0x%08x sits in frame 0x%08x", player->ObjectId(), frameId);
  }
  void RxMediaPlayerDidSetFrameRect(RxMediaPlayer* player, const RxIntRect& rect) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetFrameRect(player, rect);
    Say("page: media player 0x%08x placed: %s", player->ObjectId(), RectText(rect).c_str());
  }
  void RxMediaPlayerDidSetSource(RxMediaPlayer* player, std::string source, std::string headers,
                                 std::string cookie) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxMediaPlayerDidSetSource(player, source, headers, cookie);
    // An empty source does not count as set, so NarrateMedia goes on waiting for a real one.
    if (source.empty()) {
      Say("page: media player 0x%08x has no source the device may open", player->ObjectId());
      return;
    }
    State().sourceSet = true;
    // The cookie and the headers belong to the player's request: only
    // their sizes are told.
    Say("page: media player 0x%08x will play %s (its request carries a %zu-byte cookie and %zu bytes of extra "
        "headers, not shown)",
        player->ObjectId(), RxEscapeLogText(source).c_str(), cookie.size(), headers.size());
  }
  void RxMediaPlayerDidSetPlayState(RxMediaPlayer* player, bool playing) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetPlayState(player, playing);
    // Stored before the updates are posted, because UpdatePositionSoon takes its step from it: a
    // paused player repeats one position, a playing one advances.
    m_playing = playing;
    Say("page: the server %s media player 0x%08x", playing ? "plays" : "pauses", player->ObjectId());
    UpdatePositionSoon(player);
  }
  void RxMediaPlayerDidSetCurrentTime(RxMediaPlayer* player, float time) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetCurrentTime(player, time);
    // The new time has to be stored first, since the updates start from it.
    m_position = time;
    Say("page: the server moves media player 0x%08x to %.1f s", player->ObjectId(), time);
    UpdatePositionSoon(player);
  }
  void RxMediaPlayerDidSetRate(RxMediaPlayer* player, float rate) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetRate(player, rate);
    Say("page: the server sets media player 0x%08x's rate to %.2f", player->ObjectId(), rate);
    // The rate is written straight back to the player. It leaves the position alone, so no updates
    // are posted.
    player->SetRate(rate);
  }
  void RxMediaPlayerWillDelete(RxMediaPlayer* player) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxMediaPlayerWillDelete(player);
    // Cleared just when it is still this player; a newer one may have taken its place and must
    // stay.
    if (State().player == player) State().player = nullptr;
    // The factory made this object with new and keeps no pointer to it. This has to be the last
    // statement, since no member may be used afterwards.
    delete this;
  }
  // Passed on unnarrated.
  void RxMediaPlayerDidSetZIndex(RxMediaPlayer* player, uint32_t z) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetZIndex(player, z);
  }
  void RxMediaPlayerDidSetVisible(RxMediaPlayer* player, bool visible) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetVisible(player, visible);
  }
  void RxMediaPlayerDidSetControls(RxMediaPlayer* player, bool shown) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetControls(player, shown);
  }
  void RxMediaPlayerDidSetMute(RxMediaPlayer* player, bool muted) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetMute(player, muted);
  }
  void RxMediaPlayerDidSetVolume(RxMediaPlayer* player, float volume) override {
    if (m_inner) m_inner->RxMediaPlayerDidSetVolume(player, volume);
  }
  void RxMediaPlayerDidEnterFullscreen(RxMediaPlayer* player) override {
    if (m_inner) m_inner->RxMediaPlayerDidEnterFullscreen(player);
  }
  void RxMediaPlayerDidExitFullscreen(RxMediaPlayer* player) override {
    if (m_inner) m_inner->RxMediaPlayerDidExitFullscreen(player);
  }

 private:
  // The local player's periodic position updates, which come after the
  // change that caused them, as a player's timer would make them.
  void UpdatePositionSoon(RxMediaPlayer* player) {
    // A seek to 30 s while playing posts 30.00, 30.25 and 30.50; while paused the step is 0 and it
    // posts 30.00 three times.
    const float start = m_position;
    const float step = m_playing ? kPositionStep : 0.0f;
    // Moved on now and not in the closure, so a second change that comes before the closure runs
    // starts from the right place. After the seek above it is 30.5.
    m_position = start + step * (kPositionUpdates - 1);
    // Keeps the player alive until the closure has run. The closure takes no pointer to the
    // narrator, which may have deleted itself by then.
    SmartPointer<RxMediaPlayer> held(player);
    TaskRunner::PostClosureInMainThread(FROM_HERE, [held, start, step] {
      for (int i = 0; i < kPositionUpdates; ++i) held->SetCurrentTime(start + step * static_cast<float>(i));
      // Counted after the calls, so that a waiter who sees the new total knows the updates were
      // made.
      State().positionUpdates += kPositionUpdates;
    });
  }

  RxMediaPlayerRemoteDelegate* const m_inner;
  bool m_playing = false;
  float m_position = 0;
};

class PlayerFactory final : public RxMediaPlayerRemoteDelegateFactory {
 public:
  // The client library's factory, or null; asked again for each new element, so the wrapped
  // delegates are not shared.
  RxMediaPlayerRemoteDelegateFactory* library = nullptr;
  RxMediaPlayerRemoteDelegate* CreateRxMediaPlayerRemoteDelegate() override {
    return new PlayerNarrator(library ? library->CreateRxMediaPlayerRemoteDelegate() : nullptr);
  }
};

// One per document element: writes the file to the document directory by
// the element's safe basename, never over an existing file. Frees itself at will-delete; a file not
// complete by then is removed. Every event also goes to the client
// library's delegate when there is one (its document view shows the file
// in place).
class DocumentWriter final : public RxExternalObjectRemoteDelegate {
 public:
  explicit DocumentWriter(RxExternalObjectRemoteDelegate* inner) : m_inner(inner) {}
  // Removes a file that is still open, meaning incomplete. After completion m_file is null and the
  // finished file stays.
  ~DocumentWriter() { Abandon(); }

  void RxExternalObjectRemoteDidCreate(RxExternalObjectRemote* document) override {
    if (m_inner) m_inner->RxExternalObjectRemoteDidCreate(document);
    Say("page: document element 0x%08x appeared", document->ObjectId());
  }
  void RxExternalObjectRemoteDidSetFrameRect(RxExternalObjectRemote* document, RxIntRect rect) override {
    if (m_inner) m_inner->RxExternalObjectRemoteDidSetFrameRect(document, rect);
    Say("page: document element 0x%08x placed: %s", document->ObjectId(), RectText(rect).c_str());
  }
  // Passed on unnarrated.
  void RxExternalObjectRemoteDidSetParentFrame(RxExternalObjectRemote* document, uint32_t frameId) override {
    if (m_inner) m_inner->RxExternalObjectRemoteDidSetParentFrame(document, frameId);
  }
  void RxExternalObjectRemoteDidSetFocused(RxExternalObjectRemote* document, bool focused) override {
    if (m_inner) m_inner->RxExternalObjectRemoteDidSetFocused(document, focused);
  }
  void RxExternalObjectRemoteDidSetVisible(RxExternalObjectRemote* document, bool visible) override {
    if (m_inner) m_inner->RxExternalObjectRemoteDidSetVisible(document, visible);
  }
  void RxExternalObjectRemoteDidReceiveData(RxExternalObjectRemote* document, BlockStream::Iterator data,
                                            uint32_t length) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxExternalObjectRemoteDidReceiveData(document, data, length);
    // After a failure further chunks still reach the library's delegate above, but nothing more is
    // written here.
    if (m_failed) return;
    // The file is made with the first chunk, not when the element appears, so an element that
    // never gets data or completion leaves no file.
    if (!m_file && !Open(document)) return;
    // Checked before the write, so the file does not grow past the limit; a document of exactly 64
    // MiB still passes.
    if (m_bytes + length > kMaxDocumentBytes) {
      Say("client: document 0x%08x is larger than %llu MiB; the partial file is removed", document->ObjectId(),
          static_cast<unsigned long long>(kMaxDocumentBytes >> 20));
      Abandon();
      return;
    }
    // Room among the other documents is made ahead, a step at a time, so the
    // directory is read a bounded number of times per document.
    if (m_bytes + length > m_room) {
      constexpr uint64_t kRoomStep = 4ull << 20;
      const uint64_t wanted = m_bytes + length;
      // Rounds up to the next 4 MiB, caps that at the smaller of the two limits, and does not go
      // below what this chunk needs. With a directory limit that is no smaller, 1 byte asks for 4
      // MiB and 5 MiB asks for 8, so the chunks in between skip this block.
      const uint64_t room = std::max(wanted, std::min((wanted + kRoomStep - 1) / kRoomStep * kRoomStep,
                                                      std::min(kMaxDocumentBytes,
                                                               kMaxDocumentDirectoryBytes)));
      if (!RxExternalObjectRemote::MakeRoomForDocument(RxExternalObjectRemote::DocumentDirectory(), m_path, room)) {
        Say("client: no room for document 0x%08x among the documents; the partial file is removed",
            document->ObjectId());
        Abandon();
        return;
      }
      // Recorded just after the room was really made; until m_bytes passes it the directory is not
      // read again.
      m_room = room;
    }
    BlockStream::Iterator::FileWriter writer(m_file);
    uint32_t written = 0;
    // An empty chunk skips the write and still counts as a chunk. A short write is a failure even
    // when GetData itself reports success.
    if (length > 0 && (!data.GetData(writer, length, &written) || written != length)) {
      Say("client: writing document 0x%08x to %s failed; the partial file is removed", document->ObjectId(),
          m_path.c_str());
      Abandon();
      return;
    }
    m_bytes += length;
    ++m_chunks;
    Say("page: document 0x%08x chunk %d: %u bytes", document->ObjectId(), m_chunks, length);
  }
  void RxExternalObjectRemoteDidCompleteData(RxExternalObjectRemote* document) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxExternalObjectRemoteDidCompleteData(document);
    if (m_failed) return;
    // A document can complete without any chunk; opening it here still produces its file, an empty
    // one.
    if (!m_file && !Open(document)) return;
    // fclose writes out what stdio still buffers, so a full disk may show up just here and its
    // result decides whether the document counts as written. The stream is gone either way, so
    // m_file is cleared at once and cannot be closed twice.
    const bool closed = fclose(m_file) == 0;
    m_file = nullptr;
    if (!closed) {
      Say("client: writing document 0x%08x to %s failed; the partial file is removed", document->ObjectId(),
          m_path.c_str());
      Abandon();
      return;
    }
    // Counted after a successful close, so NarrateMedia does not go on before the whole file is
    // there.
    ++State().documentsWritten;
    Say("client: wrote %llu bytes of the document (%d chunks) to %s", static_cast<unsigned long long>(m_bytes),
        m_chunks, m_path.c_str());
    m_path.clear();
  }
  void RxExternalObjectRemoteWillDelete(RxExternalObjectRemote* document) override {
    QV_ASSERT_MAIN_THREAD();
    if (m_inner) m_inner->RxExternalObjectRemoteWillDelete(document);
    // Runs the destructor, which drops a file still open. Nothing may touch the object after this.
    delete this;
  }

 private:
  bool Open(RxExternalObjectRemote* document) {
    // A directory of its own, a new file: never one of the client's files.
    const int fd = RxExternalObjectRemote::CreateDocumentFile(RxExternalObjectRemote::DocumentDirectory(),
                                                              document->GetSafeFilename(), document->ObjectId(), &m_path);
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it. When it fails the
    // descriptor is still ours, hence the close below; a negative one was never opened.
    m_file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!m_file) {
      if (fd >= 0) close(fd);
      Say("client: cannot write document 0x%08x under %s", document->ObjectId(),
          RxExternalObjectRemote::DocumentDirectory().c_str());
      // Makes the failure final: later chunks do not try to create the file again, and the message
      // appears once.
      m_failed = true;
      return false;
    }
    // The name shown comes from the page and is escaped for the log; the file itself was named
    // from GetSafeFilename.
    Say("page: document 0x%08x streams \"%s\"; the device writes it to %s", document->ObjectId(),
        RxEscapeLogText(document->GetFilename()).c_str(), m_path.c_str());
    return true;
  }

  // The failed flag is set first, even with no file open, so that further data is ignored. The
  // stream is closed before the path is unlinked.
  void Abandon() {
    m_failed = true;
    if (!m_file) return;
    fclose(m_file);
    m_file = nullptr;
    unlink(m_path.c_str());
  }

  RxExternalObjectRemoteDelegate* const m_inner;
  FILE* m_file = nullptr;
  std::string m_path;
  // Bytes written so far, which is also the size the limits are checked against; raised after a
  // chunk has been written whole.
  uint64_t m_bytes = 0;
  uint64_t m_room = 0;  // bytes made room for among the other documents
  int m_chunks = 0;
  bool m_failed = false;
};

class DocumentFactory final : public RxExternalObjectRemoteDelegateFactory {
 public:
  RxExternalObjectRemoteDelegateFactory* library = nullptr;
  RxExternalObjectRemoteDelegate* CreateRxExternalObjectRemoteDelegate() override {
    return new DocumentWriter(library ? library->CreateRxExternalObjectRemoteDelegate() : nullptr);
  }
};

}  // namespace

void RegisterMediaNarration(RxMediaPlayerRemoteDelegateFactory* libraryPlayers,
                            RxExternalObjectRemoteDelegateFactory* libraryDocuments) {
  QV_ASSERT_MAIN_THREAD();
  // Made once and kept for the life of the process, since the elements' classes are given plain
  // pointers to the factories. A second call just swaps the library's factories behind them.
  static PlayerFactory* players = new PlayerFactory();
  // Set before the factory is registered, so that the first element already gets the library's
  // delegate.
  players->library = libraryPlayers;
  static DocumentFactory* documents = new DocumentFactory();
  documents->library = libraryDocuments;
  RxMediaPlayerRemote::SetDelegateFactory(players);
  RxExternalObjectRemote::SetDelegateFactory(documents);
}

// Returns true when the three steps and the final press of play went through and the count of
// reports is right. It needs RegisterMediaNarration first; without it the state stays empty and
// the first wait runs out.
bool NarrateMedia(const MediaNarrationHooks& hooks) {
  QV_ASSERT_MAIN_THREAD();
  MediaState& state = State();
  // The player, its source and a completely written document may arrive in whatever order, so they
  // are awaited together.
  if (!hooks.waitUntil([&] { return state.player && state.sourceSet && state.documentsWritten > 0; })) {
    Say("talvo: the page's media player and document did not arrive in time; giving up");
    return false;
  }
  int reports = 0;
  bool userPlaySeen = false;
  // The listener writes to locals of this function, so it must be taken off before the return; the
  // call at the end does that on the early breaks too.
  hooks.listenToPlayerPackages([&](const std::string& name, const std::string& value) {
    if (name == "current_time") {
      ++reports;
      // The play state counts just when it says "true", so the server's receipt of a pause cannot
      // be taken for the user's press.
      Say("server: received the player's position report: %s s (media player package kind 4)", value.c_str());
    } else if (name == "play_state" && value == "true") {
      userPlaySeen = true;
      Say("server: received the device's play state: playing (media player package kind 3)");
    }
  });
  struct Step {
    const char* argument;
    const char* said;
  } const steps[] = {
      {"play", "server: plays the media (media player package kind 3)"},
      {"pause", "server: pauses the media (media player package kind 3)"},
      {"seek", "server: seeks the media to 30 s (media player package kind 4)"},
  };
  bool ok = true;
  for (const Step& step : steps) {
    // Both totals are read before the command goes out, so a quick answer cannot slip in ahead of
    // them and be missed.
    const int reportsBefore = reports;
    const int updatesBefore = state.positionUpdates;
    // A negative result means the command was not sent, and there is nothing to wait for.
    if (hooks.sendPageCommands({"--media-step", step.argument}) < 0) {
      ok = false;
      break;
    }
    Say("%s", step.said);
    // Both ends have to be seen: the local player's updates on this side and the position report
    // on the server's.
    if (!hooks.waitUntil([&] { return reports > reportsBefore && state.positionUpdates > updatesBefore; })) {
      Say("talvo: the player's position report did not happen in time; giving up");
      ok = false;
      break;
    }
    // For a single change the difference is 3, the three updates of one posted closure.
    Say("client: the local player updated its position %d times; the device let the first one through",
        state.positionUpdates - updatesBefore);
  }
  // A package the device sends after every report so far: once it has
  // arrived, so has any report sent before it.
  if (ok && state.player) {
    Say("client: the user presses play (the device tells the server at once)");
    // Called on the player directly, as a local control would do, and not through a page command.
    state.player->SetPlayState(true);
    if (!hooks.waitUntil([&] { return userPlaySeen; })) {
      Say("talvo: the server's receipt of the play state did not happen in time; giving up");
      ok = false;
    } else {
      Say("server: %d position reports in all, one after each change", reports);
      // There must be exactly as many reports as steps. Three changes make 9 local updates but
      // should give 3 reports, so an update too many let through fails the run just as a lost one
      // does.
      ok = reports == static_cast<int>(sizeof steps / sizeof steps[0]);
    }
  }
  hooks.listenToPlayerPackages(nullptr);
  return ok;
}

}  // namespace talvo_demo
