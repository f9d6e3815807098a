#pragma once
// The one window, in its online form (address entry and Download button) or
// its offline form (a notice in their place).

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>

namespace downweb {

inline constexpr const char* windowTitle = "Ombrisk整站下载工具 1.0";
inline constexpr const char* backgroundColour = "#F5FFFA";
inline constexpr const char* creditText = "开源版 · downweb";
inline constexpr const char* promptText = "请输入网址(以http(s)开头):";
inline constexpr const char* offlineText = "无法连接网络";
inline constexpr const char* downloadText = "下载";
inline constexpr const char* logAccessibleName = "日志";

// The window's widgets; the entry and the button are null in the offline form.
struct MainWindowWidgets {
  QWidget* windows = nullptr;
  QLabel* creditLabel = nullptr;
  QLabel* label1 = nullptr;  // the prompt, or the offline notice
  QLineEdit* e_user = nullptr;
  QPushButton* b_login = nullptr;
  QPlainTextEdit* t = nullptr;
};

// The bare window with its title; the probe runs before it holds any widget.
std::unique_ptr<QWidget> createMainWindow();

// Places the widgets of the form that `status` selects, colours the window
// and fixes its size to its content.
MainWindowWidgets layOutMainWindow(QWidget& windows, bool status);

}  // namespace downweb
