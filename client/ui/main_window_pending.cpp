// Emptied: the duvizircation session is main_window_duvizircation.cpp, the settings dialog's
// side of the window main_window_settings.cpp. This file can be deleted.
