// Desktop requests for the overlay window that GLFW has no hints for. All Xlib code lives in
// x11_overlay.cpp because Xlib's macros (None, Bool, Status, …) clash with other headers.
#pragma once

struct GLFWwindow;

namespace corvella::ui::x11 {

// Once after creation: never take focus from the window manager (WM_HINTS input false) and let
// every pointer event pass through the window to whatever lies below it.
void make_click_through(GLFWwindow* window);

// Before every show: window managers drop _NET_WM_STATE when a window is hidden, so the
// always-on-top and out-of-taskbar requests are written again while the window is unmapped.
void request_overlay_state(GLFWwindow* window);

// While shown, every frame: a reparenting window manager puts a frame around the window that
// would catch the clicks, and it may give the frame a fresh input shape whenever it adjusts it
// (after a resize, for one), so the frame's input shape is cleared again each time.
void pass_clicks_through_frame(GLFWwindow* window);

}  // namespace corvella::ui::x11
