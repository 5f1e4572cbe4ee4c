#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ListView.h"

namespace talvo {

// The list of saved values offered under a page's text field: loads the
// values kept for one form field name in "autoComplete.plist" (through
// ZRFormValueStore, most recent first) once, and lists at most kMaxMatches
// of them that begin with the typed text (case-sensitive; all of them for
// an empty text), in file order. A missing or unreadable file lists
// nothing. The list view's delegate is set by the owner.
// Threads: main thread only (checked). Ownership: made and held by the text
// control view of the field while it is edited; its list view is shown in
// that view's popover.
class ZRAutoCompleteViewController : public platform::ui::ListController, public platform::ui::ListDataSource {
 public:
  static constexpr size_t kMaxMatches = 6;
  static constexpr double kRowHeight = 30;
  static constexpr double kFontSize = 16;
  static constexpr const char* kCellId = "HLBrowserTextControlViewCell";

  // Values from the default store's file.
  static std::shared_ptr<ZRAutoCompleteViewController> Create(const std::string& name);
  // Values from the file at path.
  static std::shared_ptr<ZRAutoCompleteViewController> Create(const std::string& name, const std::string& path);

  // Lists the values beginning with text and reloads the list.
  void UpdateByText(const std::string& text);
  // The value at a row; empty past the end.
  std::string TextForRow(platform::ui::IndexPath path) const;
  const std::vector<std::string>& Matches() const { return m_matches; }

  void ViewDidLoad() override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  bool CanEdit(platform::ui::ListView&, platform::ui::IndexPath) override { return false; }

 protected:
  ZRAutoCompleteViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  std::optional<std::vector<std::string>> m_values;
  std::vector<std::string> m_matches;
};

}  // namespace talvo
