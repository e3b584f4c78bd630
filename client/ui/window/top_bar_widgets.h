#pragma once
// The top bar's widgets: the open chat's title, its per-chat controls (model, response length,
// web search) and the credit badge. Built and owned (through their Qt parents) by the main window.
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

namespace pellora::client {

struct TopBarWidgets {
  QFrame* topbar = nullptr;
  QLabel* chat_title = nullptr;
  QComboBox* model_combo = nullptr;
  QComboBox* length_combo = nullptr;
  QPushButton* web_toggle = nullptr;
  QLabel* credit_label = nullptr;
};

}  // namespace pellora::client
