// The program's fixed texts, time bounds and limits, each pinned here as a
// literal: a change to any of them is a change a user or a peer can notice,
// and must be made here too, on purpose. Other tests may build what they
// expect from the constants; this table never does.

#include <gtest/gtest.h>

#include <string>

#include "capture/address_encoding.h"
#include "capture/content_decoding.h"
#include "capture/diagnostics.h"
#include "capture/download_worker.h"
#include "capture/press.h"
#include "capture/request_headers.h"
#include "capture/text_escaping.h"
#include "capture/time_bounds.h"
#include "shell/log_layout.h"
#include "shell/main_window.h"
#include "shell/probe.h"
#include "shell/toolkit_start.h"

namespace downweb {
namespace {

std::string number(auto value) { return std::to_string(value); }
std::string ms(std::chrono::milliseconds bound) { return std::to_string(bound.count()) + " ms"; }

TEST(FixedValues, AreWhatUsersAndPeersSee) {
  struct Value {
    const char* what;
    std::string actual;
    std::string pinned;
  };
  const Value values[] = {
      // The window's texts.
      {"window title", windowTitle, "Ombrisk整站下载工具 1.0"},
      {"background", backgroundColour, "#F5FFFA"},
      {"credit", creditText, "开源版 · downweb"},
      {"prompt", promptText, "请输入网址(以http(s)开头):"},
      {"offline notice", offlineText, "无法连接网络"},
      {"button", downloadText, "下载"},
      {"log's accessible name", logAccessibleName, "日志"},
      {"desktop file name", desktopFileName, "io.github.downweb.Downweb"},
      // The log's texts.
      {"progress line", progressLinePrefix, "正在下载: "},
      {"completion line", completionLine, "下载完成"},
      {"refused address", refusedAddressMessage, "请输入规范的网址"},
      // What a server sees.
      {"request header name", std::string(headers.name), "user-agent"},
      {"request header value", std::string(headers.value),
       "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/69.0.3464.0 "
       "Safari/537.36"},
      {"probe port", number(probePort), "443"},
      // Time bounds.
      {"close", ms(closeBound), "500 ms"},
      {"list reader's grace", ms(listReaderGrace), "100 ms"},
      {"teardown's share of the close", ms(teardownAllowance), "150 ms"},
      {"worker stop", ms(workerStopBound), "500 ms"},
      {"probe", ms(probeBound), "3000 ms"},
      {"connect", ms(connectBound), "30000 ms"},
      {"stall", ms(stallBound), "60000 ms"},
      {"page", ms(pageBound), "300000 ms"},
      {"network poll", ms(networkPollInterval), "1000 ms"},
      {"log gathering", ms(logGatherInterval), "4 ms"},
      // Limits.
      {"longest address", number(maxUrlBytes), "8000000"},
      {"body codings", number(maxBodyCodings), "4"},
      {"waiting diagnostics", number(waitingFailureLines), "16"},
      {"quoted text in a diagnostic", number(diagnosticQuoteBytes), "1024"},
      {"longest laid-out log line", number(longestLaidOutLine), "8192"},
  };
  for (const Value& value : values) EXPECT_EQ(value.actual, value.pinned) << value.what;
}

}  // namespace
}  // namespace downweb
