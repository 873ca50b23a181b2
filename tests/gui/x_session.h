// The X display as a user meets it, for display tests of the built program:
// top-level windows found by title, real pointer and key input through the
// XTest extension, the screen as pixels, and the clipboard.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

typedef struct _XDisplay Display;
typedef struct _GdkPixbuf GdkPixbuf;

namespace fernwick_desktop::testing {

using XWindow = unsigned long;

// A connection of the test's own: clicks and key presses reach whatever
// window is under the pointer or has the focus.
class XInput {
 public:
  XInput();
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  bool ok() const { return display_ != nullptr; }

  // A viewable top-level window with this title.
  std::optional<XWindow> find(const std::string& title);
  std::pair<int, int> size(XWindow window);
  // Where the window's (0, 0) lies on the screen.
  std::pair<int, int> origin(XWindow window);

  // Clicks at (x, y) inside `window`, which then gets the keyboard focus.
  void click(XWindow window, int x, int y);
  // Gives `window` the keyboard focus without a click.
  void focus(XWindow window);
  // Presses and releases the key of this keysym name ("Return", "a"), with
  // Control held when `control` is set.
  void press(const std::string& keysym, bool control = false);
  // Types printable ASCII text key by key, with Shift where the keymap needs it.
  void type(std::string_view text);

 private:
  void key(unsigned long keysym, bool control);
  Display* display_;
};

// The whole screen as it is now.
class Shot {
 public:
  Shot();
  ~Shot();
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  bool ok() const { return pixbuf_ != nullptr; }

  // Whether anything dark (text, say) shows below row `top`: a page that
  // has been painted, not the bare window.
  bool dark_below(int top) const;
  // Whether anything dark shows in the rectangle at (x, y) of this size.
  bool dark_within(int x, int y, int width, int height) const;
  // Whether the pixel at (x, y) is dark.
  bool dark_at(int x, int y) const;
  // The pixel's red, green and blue, when it lies on the screen.
  std::optional<std::array<int, 3>> color_at(int x, int y) const;
  // Kept as {dir}/{name}.png among the test's artifacts.
  bool save(const std::string& dir, const std::string& name) const;

 private:
  const unsigned char* pixel(int x, int y) const;
  GdkPixbuf* pixbuf_ = nullptr;
};

// The text on the clipboard (as a user's Ctrl+C left it), if any.
std::optional<std::string> clipboard_text();

}  // namespace fernwick_desktop::testing
