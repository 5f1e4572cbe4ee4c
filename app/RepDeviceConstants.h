#pragma once

// What the device object puts on the wire and the rendering server compares
// byte for byte: its type name, attribute keys and names, package kinds,
// user-agent strings and provider names. Change nothing here without the
// server.

#include <cstdint>

namespace quorvex {
namespace device_wire {

// The type attribute's value.
inline constexpr char kTypeName[] = "device";
// Type name of a channel that no device object makes or handles.
inline constexpr char kFastDataChannelTypeName[] = "FastDataChannel";
// The platform name the browser client passes to NewFromLocal.
inline constexpr char kPlatformName[] = "iOS";

// Integer attribute keys.
enum AttributeKey : int32_t {
  kAttributePlatform = 0,
  kAttributeFuzzySpot = 1,
  kAttributeDeviceType = 4,
  kAttributeProcessor = 5,
  kAttributeVersion = 6,
  kAttributeHttpProxyPort = 10,
  kAttributeTextReflow = 11,
  kAttributeEngineFonts = 12,
  kAttributeSavePassword = 13,
  kAttributeDoNotTrack = 14,
  kAttributeLandscape = 15,
  kAttributeSearchEngineURL = 16,
  kAttributeFixedPosition = 17,
  kAttributeEnableGPS = 18,
  kAttributeSpeedOverflowScroll = 19,
  kAttributeFixedPositionConfiguration = 20,
  kAttributeLocalWhiteList = 21,
  kAttributeClientFirstConnect = 24,
  kAttributeConsoleLog = 26,
  kAttributeOwnFonts = 27,
};

// Named attributes.
inline constexpr char kTimezoneName[] = "Timezone name";
inline constexpr char kTimezoneOffset[] = "Timezone offset";

// Feature switches: named bool attributes (also per-page features of a view).
inline constexpr char kSupportVideoPlayer[] = "Support video player";
inline constexpr char kSupportFlashVideoPlayer[] = "Support flash video player";
inline constexpr char kEnablePopupBlocker[] = "Enable Popup Blocker";
inline constexpr char kRemoveFocusOnPageLoad[] = "Remove focus on page load";
inline constexpr char kSupportVP8Codec[] = "Support VP8 codec";
inline constexpr char kSupportTransparentVP8Codec[] = "Support Transparent VP8 codec";
inline constexpr char kForceWindowedFlashPlugin[] = "Force Windowed Flash Plugin";
inline constexpr char kSupportDropboxUpload[] = "Support upload from Dropbox";
inline constexpr char kCanvasInServer[] = "Canvas in server";
inline constexpr char kParseVideoInClient[] = "Parse video in client";
inline constexpr char kSendExtraRenderLayerInfo[] = "Send extra render layer info";
inline constexpr char kSupportRepostFormDialog[] = "Support repost form dialog";

// The rendering server's video proxy port written at creation.
inline constexpr uint16_t kDefaultHttpProxyPort = 80;

// User-agent strings.
inline constexpr char kDeviceTypePad[] = "iPad";
inline constexpr char kDeviceTypePhone[] = "iPhone";
inline constexpr char kDeviceTypePod[] = "iPod";
inline constexpr char kOSLabelPad[] = "OS";
inline constexpr char kOSLabelPhone[] = "iPhone OS";
// "CPU " + OS label + " " + version with underscores + " like Mac OS X".
inline constexpr char kProcessorPrefix[] = "CPU ";
inline constexpr char kProcessorSuffix[] = " like Mac OS X";
// "Version/" + system version + " Mobile/" + system build.
inline constexpr char kVersionPrefix[] = "Version/";
inline constexpr char kVersionMobile[] = " Mobile/";
// The system build when the system cannot tell it.
inline constexpr char kFallbackSystemBuild[] = "10B500";

// The device's user-agent state before the server says otherwise.
inline constexpr char kDefaultLocale[] = "en-US";
inline constexpr char kDefaultVersion1[] = "534.35";
inline constexpr char kDefaultVersion2[] = "11.0.696.65";
inline constexpr char kDefaultVersion3[] = "2.0.4028";

// The client's own font files, which the browser client announces.
inline constexpr const char* kClientFontFiles[] = {"MTLmr3m.ttf", "NotoSansHans-Regular.otf",
                                                   "NotoSansHant-Regular.otf", "NotoSansJP-Regular.otf",
                                                   "NotoSansKR-Regular.otf"};

// Search URL templates: the words replace the first placeholder.
inline constexpr char kSearchPlaceholder[] = "{keywords}";
inline constexpr char kDefaultSearchTemplatePath[] = "/#q={keywords}";

// Client information: the scale repair recognises these prefixes.
inline constexpr char kRepairClientTypePrefix[] = "halden";
inline constexpr char kModelPhonePrefix[] = "iPhone";
inline constexpr char kModelPadPrefix[] = "iPad";

// Provider names exchanged with the server and kept as credential keys.
inline constexpr char kPocketAuthProvider[] = "pocket";
inline constexpr char kDropboxAuthProvider[] = "dropbox";
inline constexpr char kGoogleDriveAuthProvider[] = "google_drive";
inline constexpr char kTalvoSyncAuthProvider[] = "talvo_sync";
inline constexpr char kUnknownAuthProvider[] = "unknown";
// Cloud-storage names shown to the user.
inline constexpr char kCloudStorageNoneName[] = "?";
inline constexpr char kCloudStorageDropboxName[] = "Dropbox";
inline constexpr char kCloudStorageGoogleDriveName[] = "Google Drive";
inline constexpr char kCloudStorageUnknownName[] = "unknown";

// Package kinds, one numbering for both directions.
enum PackageKind : int8_t {
  kUserAgentMode = 0,
  kUserAgentLocale = 1,
  kClearCookies = 4,
  kClearFontCache = 5,
  kFlashSupportMode = 6,
  kClientInfo = 7,
  kUserAgentVersions = 8,
  kAuthPrompt = 9,
  kAuthAnswer = 10,
  kReadBookmark = 11,
  kBookmarkRead = 12,
  kWriteBookmark = 13,
  kBookmarkWritten = 14,
  kWriteLocalClipboard = 15,
  kWriteRemoteClipboard = 16,
  kPing = 17,
  kPingAnswer = 18,
  kWebNotification = 19,
  kRestartDownload = 20,
  kCloudStorageToken = 21,
  kDownloadState = 22,
  kDownloadPrompt = 23,
  kDownloadPromptAnswer = 24,
  kServerLog = 25,
  kRequestD2CToken = 26,
  kCancelD2CTokenRequest = 27,
  kD2CToken = 28,
  kD2CTokenValidity = 29,
  kDownloadProgress = 30,
  kReadExtensionList = 31,
  kExtensionList = 32,
  kAuthToken = 33,
  kAuthProviderToken = 34,
  kMemoryLimitWarning = 35,
  kDownloadState2 = 36,
  kResetSync = 37,
  kPosition = 39,
  kWebMessage = 40,
  kWebMessageReply = 41,
  kAccountEmail = 42,
  kConsoleMessage = 51,
  kShowServerPage = 52,
  kRequestOAuth2Code = 53,
  kOAuth2Code = 54,
  kServerBytesRead = 55,
  kClearResourceCache = 56,
};

// The send priority of the device object and of the ping and its answer.
inline constexpr int kSendPriority = 16;

}  // namespace device_wire
}  // namespace quorvex
