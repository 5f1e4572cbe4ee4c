#pragma once

#include "platform/foundation/Device.h"

// Names of the notifications the view kit posts (on the main thread, with
// the posting object as sender).
namespace platform::ui::notify {

inline constexpr const char* kApplicationDidFinishLaunching = "ApplicationDidFinishLaunching";
inline constexpr const char* kApplicationDidBecomeActive = "ApplicationDidBecomeActive";
inline constexpr const char* kApplicationWillResignActive = "ApplicationWillResignActive";
inline constexpr const char* kApplicationDidEnterBackground = "ApplicationDidEnterBackground";
inline constexpr const char* kApplicationWillEnterForeground = "ApplicationWillEnterForeground";
inline constexpr const char* kApplicationWillTerminate = "ApplicationWillTerminate";
inline constexpr const char* kApplicationDidReceiveMemoryWarning = "ApplicationDidReceiveMemoryWarning";
// The status bar's frame is about to change (posted by views that covered
// it, such as a full-screen screen going; no sender): lay out for it again.
inline constexpr const char* kStatusBarFrameWillChange = "StatusBarFrameWillChange";
// The device profile's body text size changed (the system's text size
// setting); no sender.
inline constexpr const char* kBodyTextSizeChanged = platform::kBodyTextSizeChangedNotification;

}  // namespace platform::ui::notify
