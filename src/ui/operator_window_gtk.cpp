// The GTK 3 shell of the operator window (Linux): the main window with its
// children, the level meters, the LCD panel, the settings window and the
// status icon, on the GLib main loop of the calling thread. Every painted
// part draws with the shared painting code on the Cairo canvas that GTK's
// "draw" signal hands over; ui::MainWindowLogic decides what every click,
// key, tick and posted message does, exactly as behind the Win32 shell.
//
// Controls come from the same tables (ui/controls.h) at the same client
// rectangles: a GtkFixed holds them over a drawing area that paints the
// window. The owner-drawn buttons are GtkButtons whose own drawing is
// replaced; the drop-down lists are drawn fields with a popup of drawn
// items, so the wheel rule of the input list and the receive 1 output list
// can be kept; the edit fields and check boxes are GTK's, styled in the
// window's colours and fonts.
//
// Background tasks reach the window only through WindowPoster::post, which
// queues the message number on the default main context (g_idle_add is safe
// from any thread); the widgets are touched on the window thread alone.
#include "ui/operator_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ui/canvas_cairo.h"
#include "ui/controls.h"
#include "ui/lcd_panel.h"
#include "ui/main_window.h"
#include "ui/settings_paint.h"
#include "ui/status_icon_gtk.h"
#include "ui/tray.h"
#include "ui/vu_meter.h"

namespace ui {

namespace {

constexpr guint kTimerPeriodMS = 40;
constexpr int kListFieldHeight = 30;  // the closed list's selection field, as the windows draw it
constexpr int kListFieldOffset = 2;   // below the control's top, inside the list's frame

// Client areas: what the 1000 x 790 and 560 x 680 Windows frames leave inside.
constexpr int kSettingsClientW = clientWidth(kSettingsWindowFrame);   // 544
constexpr int kSettingsClientH = clientHeight(kSettingsWindowFrame);  // 641

std::string cssColor(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.red(), c.green(), c.blue());
  return buf;
}

// One owner-drawn drop-down list: its items, selection, top index of the
// open popup and the popup while it is open.
struct ListState {
  int id = 0;
  GtkWidget* field = nullptr;
  GtkWidget* popup = nullptr;
  GtkWidget* popupArea = nullptr;
  audio::ComboList items;
  int top = 0;
  int hot = -1;  // the item under the pointer in the open popup
};

struct WindowState {
  MainWindowLogic* logic = nullptr;
  GtkWidget* main = nullptr;
  GtkWidget* settings = nullptr;
  GtkCssProvider* css = nullptr;
  GdkPixbuf* iconPixbuf = nullptr;
  Image logo;
  Image iconImage;
  std::map<int, GtkWidget*> mainWidgets;
  std::map<int, GtkWidget*> settingsWidgets;
  std::map<int, std::string> hiddenFields;  // the main window's ID fields, never shown
  std::map<int, ListState> lists;
  guint timer = 0;
  bool quitting = false;
  // The main window's painting as last drawn, and what it showed: redrawing
  // a meter or the LCD panel repaints the window behind them, and the logo's
  // scaling and the texts would otherwise be done again 25 times a second.
  cairo_surface_t* backdrop = nullptr;
  MainWindowView backdropView;
  int guard = 0;  // > 0 while the logic itself sets a check box (no click)
  StatusIcon* statusIcon = nullptr;
};

WindowState* g = nullptr;

bool isSettingsControl(int id) { return id >= kSaveButtonID && id <= kUpdatesButtonID; }

GtkWidget* widgetOf(int id) {
  if (g == nullptr) return nullptr;
  auto& table = isSettingsControl(id) ? g->settingsWidgets : g->mainWidgets;
  if (isSettingsControl(id) && g->settings == nullptr) return nullptr;
  const auto it = table.find(id);
  return it != table.end() ? it->second : nullptr;
}

ListState* listOf(int id) {
  if (isSettingsControl(id) && g->settings == nullptr) return nullptr;
  const auto it = g->lists.find(id);
  return it != g->lists.end() ? &it->second : nullptr;
}

int idOf(GtkWidget* w) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "divadir-id")); }

// ---- painting ------------------------------------------------------------------------------

bool sameShown(const MainWindowView& a, const MainWindowView& b) {
  return a.sendState == b.sendState && a.activeCodec == b.activeCodec && a.activeBitrate == b.activeBitrate &&
         a.recvState == b.recvState && a.contactPhone == b.contactPhone;
}

gboolean drawMainBackground(GtkWidget*, cairo_t* cr, gpointer) {
  if (g == nullptr || g->logic == nullptr) return TRUE;
  MainWindowView view = g->logic->view();
  if (g->backdrop == nullptr || !sameShown(view, g->backdropView)) {
    if (g->backdrop == nullptr) {
      // Made like the window's own surface: on X11 a pixmap in the server,
      // which the window copies from there, rather than an image in this
      // process that Cairo would send through another shared-memory copy
      // of the same size on every repaint.
      g->backdrop = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR, kMainClientWidth,
                                                 kMainClientHeight);
    }
    view.paintRect = Rect{0, 0, kMainClientWidth, kMainClientHeight};
    view.logo = &g->logo;
    view.icon = &g->iconImage;
    cairo_t* off = cairo_create(g->backdrop);
    {
      auto c = makeCairoCanvas(off);
      paint(*c, view);
    }
    cairo_destroy(off);
    cairo_surface_flush(g->backdrop);
    g->backdropView = view;
  }
  cairo_set_source_surface(cr, g->backdrop, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

gboolean drawSettingsBackground(GtkWidget*, cairo_t* cr, gpointer) {
  auto c = makeCairoCanvas(cr);
  paintSettings(*c);
  return TRUE;
}

gboolean drawOwnerButton(GtkWidget* w, cairo_t* cr, gpointer) {
  uint32_t state = 0;
  if ((gtk_widget_get_state_flags(w) & GTK_STATE_FLAG_ACTIVE) != 0) state |= kItemSelected;
  if (!gtk_widget_is_sensitive(w)) state |= kItemDisabled;
  auto c = makeCairoCanvas(cr);
  drawButton(*c, idOf(w), state, Rect{0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)});
  return TRUE;  // nothing of GTK's own button drawing
}

gboolean drawMeter(GtkWidget* w, cairo_t* cr, gpointer) {
  if (g == nullptr || g->logic == nullptr) return TRUE;
  const int id = idOf(w);
  const core::LinkId link = meterLink(id);
  const MeterValues v = g->logic->meterNow(link);
  const int width = gtk_widget_get_allocated_width(w);
  const int height = gtk_widget_get_allocated_height(w);
  auto c = makeCairoCanvas(cr);
  c->fillRect(Rect{0, 0, width, height}, kButtonBackdropColor);
  drawVUMeter(*c, 0, 0, width, height, v.rms, v.peak, v.state, link == core::LinkId::send);
  return TRUE;
}

gboolean drawLcd(GtkWidget*, cairo_t* cr, gpointer) {
  if (g == nullptr || g->logic == nullptr) return TRUE;
  auto c = makeCairoCanvas(cr);
  c->fillRect(Rect{0, 0, kLcdWidth, kLcdHeight}, kBackgroundColor);
  paintLCD(*c, g->logic->lcdView());
  return TRUE;
}

std::string itemText(const ListState& l, int index) {
  if (index < 0 || static_cast<size_t>(index) >= l.items.items.size()) return {};
  return l.items.items[static_cast<size_t>(index)];
}

gboolean drawListField(GtkWidget* w, cairo_t* cr, gpointer) {
  ListState* l = listOf(idOf(w));
  if (l == nullptr) return TRUE;
  const int width = gtk_widget_get_allocated_width(w);
  const int height = gtk_widget_get_allocated_height(w);
  auto c = makeCairoCanvas(cr);
  const int sel = l->items.selected;
  drawComboItem(*c, Rect{0, 0, width, height}, false, sel, itemText(*l, sel));
  // A small drop arrow, so the field reads as a list.
  const Point arrow[] = {{width - 16, height / 2 - 2}, {width - 6, height / 2 - 2}, {width - 11, height / 2 + 3}};
  c->fillPolygon(arrow, kFieldTextColor);
  if (gtk_widget_has_focus(w)) c->drawRoundedOutline(Rect{0, 0, width, height}, kLabelColor, 1, 0);
  return TRUE;
}

int visibleItems(const ListState& l) {
  const int n = static_cast<int>(l.items.items.size());
  return n < kListVisibleItems ? (n > 0 ? n : 1) : kListVisibleItems;
}

gboolean drawPopup(GtkWidget* w, cairo_t* cr, gpointer data) {
  ListState* l = listOf(GPOINTER_TO_INT(data));
  if (l == nullptr) return TRUE;
  const int width = gtk_widget_get_allocated_width(w);
  auto c = makeCairoCanvas(cr);
  c->fillRect(Rect{0, 0, width, gtk_widget_get_allocated_height(w)}, kFieldColor);
  for (int row = 0; row < visibleItems(*l); ++row) {
    const int index = l->top + row;
    if (index >= static_cast<int>(l->items.items.size())) break;
    const bool hot = l->hot >= 0 ? index == l->hot : index == l->items.selected;
    drawComboItem(*c, Rect::xywh(0, row * kListItemHeight, width, kListItemHeight), hot, index, itemText(*l, index));
  }
  return TRUE;
}

// ---- the lists -----------------------------------------------------------------------------

void redrawList(ListState& l) {
  if (l.field != nullptr) gtk_widget_queue_draw(l.field);
  if (l.popupArea != nullptr) gtk_widget_queue_draw(l.popupArea);
}

void closePopup(ListState& l) {
  if (l.popup == nullptr) return;
  if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(l.popup))) gdk_seat_ungrab(seat);
  gtk_widget_destroy(l.popup);
  l.popup = nullptr;
  l.popupArea = nullptr;
  l.hot = -1;
}

void choose(ListState& l, int index) {
  const bool changed = index != l.items.selected;
  l.items.selected = index;
  redrawList(l);
  // The operator picked another item.
  if (changed && g->logic != nullptr && !isSettingsControl(l.id)) {
    g->logic->command(l.id, Notification::selectionChanged);
  }
}

int maxTop(const ListState& l) {
  const int n = static_cast<int>(l.items.items.size());
  return n > kListVisibleItems ? n - kListVisibleItems : 0;
}

int rowAt(const ListState& l, double y) {
  if (y < 0) return -1;
  const int index = l.top + static_cast<int>(y) / kListItemHeight;
  return index < static_cast<int>(l.items.items.size()) ? index : -1;
}

gboolean popupButton(GtkWidget* w, GdkEventButton* e, gpointer data) {
  ListState* l = listOf(GPOINTER_TO_INT(data));
  if (l == nullptr) return TRUE;
  const int width = gtk_widget_get_allocated_width(w);
  const int height = gtk_widget_get_allocated_height(w);
  const bool inside = e->x >= 0 && e->y >= 0 && e->x < width && e->y < height;
  if (e->type == GDK_BUTTON_RELEASE && inside) {
    const int index = rowAt(*l, e->y);
    closePopup(*l);
    if (index >= 0) choose(*l, index);
  } else if (e->type == GDK_BUTTON_PRESS && !inside) {
    closePopup(*l);  // a click anywhere else closes the list, as on Windows
  }
  return TRUE;
}

gboolean popupMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  ListState* l = listOf(GPOINTER_TO_INT(data));
  if (l == nullptr) return TRUE;
  const int hot = rowAt(*l, e->y);
  if (hot != l->hot) {
    l->hot = hot;
    redrawList(*l);
  }
  return TRUE;
}

// One wheel event as the wheel rule counts it: 120 per notch, away from the
// user positive.
int16_t wheelDelta(const GdkEventScroll* e) {
  switch (e->direction) {
    case GDK_SCROLL_UP: return 120;
    case GDK_SCROLL_DOWN: return -120;
    case GDK_SCROLL_SMOOTH: return static_cast<int16_t>(-e->delta_y * 120.0);
    default: return 0;
  }
}

gboolean popupScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  ListState* l = listOf(GPOINTER_TO_INT(data));
  if (l == nullptr || g->logic == nullptr) return TRUE;
  const int16_t delta = wheelDelta(e);
  // The input list and the receive 1 output list count notches (partial
  // deltas add up); the others scroll three items per event, as a list box does.
  const int steps = hasWheelRule(l->id) ? g->logic->wheelOverOpenList(l->id, delta) : (delta > 0 ? 1 : delta < 0 ? -1 : 0);
  if (steps == 0) return TRUE;
  int top = WheelAccumulator::newTopIndex(l->top, steps);
  if (top > maxTop(*l)) top = maxTop(*l);
  l->top = top;
  redrawList(*l);
  return TRUE;
}

gboolean popupKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  ListState* l = listOf(GPOINTER_TO_INT(data));
  if (l == nullptr) return TRUE;
  if (e->keyval == GDK_KEY_Escape) closePopup(*l);
  if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    const int index = l->hot;
    closePopup(*l);
    if (index >= 0) choose(*l, index);
  }
  return TRUE;
}

void openPopup(ListState& l) {
  if (l.popup != nullptr || l.items.items.empty()) return;
  GtkWidget* top = gtk_widget_get_toplevel(l.field);
  int fx = 0, fy = 0;
  gtk_widget_translate_coordinates(l.field, top, 0, 0, &fx, &fy);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  const int dropped = droppedWidth(l.id);
  const int width = dropped > 0 ? dropped : gtk_widget_get_allocated_width(l.field);
  const int height = visibleItems(l) * kListItemHeight;
  l.top = l.items.selected > maxTop(l) ? maxTop(l) : (l.items.selected > 0 ? l.items.selected : 0);
  l.hot = -1;

  l.popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_transient_for(GTK_WINDOW(l.popup), GTK_WINDOW(top));
  gtk_window_set_type_hint(GTK_WINDOW(l.popup), GDK_WINDOW_TYPE_HINT_COMBO);
  gtk_window_move(GTK_WINDOW(l.popup), ox + fx, oy + fy + gtk_widget_get_allocated_height(l.field));
  l.popupArea = gtk_drawing_area_new();
  gtk_widget_set_size_request(l.popupArea, width, height);
  gtk_widget_add_events(l.popupArea, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                         GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK);
  gtk_widget_set_can_focus(l.popupArea, TRUE);
  gpointer id = GINT_TO_POINTER(l.id);
  g_signal_connect(l.popupArea, "draw", G_CALLBACK(drawPopup), id);
  g_signal_connect(l.popupArea, "button-press-event", G_CALLBACK(popupButton), id);
  g_signal_connect(l.popupArea, "button-release-event", G_CALLBACK(popupButton), id);
  g_signal_connect(l.popupArea, "motion-notify-event", G_CALLBACK(popupMotion), id);
  g_signal_connect(l.popupArea, "scroll-event", G_CALLBACK(popupScroll), id);
  g_signal_connect(l.popupArea, "key-press-event", G_CALLBACK(popupKey), id);
  gtk_container_add(GTK_CONTAINER(l.popup), l.popupArea);
  gtk_widget_show_all(l.popup);
  gtk_widget_grab_focus(l.popupArea);
  // Every click goes to the popup while it is open, so one outside closes it.
  if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(l.popup))) {
    gdk_seat_grab(seat, gtk_widget_get_window(l.popupArea), GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr,
                  nullptr);
  }
}

gboolean fieldButton(GtkWidget* w, GdkEventButton* e, gpointer) {
  ListState* l = listOf(idOf(w));
  if (l == nullptr || e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  gtk_widget_grab_focus(w);
  openPopup(*l);
  return TRUE;
}

gboolean fieldScroll(GtkWidget* w, GdkEventScroll* e, gpointer) {
  ListState* l = listOf(idOf(w));
  if (l == nullptr || g->logic == nullptr) return TRUE;
  if (hasWheelRule(l->id)) {
    // A closed list ignores the wheel and forgets any partial notch.
    g->logic->wheelOverClosedList(l->id);
    return TRUE;
  }
  // The other lists step their selection, as a closed Windows list does.
  const int16_t delta = wheelDelta(e);
  const int n = static_cast<int>(l->items.items.size());
  int index = l->items.selected + (delta > 0 ? -1 : delta < 0 ? 1 : 0);
  if (index < 0) index = 0;
  if (index >= n) index = n - 1;
  if (index >= 0 && index != l->items.selected) choose(*l, index);
  return TRUE;
}

gboolean fieldKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  ListState* l = listOf(idOf(w));
  if (l == nullptr) return FALSE;
  const int n = static_cast<int>(l->items.items.size());
  switch (e->keyval) {
    case GDK_KEY_Up:
      if (l->items.selected > 0) choose(*l, l->items.selected - 1);
      return TRUE;
    case GDK_KEY_Down:
      if (l->items.selected + 1 < n) choose(*l, l->items.selected + 1);
      return TRUE;
    case GDK_KEY_F4:
    case GDK_KEY_space:
      openPopup(*l);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* makeListField(const ControlSpec& spec) {
  GtkWidget* w = gtk_drawing_area_new();
  gtk_widget_set_size_request(w, spec.rect.width(), kListFieldHeight);
  gtk_widget_set_can_focus(w, TRUE);
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(w, "draw", G_CALLBACK(drawListField), nullptr);
  g_signal_connect(w, "button-press-event", G_CALLBACK(fieldButton), nullptr);
  g_signal_connect(w, "scroll-event", G_CALLBACK(fieldScroll), nullptr);
  g_signal_connect(w, "key-press-event", G_CALLBACK(fieldKey), nullptr);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(+[](GtkWidget* f, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_queue_draw(f);
                     return FALSE;
                   }), nullptr);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(+[](GtkWidget* f, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_queue_draw(f);
                     return FALSE;
                   }), nullptr);
  ListState& l = g->lists[spec.id];
  l = ListState{};
  l.id = spec.id;
  l.field = w;
  return w;
}

// ---- controls ------------------------------------------------------------------------------

void buttonClicked(GtkButton* b, gpointer) {
  if (g == nullptr || g->logic == nullptr) return;
  const int id = idOf(GTK_WIDGET(b));
  if (isSettingsControl(id)) {
    g->logic->settingsCommand(id, Notification::clicked);
  } else {
    g->logic->command(id, Notification::clicked);
  }
}

void checkToggled(GtkToggleButton* b, gpointer) {
  if (g == nullptr || g->logic == nullptr || g->guard > 0) return;
  g->logic->settingsCommand(idOf(GTK_WIDGET(b)), Notification::clicked);
}

// A number field takes digits only.
void digitsOnly(GtkEditable* e, const gchar* text, gint length, gint*, gpointer) {
  if (length < 0) length = static_cast<gint>(std::strlen(text));
  for (gint i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      g_signal_stop_emission_by_name(e, "insert-text");
      gtk_widget_error_bell(GTK_WIDGET(e));
      return;
    }
  }
}

const char* fontClass(ControlFont f) {
  switch (f) {
    case ControlFont::label: return "divadir-label";
    case ControlFont::small: return "divadir-small";
    case ControlFont::button: return "divadir-button";
    case ControlFont::none: break;
  }
  return nullptr;
}

GtkWidget* makeControl(const ControlSpec& spec, bool settings) {
  GtkWidget* w = nullptr;
  int height = spec.rect.height();
  int y = spec.rect.top;
  switch (spec.kind) {
    case ControlKind::list:
      w = makeListField(spec);
      height = kListFieldHeight;
      y += kListFieldOffset;
      break;
    case ControlKind::edit:
    case ControlKind::numberEdit:
      w = gtk_entry_new();
      gtk_entry_set_has_frame(GTK_ENTRY(w), FALSE);
      if (spec.kind == ControlKind::numberEdit) {
        gtk_entry_set_input_purpose(GTK_ENTRY(w), GTK_INPUT_PURPOSE_DIGITS);
        g_signal_connect(w, "insert-text", G_CALLBACK(digitsOnly), nullptr);
      }
      // Enter in a field is the dialog's OK.
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) {
                         if (g == nullptr || g->logic == nullptr) return;
                         g->logic->settingsCommand(kDialogOK, Notification::clicked);
                       }), nullptr);
      gtk_entry_set_width_chars(GTK_ENTRY(w), 1);
      break;
    case ControlKind::button:
      w = gtk_button_new();
      g_signal_connect(w, "draw", G_CALLBACK(drawOwnerButton), nullptr);
      g_signal_connect(w, "clicked", G_CALLBACK(buttonClicked), nullptr);
      break;
    case ControlKind::checkBox:
      w = gtk_check_button_new_with_label(spec.text);
      g_signal_connect(w, "toggled", G_CALLBACK(checkToggled), nullptr);
      break;
    case ControlKind::meter:
      w = gtk_drawing_area_new();
      g_signal_connect(w, "draw", G_CALLBACK(drawMeter), nullptr);
      break;
    case ControlKind::lcd:
      w = gtk_drawing_area_new();
      g_signal_connect(w, "draw", G_CALLBACK(drawLcd), nullptr);
      break;
  }
  g_object_set_data(G_OBJECT(w), "divadir-id", GINT_TO_POINTER(spec.id));
  gtk_widget_set_name(w, (std::string("c") + std::to_string(spec.id)).c_str());
  gtk_widget_set_size_request(w, spec.rect.width(), height);
  const ControlFont font = settings ? ControlFont::label : spec.font;
  if (const char* cls = fontClass(font)) gtk_style_context_add_class(gtk_widget_get_style_context(w), cls);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "divadir");
  g_object_set_data(G_OBJECT(w), "divadir-y", GINT_TO_POINTER(y));
  return w;
}

// The style of GTK's own controls: the window's field colour and text
// colour, the program's fonts (the stand-ins the canvas resolves), no
// theme frames that would shift the fixed layout.
void loadCss() {
  const auto font = [](FontName f) {
    const FontSpec s = fontSpec(f);
    return "font-family: \"" + resolvedFontFace(f) + "\"; font-size: " + std::to_string(s.height) +
           "px; font-weight: " + std::to_string(s.weight) + ";";
  };
  const std::string field = cssColor(kFieldColor);
  const std::string text = cssColor(kFieldTextColor);
  const std::string css =
      "window.divadir-window { background-color: " + cssColor(kBackgroundColor) + "; }\n"
      ".divadir-label { " + font(FontName::label) + " }\n"
      ".divadir-small { " + font(FontName::small) + " }\n"
      ".divadir-button { " + font(FontName::button) + " }\n"
      "entry.divadir { background: " + field + "; color: " + text + "; caret-color: " + text +
      "; border: none; border-radius: 0; box-shadow: none; padding: 0 4px; min-height: 0; }\n"
      "entry.divadir selection { background: " + cssColor(kLabelColor) + "; color: " + field + "; }\n"
      "checkbutton.divadir, checkbutton.divadir label { color: " + text + "; }\n"
      "checkbutton.divadir check { background: " + field + "; color: " + text + "; border: 1px solid " + text +
      "; min-width: 14px; min-height: 14px; }\n"
      "button.divadir { padding: 0; border: none; min-height: 0; min-width: 0; }\n";
  g->css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(g->css, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(g->css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* makeWindow(const char* title, int width, int height, GCallback drawBackground, GtkWidget** fixedOut) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "divadir-window");
  if (g->iconPixbuf != nullptr) gtk_window_set_icon(GTK_WINDOW(w), g->iconPixbuf);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, width, height);
  GtkWidget* back = gtk_drawing_area_new();
  gtk_widget_set_size_request(back, width, height);
  g_signal_connect(back, "draw", drawBackground, nullptr);
  gtk_fixed_put(GTK_FIXED(fixed), back, 0, 0);
  gtk_container_add(GTK_CONTAINER(w), fixed);
  *fixedOut = fixed;
  return w;
}

void placeControls(GtkWidget* fixed, std::span<const ControlSpec> table, bool settings,
                   std::map<int, GtkWidget*>& widgets) {
  for (const ControlSpec& spec : table) {
    // The ID fields of the main window are the working copy of the IDs and
    // are never shown: plain strings stand for them.
    if (!settings && spec.hidden) {
      g->hiddenFields[spec.id] = "";
      continue;
    }
    GtkWidget* w = makeControl(spec, settings);
    gtk_fixed_put(GTK_FIXED(fixed), w, spec.rect.left, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "divadir-y")));
    widgets[spec.id] = w;
  }
}

// ---- the main window's signals --------------------------------------------------------------

gboolean mainDelete(GtkWidget* w, GdkEvent*, gpointer) {
  // The close box: save, stop the links, then the window goes.
  if (g != nullptr && g->logic != nullptr) g->logic->close();
  gtk_widget_destroy(w);
  return TRUE;
}

void mainDestroyed(GtkWidget*, gpointer) {
  if (g == nullptr) return;
  g->main = nullptr;
  g->mainWidgets.clear();
  if (g->logic != nullptr) g->logic->destroyed();
}

// SIGTERM (the session ending, kill), SIGINT (Ctrl-C in a terminal) and
// SIGHUP: the program closes as by the close box, saving its configuration
// and stopping its links, instead of dying with them running.
gboolean closeOnSignal(gpointer) {
  if (g != nullptr && g->main != nullptr) mainDelete(g->main, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

gboolean timerTick(gpointer) {
  if (g != nullptr && g->logic != nullptr && g->main != nullptr) g->logic->timer();
  return G_SOURCE_CONTINUE;
}

gboolean deliver(gpointer data) {
  const auto message = static_cast<WindowMessage>(GPOINTER_TO_UINT(data));
  if (g == nullptr || g->logic == nullptr || g->main == nullptr) return G_SOURCE_REMOVE;
  MainWindowLogic& logic = *g->logic;
  switch (message) {
    case WindowMessage::refresh: logic.refresh(); break;
    case WindowMessage::inputsScanned: logic.inputsScanned(); break;
    case WindowMessage::outputsScanned: logic.outputsScanned(); break;
    case WindowMessage::updateNotice: logic.updateNotice(); break;
    case WindowMessage::close: mainDelete(g->main, nullptr, nullptr); break;
  }
  return G_SOURCE_REMOVE;
}

// ---- the settings window's signals ------------------------------------------------------------

void settingsDestroyed(GtkWidget*, gpointer) {
  if (g == nullptr) return;
  for (int id : {kCodecListID, kBitrateListID}) {
    if (auto it = g->lists.find(id); it != g->lists.end()) closePopup(it->second);
    g->lists.erase(id);
  }
  g->settings = nullptr;
  g->settingsWidgets.clear();
  if (g->logic != nullptr) g->logic->settingsDestroyed();
}

gboolean settingsKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  if (g == nullptr || g->logic == nullptr) return FALSE;
  // Dialog navigation: Escape cancels; Enter saves unless a push button has
  // the focus (it is pressed instead, as in a Windows dialog).
  if (e->keyval == GDK_KEY_Escape) {
    g->logic->settingsCommand(kDialogCancel, Notification::clicked);
    return TRUE;
  }
  if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
    if (focus != nullptr && GTK_IS_BUTTON(focus) && !GTK_IS_TOGGLE_BUTTON(focus)) {
      gtk_button_clicked(GTK_BUTTON(focus));
      return TRUE;
    }
    g->logic->settingsCommand(kDialogOK, Notification::clicked);
    return TRUE;
  }
  return FALSE;
}

// ---- boxes ----------------------------------------------------------------------------------------

GtkWindow* ownerOf(update::DialogOwner owner) {
  if (owner == update::DialogOwner::settingsWindow && g->settings != nullptr) return GTK_WINDOW(g->settings);
  return g->main != nullptr ? GTK_WINDOW(g->main) : nullptr;
}

// The box's buttons answer through response ids of the shell's own
// (positive: GTK's negative ids carry meanings of their own).
int responseOf(update::BoxAnswer answer) { return 1 + static_cast<int>(answer); }

// A modal box of `type` with the buttons of `style`.
update::BoxAnswer runBox(GtkWindow* owner, std::string_view text, std::string_view caption, GtkMessageType type,
                         update::BoxStyle style) {
  using update::BoxAnswer;
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(caption).c_str());
  const bool yesNo = style == update::BoxStyle::yesNoQuestion;
  if (yesNo) {
    gtk_dialog_add_buttons(GTK_DIALOG(box), "Sim", responseOf(BoxAnswer::yes), "Não", responseOf(BoxAnswer::no),
                           nullptr);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", responseOf(BoxAnswer::ok));
  }
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  for (BoxAnswer answer : {BoxAnswer::ok, BoxAnswer::cancel, BoxAnswer::yes, BoxAnswer::no}) {
    if (response == responseOf(answer)) return answer;
  }
  // Closed without a button: the box's cancel ("Não" for a yes/no box).
  return yesNo ? BoxAnswer::no : BoxAnswer::ok;
}

// ---- WindowShell over GTK ---------------------------------------------------------------------------

class GtkShell final : public WindowShell {
 public:
  bool exists(int id) override { return widgetOf(id) != nullptr || g->hiddenFields.count(id) != 0; }

  std::string text(int id) override {
    if (auto it = g->hiddenFields.find(id); it != g->hiddenFields.end()) return it->second;
    GtkWidget* w = widgetOf(id);
    if (w != nullptr && GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    return {};
  }

  void setText(int id, std::string_view text) override {
    if (auto it = g->hiddenFields.find(id); it != g->hiddenFields.end()) {
      it->second = std::string(text);
      return;
    }
    GtkWidget* w = widgetOf(id);
    if (w != nullptr && GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), std::string(text).c_str());
  }

  audio::ComboList list(int id) override {
    ListState* l = listOf(id);
    return l != nullptr ? l->items : audio::ComboList{};
  }

  void setList(int id, const audio::ComboList& list) override {
    ListState* l = listOf(id);
    if (l == nullptr) return;
    closePopup(*l);
    l->items = list;
    if (l->items.selected >= static_cast<int>(l->items.items.size())) l->items.selected = -1;
    l->top = 0;
    redrawList(*l);
  }

  bool checked(int id) override {
    GtkWidget* w = widgetOf(id);
    return w != nullptr && GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
  }

  void setChecked(int id, bool on) override {
    GtkWidget* w = widgetOf(id);
    if (w == nullptr || !GTK_IS_TOGGLE_BUTTON(w)) return;
    ++g->guard;  // setting a check box is no click
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on);
    --g->guard;
  }

  void enable(int id, bool on) override {
    if (GtkWidget* w = widgetOf(id)) gtk_widget_set_sensitive(w, on);
  }

  void redraw(int id) override {
    if (GtkWidget* w = widgetOf(id)) gtk_widget_queue_draw(w);
  }

  void redrawMainWindow() override {
    if (g->main != nullptr) gtk_widget_queue_draw(g->main);
  }
  void showMainWindow(bool shown) override {
    if (g->main == nullptr) return;
    if (shown) {
      gtk_widget_show(g->main);
    } else {
      gtk_widget_hide(g->main);
    }
  }
  // The settings window is modal while it is open, which keeps every input
  // off the main window as EnableWindow does; greying the main window's
  // children would repaint its owner-drawn buttons as disabled.
  void enableMainWindow(bool) override {}
  void bringMainWindowToFront() override {
    if (g->main != nullptr) gtk_window_present(GTK_WINDOW(g->main));
  }
  void quit() override {
    g->quitting = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  bool settingsWindowOpen() override { return g->settings != nullptr; }

  bool createSettingsWindow() override {
    GtkWidget* fixed = nullptr;
    GtkWidget* w = makeWindow(kSettingsWindowTitle, kSettingsClientW, kSettingsClientH,
                              G_CALLBACK(drawSettingsBackground), &fixed);
    if (w == nullptr) return false;
    gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(g->main));
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_move(GTK_WINDOW(w), kSettingsWindowFrame.left, kSettingsWindowFrame.top);
    g->settings = w;
    placeControls(fixed, settingsWindowControls(), true, g->settingsWidgets);
    g_signal_connect(w, "key-press-event", G_CALLBACK(settingsKey), nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(settingsDestroyed), nullptr);
    gtk_widget_show_all(fixed);
    return true;
  }
  void showSettingsWindow() override {
    if (g->settings != nullptr) gtk_widget_show(g->settings);
  }
  void bringSettingsWindowToFront() override {
    if (g->settings != nullptr) gtk_window_present(GTK_WINDOW(g->settings));
  }
  void closeSettingsWindow() override {
    if (g->settings != nullptr) gtk_widget_destroy(g->settings);
  }

  void messageBox(std::string_view text, std::string_view caption) override {
    runBox(nullptr, text, caption, GTK_MESSAGE_INFO, update::BoxStyle::plain);
  }

  update::BoxAnswer updateBox(const update::UpdateBox& box) override {
    // A plain notice has no icon; the offer asks with a question's.
    const GtkMessageType type =
        box.style == update::BoxStyle::yesNoQuestion ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER;
    return runBox(ownerOf(box.owner), box.text, box.caption, type, box.style);
  }

  bool addTrayIcon() override { return g->statusIcon != nullptr && g->statusIcon->add(); }
  bool removeTrayIcon() override { return g->statusIcon != nullptr && g->statusIcon->remove(); }
};

void createMainWindow() {
  GtkWidget* fixed = nullptr;
  g->main = makeWindow(kMainWindowTitle, kMainClientWidth, kMainClientHeight, G_CALLBACK(drawMainBackground), &fixed);
  gtk_window_move(GTK_WINDOW(g->main), kMainWindowFrame.left, kMainWindowFrame.top);
  placeControls(fixed, mainWindowControls(), false, g->mainWidgets);
  g_signal_connect(g->main, "delete-event", G_CALLBACK(mainDelete), nullptr);
  g_signal_connect(g->main, "destroy", G_CALLBACK(mainDestroyed), nullptr);
  gtk_widget_show_all(fixed);
}

// The logo, and the window icon made from it (Linux has no icon resource):
// the 64-pixel picture the status icon and the title bar show.
void loadPictures(const std::filesystem::path& logoFile) {
  std::error_code ec;
  if (logoFile.empty() || !std::filesystem::exists(logoFile, ec)) return;
  if (auto logo = Image::loadPNG(logoFile.string())) g->logo = std::move(*logo);
  GError* err = nullptr;
  g->iconPixbuf = gdk_pixbuf_new_from_file_at_size(logoFile.c_str(), 64, 64, &err);
  if (err != nullptr) g_error_free(err);
}

}  // namespace

void WindowPoster::post(WindowMessage message) {
  // Only queued while the window exists; delivered on the window thread.
  if (window.load() != nullptr) g_idle_add(deliver, GUINT_TO_POINTER(static_cast<unsigned>(message)));
}

bool operatorWindowAvailable() { return true; }

int runOperatorWindow(WindowPoster& poster, Program& program, core::GlobalConfig& config,
                      const OperatorWindowOptions& options) {
  // Everything is drawn with Cairo in memory: without this GDK would open
  // OpenGL on its display at start (tens of megabytes of driver, and with a
  // software renderer a compiler) that the window never uses. An explicit
  // setting of the user's wins.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: Não foi possível abrir a janela: nenhuma tela gráfica disponível (DISPLAY).\n",
                 kMessageCaption);
    std::fflush(stderr);
    return 1;
  }
  WindowState state;
  g = &state;
  GtkShell shell;
  MainWindowLogic logic(shell, program, config);
  state.logic = &logic;

  loadCss();
  loadPictures(options.logoFile);
  StatusIcon statusIcon(kTrayTip, state.iconPixbuf, [&logic] {
    // The icon was activated (either button): a button released over it.
    logic.trayCallback(TrayEvent::buttonReleased);
  }, [&logic] { logic.taskbarCreated(); });
  state.statusIcon = &statusIcon;

  createMainWindow();
  poster.window.store(state.main);

  logic.start();
  gtk_widget_show(state.main);
  state.timer = g_timeout_add(kTimerPeriodMS, timerTick, nullptr);
  guint signals[3] = {};
  int n = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signals[n++] = g_unix_signal_add(sig, closeOnSignal, nullptr);
  logic.startBackgroundTasks();

  gtk_main();

  for (guint id : signals) {
    if (id != 0) g_source_remove(id);
  }

  poster.window.store(nullptr);
  if (state.timer != 0) g_source_remove(state.timer);
  if (state.settings != nullptr) gtk_widget_destroy(state.settings);
  if (state.main != nullptr) gtk_widget_destroy(state.main);
  // Messages posted before the window went find no window now and are dropped.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  statusIcon.shutdown();
  state.statusIcon = nullptr;
  if (state.iconPixbuf != nullptr) g_object_unref(state.iconPixbuf);
  if (state.backdrop != nullptr) cairo_surface_destroy(state.backdrop);
  if (state.css != nullptr) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(state.css));
    g_object_unref(state.css);
  }
  state.logic = nullptr;
  g = nullptr;
  return 0;
}

}  // namespace ui
