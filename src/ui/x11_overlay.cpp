/*
 * Sets window properties and input shapes directly through Xlib so that the overlay takes neither
 * focus nor clicks. Each entry point fetches the display and window from GLFW and does nothing
 * when either is missing. The input shape is changed only if the server has the Shape extension.
 * Requests are flushed at the end because no reply is awaited that would send them.
 */
#include "x11_overlay.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace corvella::ui::x11 {

namespace {

// An empty input region: the window stays visible but receives no pointer events.
void clear_input_shape(Display* display, Window window) {
  XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

bool has_shape_extension(Display* display) {
  int event_base = 0;
  int error_base = 0;
  return XShapeQueryExtension(display, &event_base, &error_base) != 0;
}

}  // namespace

void make_click_through(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  const Window xwindow = glfwGetX11Window(window);
  if (display == nullptr || xwindow == 0) return;

  // Starts from the hints already on the window so that their other fields survive; a fresh
  // structure is needed only when there are none.
  XWMHints* hints = XGetWMHints(display, xwindow);
  if (hints == nullptr) hints = XAllocWMHints();
  if (hints != nullptr) {
    hints->flags |= InputHint;
    hints->input = False;
    XSetWMHints(display, xwindow, hints);
    XFree(hints);
  }
  if (has_shape_extension(display)) clear_input_shape(display, xwindow);
  XFlush(display);
}

void request_overlay_state(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  const Window xwindow = glfwGetX11Window(window);
  if (display == nullptr || xwindow == 0) return;
  Atom states[] = {
      XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
      XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
      XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False),
  };
  // Replaces the whole list, so any other state must be added to the array above. Format 32 means
  // an array of C longs to Xlib, which is what Atom is, even where long has 64 bits.
  XChangeProperty(display, xwindow, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(states),
                  static_cast<int>(sizeof states / sizeof states[0]));
  XFlush(display);
}

void pass_clicks_through_frame(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  Window current = glfwGetX11Window(window);
  if (display == nullptr || current == 0 || !has_shape_extension(display)) return;

  // Walk up from the window to the root, clearing every ancestor the window manager made.
  for (int depth = 0; depth < 8; ++depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) return;
    if (children != nullptr) XFree(children);
    // A parent equal to the root means the outermost frame is done; the root's own input shape
    // must stay untouched.
    if (parent == 0 || parent == root) break;
    clear_input_shape(display, parent);
    current = parent;
  }
  XFlush(display);
}

}  // namespace corvella::ui::x11
