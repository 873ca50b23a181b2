/*
 * Gives display tests a user's view of the X display. XInput opens its own Xlib connection, finds
 * mapped top-level windows by title, and sends pointer and key events through XTest, calling XSync
 * after each so the server has them before the call returns. Shot copies the root window once
 * through GDK into a pixbuf, and every pixel query reads that fixed copy. clipboard_text reads the
 * clipboard through GTK. GTK is set up lazily by toolkit_ready, and Shot and clipboard_text come
 * back empty when that fails.
 */
#include "x_session.h"

#include <gtk/gtk.h>

#include <filesystem>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fernwick_desktop::testing {

namespace {

bool toolkit_ready() {
  // A function-local static, so gtk_init_check runs only on the first call and a failed start is
  // never retried.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// Windows come and go while a test looks at them: a window that closed
// between listing and asking about it is an X error, which by default ends
// the process. While one of these is alive, such errors are ignored.
class IgnoreXErrors {
 public:
  // XSetErrorHandler is process-wide. When click's trap is alive and origin makes its own,
  // origin's saves `ignore` as previous and puts it back, and click's then restores the original.
  explicit IgnoreXErrors(Display* display) : display_(display), previous_(XSetErrorHandler(ignore)) {}
  ~IgnoreXErrors() {
    // X errors arrive asynchronously, so this waits for the server to answer everything sent while
    // the trap was alive; those errors then reach `ignore` and not the restored handler.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  static int ignore(Display*, XErrorEvent*) { return 0; }
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

XInput::XInput() : display_(XOpenDisplay(nullptr)) {}

XInput::~XInput() {
  if (display_) XCloseDisplay(display_);
}

std::optional<XWindow> XInput::find(const std::string& title) {
  IgnoreXErrors trap(display_);
  Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<XWindow> found;
  // XQueryTree overwrites root and returns zero on failure, leaving children null and found empty.
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
  // XQueryTree lists children bottom to top in stacking order, and the loop stops at the first
  // match, so the lowest viewable window with that title wins.
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    char* name = nullptr;
    if (XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable &&
        XFetchName(display_, children[i], &name) && name) {
      if (title == name) found = children[i];
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

std::pair<int, int> XInput::size(XWindow window) {
  IgnoreXErrors trap(display_);
  // Value-initialized, so a window that is gone gives {0, 0}.
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_, window, &attrs);
  return {attrs.width, attrs.height};
}

std::pair<int, int> XInput::origin(XWindow window) {
  IgnoreXErrors trap(display_);
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &rx, &ry, &child);
  return {rx, ry};
}

void XInput::click(XWindow window, int x, int y) {
  IgnoreXErrors trap(display_);
  // Clicks are relative to the window: with origin (100, 50), a click at (10, 20) moves the
  // pointer to (110, 70) on the screen.
  auto [ox, oy] = origin(window);
  XTestFakeMotionEvent(display_, -1, ox + x, oy + y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  // Focus is set directly, so keys typed afterwards reach this window whether or not the window
  // manager focuses on click.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XInput::focus(XWindow window) {
  IgnoreXErrors trap(display_);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XInput::key(unsigned long keysym, bool control) {
  KeyCode code = XKeysymToKeycode(display_, keysym);
  // Zero means no key in the current keymap produces this keysym, and then nothing is sent.
  if (code == 0) return;
  // The keysym on the key's shifted level needs Shift held.
  bool shift = XkbKeycodeToKeysym(display_, code, 0, 0) != keysym && XkbKeycodeToKeysym(display_, code, 0, 1) == keysym;
  KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L), control_code = XKeysymToKeycode(display_, XK_Control_L);
  // Modifiers go down before the key and come up in reverse order.
  if (control) XTestFakeKeyEvent(display_, control_code, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, control_code, False, CurrentTime);
  XSync(display_, False);
}

void XInput::press(const std::string& keysym, bool control) { key(XStringToKeysym(keysym.c_str()), control); }

// The cast keeps bytes above 127 from turning into negative keysyms.
void XInput::type(std::string_view text) {
  // Printable ASCII keysyms are the characters' own codes.
  for (char c : text) key(static_cast<unsigned char>(c), false);
}

Shot::Shot() {
  if (!toolkit_ready()) return;
  GdkWindow* root = gdk_get_default_root_window();
  // The whole root window is copied once, here; what the screen shows later is not seen by this
  // Shot.
  pixbuf_ = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

Shot::~Shot() {
  if (pixbuf_) g_object_unref(pixbuf_);
}

const unsigned char* Shot::pixel(int x, int y) const {
  if (!pixbuf_ || gdk_pixbuf_get_n_channels(pixbuf_) < 3 || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf_) ||
      y >= gdk_pixbuf_get_height(pixbuf_))
    return nullptr;
  // The row stride can exceed width times channels, so rows are stepped by stride: with stride
  // 4096 and 3 channels, (10, 2) starts at byte 8222.
  return gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) + x * gdk_pixbuf_get_n_channels(pixbuf_);
}

// (40, 40, 40) counts as dark; (0, 0, 0) and (90, 10, 10) do not.
bool Shot::dark_at(int x, int y) const {
  const unsigned char* p = pixel(x, y);
  // Pure black is the bare screen, not something painted.
  return p && p[0] < 80 && p[1] < 80 && p[2] < 80 && p[0] + p[1] + p[2] > 0;
}

bool Shot::dark_below(int top) const {
  // When top is at or past the bottom, the height is zero or negative, the loop never runs, and
  // the result is false.
  return pixbuf_ && dark_within(0, top, gdk_pixbuf_get_width(pixbuf_), gdk_pixbuf_get_height(pixbuf_) - top);
}

// Pixels off the screen give nullptr and count as not dark, so the rectangle may reach past the
// edges.
bool Shot::dark_within(int x0, int y0, int width, int height) const {
  for (int y = y0; y < y0 + height; ++y)
    for (int x = x0; x < x0 + width; ++x)
      if (dark_at(x, y)) return true;
  return false;
}

std::optional<std::array<int, 3>> Shot::color_at(int x, int y) const {
  const unsigned char* p = pixel(x, y);
  if (!p) return std::nullopt;
  return std::array<int, 3>{p[0], p[1], p[2]};
}

bool Shot::save(const std::string& dir, const std::string& name) const {
  if (!pixbuf_) return false;
  // This overload of create_directories throws on failure instead of returning it.
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".png";
  // The GError is discarded, so a failed write shows only as false.
  return gdk_pixbuf_save(pixbuf_, path.c_str(), "png", nullptr, nullptr);
}

std::optional<std::string> clipboard_text() {
  if (!toolkit_ready()) return std::nullopt;
  // Waits in a nested main loop for the clipboard's owner; the result is a new string to g_free,
  // or null when there is no text.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace fernwick_desktop::testing
