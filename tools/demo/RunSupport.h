#pragma once

// What the parts of the bundled run share: its time-outs and sizes, waiting
// on the main loop, and reading the peer's JSON lines. Main thread.

#include <cstdint>
#include <functional>
#include <string>

#include "base/task/Closure.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

// The run's parts are the engine's narrators and use its names unqualified.
using namespace quorvex;

constexpr int kStepTimeoutMs = 15000;
constexpr int kConnectTimeoutMs = 10000;
// The page is written once the session has been this quiet after a change.
constexpr int kQuietMs = 500;
constexpr uint32_t kServerObjectBase = 0x80000001u;
// The bundled page's address; the peer renders it whatever it is.
constexpr const char* kDemoPageUrl = "https://demo.talvo.test/";
// The size of the run's page.
constexpr int kPageWidth = 480;
constexpr int kPageHeight = 420;
// Faces the server names come from the DejaVu directory, the device's font
// directory here.
constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";

void PostToMain(Closure closure);

bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = kStepTimeoutMs);

// The bytes as lower-case hexadecimal.
std::string Hex(const std::string& bytes);

// The text after "key": in a JSON line of the peer (a number, or a string
// without its quotes); empty when absent.
std::string Field(const std::string& line, const std::string& key);

// Says that what did not happen in time; the run's exit code for it.
int Fail(const char* what);

}  // namespace talvo_demo
