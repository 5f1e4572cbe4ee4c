#pragma once

// Callbacks of the replication layers that take everything and do nothing,
// for benches and fuzz targets that drive the packet and message layers
// without a context; derive and override what is counted. Header only, no
// GoogleTest. Owned by the caller, on the thread that drives the layer.

#include <cstdint>
#include <string>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepPacketController.h"

namespace testing_support {

class NullPacketControllerCallback : public quorvex::RepPacketControllerCallback {
 public:
  void OnPacketControllerHasError(int) override {}
  void OnPacketControllerCanSendMessage() override {}
  void OnPacketControllerDidReceiveMessage(quorvex::SmartPointer<quorvex::RepRecvMessage>) override {}
};

class NullMessageControllerCallback : public quorvex::RepMessageControllerCallback {
 public:
  void OnMessageControllerHasError(int) override {}
  void OnMessageControllerSetAttribute(uint32_t, const std::string&, const quorvex::PackValue&) override {}
  void OnMessageControllerSetAttribute(uint32_t, int32_t, const quorvex::PackValue&) override {}
  void OnMessageControllerReceivePackage(uint32_t, quorvex::BlockStream&, quorvex::RepMessageProfileData*) override {}
  void OnMessageControllerCreateObject(uint32_t, int32_t) override {}
  void OnMessageControllerDeleteObject(uint32_t, bool) override {}
  void OnMessageControllerAddRefObject(uint32_t) override {}
  void OnMessageControllerReleaseObject(uint32_t) override {}
  void OnMessageControllerCheckHeartbeat(uint32_t) override {}
  void OnMessageControllerDidSuspend(bool) override {}
  void OnMessageControllerReportRoundTripDelay(int) override {}
  void OnMessageControllerReportObjectDataUsage(uint32_t, unsigned long) override {}
  void OnMessageControllerReportRawDataUsage(unsigned long) override {}
};

}  // namespace testing_support
