#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/Picture.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

// A control showing a title and a picture for its state over an optional
// background picture or colour. What a state does not set falls back to
// the normal state's value. The plain kind draws only what it is given; the
// rounded kind also draws a white rounded plate with a grey border that
// turns blue while highlighted.
// Main thread only. Held like any view.
class Button : public Control {
 public:
  enum class Kind { kPlain, kRounded };

  static std::shared_ptr<Button> Create(Kind kind = Kind::kPlain, const Rect& frame = {});

  Kind GetKind() const { return m_kind; }
  void SetTitle(std::string title, unsigned state = kStateNormal);
  void SetTitleColor(Color color, unsigned state = kStateNormal);
  void SetPicture(Picture picture, unsigned state = kStateNormal);
  void SetBackgroundPicture(Picture picture, unsigned state = kStateNormal);
  void SetBackgroundColor(Color color, unsigned state = kStateNormal);
  void SetFont(const TextFont& font);

  // The values shown in the current state.
  std::string CurrentTitle() const;
  Color CurrentTitleColor() const;
  Picture CurrentPicture() const;

  Size PreferredSize(Size fitting) const override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;

 protected:
  Button() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  template <class T>
  std::optional<T> ForState(const std::map<unsigned, T>& values) const;

  Kind m_kind = Kind::kPlain;
  TextFont m_font = BoldSystemFont(15);
  std::map<unsigned, std::string> m_titles;
  std::map<unsigned, Color> m_titleColors;
  std::map<unsigned, Picture> m_pictures;
  std::map<unsigned, Picture> m_backgroundPictures;
  std::map<unsigned, Color> m_backgroundColors;
};

// Shows a picture (or its highlighted one while highlighted) placed in its
// bounds as the view's content placement says.
// Main thread only. Held like any view.
class ImageView : public View {
 public:
  static std::shared_ptr<ImageView> Create(Picture picture = {}, const Rect& frame = {});

  const Picture& GetPicture() const { return m_picture; }
  void SetPicture(Picture picture);
  void SetHighlightedPicture(Picture picture);
  bool Highlighted() const { return m_highlighted; }
  void SetHighlighted(bool highlighted);
  // The picture's size in points.
  Size PreferredSize(Size fitting) const override;

 protected:
  ImageView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  void Show();
  Picture m_picture;
  Picture m_highlightedPicture;
  bool m_highlighted = false;
};

}  // namespace platform::ui
