#pragma once

#include <pango/pangocairo.h>

// A Pango layout drawing into cr the way the kit lays text out: 72 dots per
// inch, no hinting, glyphs at their exact positions; the family at size
// points, holding text. The caller unrefs it.
inline PangoLayout* ReferencePangoLayout(cairo_t* cr, const char* family, double size, const char* text) {
  PangoLayout* pango = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(pango);
  pango_cairo_context_set_resolution(context, 72);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
  pango_layout_context_changed(pango);
  PangoFontDescription* desc = pango_font_description_from_string(family);
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  pango_layout_set_font_description(pango, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(pango, text, -1);
  return pango;
}
