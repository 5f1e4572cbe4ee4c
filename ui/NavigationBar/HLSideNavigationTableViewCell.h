#pragma once

#include <memory>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/ListView.h"

namespace talvo {

// A row of the side-panel lists: white 17-point caption and detail (black
// for client type 104) on a clear background, no selection highlight, and
// the app's own accessory images. A detail-button tap reaches the list's
// delegate as AccessoryTapped for the row.
// Still to come with the side panel: its navigation controller and bar.
// Main thread only (checked). Held by its list and callers.
class HLSideNavigationTableViewCell : public platform::ui::ListCell {
 public:
  static constexpr const char* kReuseId = "HLSideNavigationTableViewCell";
  static constexpr int kBlackTextClientType = 104;
  static constexpr double kDetailButtonSize = 38;

  static std::shared_ptr<HLSideNavigationTableViewCell> Create(Style style, std::string reuseId);

  // kDisclosure and kCheckmark show the bundle's arrow and check mark,
  // kDetailButton a 38 x 38-point "more" button; kNone removes the accessory.
  void SetAccessoryType(Accessory type);
  Accessory AccessoryType() const { return m_accessoryType; }
  // The image follows the caption's text instead of leading it.
  bool IndicatorImage() const { return m_indicatorImage; }
  void SetIndicatorImage(bool on);

  void Layout() override;

 protected:
  using ListCell::ListCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  void DetailButtonTapped();

  Accessory m_accessoryType = Accessory::kNone;
  bool m_indicatorImage = false;
};

}  // namespace talvo
