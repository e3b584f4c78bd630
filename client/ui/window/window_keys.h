#pragma once
// The main window's keyboard: Ctrl+N for a new chat, Ctrl+F for the search field, Escape to
// stop a running answer, and the chat list's own keys (Up/Down/Home/End move, Enter opens,
// the Menu key or Shift+F10 shows the chat's options). GUI thread only.
// Carried out by the main window's own files (main_window_keys.cpp).

namespace pellora::client {

class PelloraMainWindow;

// Installs the shortcuts and the chat list's keys on the window, and puts the shortcuts into
// the tooltips of the buttons they stand for.
void install_window_keys(PelloraMainWindow& window);

}  // namespace pellora::client
