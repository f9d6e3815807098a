// Presses through the window on a site that a real nginx serves over HTTP and
// HTTPS: every way a link can be written, every way a body can be framed or
// coded, and what must stay untouched when "web" is not a folder.

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/download_worker.h"
#include "tests/e2e/nginx_server.h"
#include "tests/support/content_coding.h"
#include "tests/support/files.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_under_test.h"

namespace downweb {

namespace fs = std::filesystem;

namespace {

const fs::path e2eDir = DOWNWEB_E2E_DIR;
constexpr int kCaptureBoundMs = 20000;

// QCOMPARE can't print maps: this names the file that differs.
void compareFiles(const std::map<std::string, std::string>& actual,
                  const std::map<std::string, std::string>& expected) {
  for (const auto& [name, bytes] : expected) {
    const auto found = actual.find(name);
    QVERIFY2(found != actual.end(), ("missing file web/" + name).c_str());
    QVERIFY2(found->second == bytes,
             ("wrong bytes in web/" + name + ", starting:\n" + found->second.substr(0, 200)).c_str());
  }
  for (const auto& [name, bytes] : actual)
    QVERIFY2(expected.contains(name), ("unexpected file web/" + name).c_str());
}

std::string listLine(const std::vector<std::string>& entries) {
  std::string line = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string entry = entries[i];
    // The only character of this site's entries that the list escapes.
    for (std::size_t at = entry.find('\n'); at != std::string::npos; at = entry.find('\n', at))
      entry.replace(at, 1, "\\n");
    line += (i == 0 ? "'" : ", '") + entry + "'";
  }
  return line + "]\n";
}

std::size_t lineCount(const std::string& text) {
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// One href of the site's page: as written there (with "…" for the server),
// the entry the link list prints for it (empty for a dropped link), and the
// file it is saved as, with its bytes. `served`: what nginx's access log must
// show for it where the site answers in a way of its own (status, framing,
// coding, the path as sent).
struct SiteLink {
  std::string written;
  std::string entry = {};
  std::string savedAs = {};
  std::string bytes = {};
  std::string served = {};
};

enum InTheWay { File, LinkToFolder, LinkToNothing };

}  // namespace

class SitePressTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::NginxServer> nginx_;
  std::string logo_;
  const std::string packedSource_ =
      "// Sent gzip-compressed to a client that never asked for it.\n"
      "console.log('packed');\n";

  fs::path site(const fs::path& relative) const { return nginx_->siteRoot() / relative; }

  // Every href of p/index.html, in page order, when the page is typed as
  // `typed`: what the list prints for it and the file it leaves in "web"
  // (the later of two links with one name wins).
  std::vector<SiteLink> siteLinks(const std::string& typed) const {
    auto http = [&](const char* path) { return nginx_->httpUrl(path); };
    auto bytes = [&](const char* path) { return test::readFile(site(path)); };
    const std::string ports =
        "served through port " + std::to_string(nginx_->httpPort()) + " (filled in by nginx as it sends)\n";
    return {
        {"/style.css", typed + "/style.css", "style.css.css", bytes("p/index.html/style.css")},
        {"http://…/assets/site.css", http("/assets/site.css"), "site.css.css", bytes("assets/site.css")},
        {"http://…/p/index.html", http("/p/index.html"), "index.html.html", bytes("p/page.html")},
        {"//…/assets/logo.png", http("/assets/logo.png"), "logo.png.png", logo_},
        {"http://…/assets/comment.js", http("/assets/comment.js"), "htmlment.js.js",
         bytes("assets/comment.js")},
        {"http://…/assets/page.php?id=3&x=1", http("/assets/page.php?id=3&x=1"), "page.phpid=3&x=1.phpid",
         bytes("assets/page.php")},
        {"http://…/assets/a%20b.pdf", http("/assets/a%20b.pdf"), "a%20b.pdf.pdf", bytes("assets/a b.pdf")},
        {"http://…/文件.txt", http("/文件.txt"), "文件.txt.txt", bytes("文件.txt"),
         "200 \"GET /%E6%96%87%E4%BB%B6.txt HTTP/1.1\""},
        {"/two words.txt", typed + "/two words.txt", "two words.txt.txt",
         bytes("p/index.html/two words.txt")},
        {"/line⏎break.txt", typed + "/line\nbreak.txt", "line\nbreak.txt.txt",
         bytes("p/index.html/line\nbreak.txt"), "200 \"GET /p/index.html/line%0Abreak.txt HTTP/1.1\""},
        {"http://…/assets/missing.css", http("/assets/missing.css"), "missing.css.css", bytes("404.html"),
         "404 \"GET /assets/missing.css HTTP/1.1\""},
        {"http://…/moved.css", http("/moved.css"), "moved.css.css", bytes("assets/site.css"),
         "302 \"GET /moved.css HTTP/1.1\""},
        {"http://…/packed/app.js", http("/packed/app.js"), "app.js.js", packedSource_,
         "200 \"GET /packed/app.js HTTP/1.1\" te=- ce=gzip"},
        {"http://…/chunked/ports.txt", http("/chunked/ports.txt"), "ports.txt.txt", ports,
         "200 \"GET /chunked/ports.txt HTTP/1.1\" te=chunked ce=-"},
        {"http://…/a/", http("/a/"), ".html", bytes("a/index.html")},
        {"http://…/b/", http("/b/"), ".html", bytes("b/index.html")},
        {"http://…/assets/site.css again", http("/assets/site.css"), "site.css.css",
         bytes("assets/site.css")},
        // Too short.
        {"/"},
        {"#"},
        {"abc"},
        // Relative, anchor, query, another scheme, upper-case scheme.
        {"rel/page.html"},
        {"#top"},
        {"?page=2"},
        {"ftp://…"},
        {"HTTP://…"},
    };
  }

  void expectWholeCapture(test::WindowUnderTest& w, const std::string& typed, std::size_t listLines) {
    const std::vector<SiteLink> links = siteLinks(typed);
    std::vector<std::string> entries;
    std::string log;
    std::map<std::string, std::string> files;
    for (const SiteLink& link : links) {
      entries.push_back(link.entry);
      if (link.entry.empty()) continue;
      log += test::progressLine(link.entry);
      files[link.savedAs] = link.bytes;
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.log(), QString::fromStdString(log + completionLine), kCaptureBoundMs);
    if (QTest::currentTestFailed()) return;
    // The files are in place before the completion line is written.
    const std::string out = w.out.str();
    QVERIFY(out.ends_with(listLine(entries)));
    QCOMPARE(lineCount(out), listLines);
    compareFiles(test::savedFiles("web"), files);
  }

 private slots:
  void initTestCase() {
    nginx_ = std::make_unique<test::NginxServer>(e2eDir / "site", e2eDir / "nginx.conf.in");
    // Files whose names or bytes don't belong in the source tree.
    logo_.resize(300 * 1024);
    test::generatedBytes(0, logo_);
    std::ofstream(site("assets/logo.png"), std::ios::binary) << logo_;
    std::ofstream(site("assets/a b.pdf")) << "%PDF-1.4\n% reached through %20\n";
    std::ofstream(site("文件.txt")) << "中文路径里的文件\n";
    std::ofstream(site("p/index.html/two words.txt")) << "a space in the link\n";
    std::ofstream(site("p/index.html/line\nbreak.txt")) << "a line break in the link\n";
    fs::create_directories(site("packed"));
    std::ofstream(site("packed/app.js.gz"), std::ios::binary) << test::encodeBody("gzip", packedSource_);
  }

  void cleanupTestCase() { nginx_.reset(); }

  void pressSavesEverythingThePageLinks_data() {
    QTest::addColumn<bool>("secure");
    QTest::newRow("http") << false;
    QTest::newRow("https with the test CA") << true;
  }

  void pressSavesEverythingThePageLinks() {
    QFETCH(bool, secure);
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    FetchOptions trusting;
    if (secure) trusting.extraCaFile = nginx_->caFile();
    test::WindowUnderTest w(true, trusting);
    const std::string typed = secure ? nginx_->httpsUrl("/p/index.html") : nginx_->httpUrl("/p/index.html");
    test::StderrCapture stderrCapture;
    w.press(typed);
    expectWholeCapture(w, typed, 1);
    // The site still sends what it is meant to exercise.
    const std::string requests = nginx_->accessLog();
    for (const SiteLink& link : siteLinks(typed))
      if (!link.served.empty())
        QVERIFY2(requests.find(link.served) != std::string::npos,
                 (link.written + ": " + link.served + " not in\n" + requests).c_str());
    for (const std::string& line : stderrCapture.diagnostics()) QFAIL(line.c_str());
  }

  void untrustedCertificateEndsThePressAndEmptiesTheLog() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    test::WindowUnderTest w;
    const std::string plain = nginx_->httpUrl("/p/index.html");
    w.press(plain);
    expectWholeCapture(w, plain, 1);
    if (QTest::currentTestFailed()) return;
    const std::string secure = nginx_->httpsUrl("/p/index.html");
    test::StderrCapture stderrCapture;
    w.press(secure);
    // The press ends with its log write queued before the window listens
    // again, and no worker runs.
    QTRY_VERIFY(w.pressEnded());
    const std::vector<std::string> diagnostics = stderrCapture.diagnostics();
    QCOMPARE(diagnostics.size(), std::size_t(1));
    QVERIFY2(diagnostics[0].starts_with("downweb: fetching " + secure + ": "), diagnostics[0].c_str());
    QVERIFY2(diagnostics[0].find("certificate") != std::string::npos, diagnostics[0].c_str());
    QCOMPARE(w.log(), QString());  // the earlier capture's lines don't stand for this press
    QVERIFY(fs::is_directory("web") && fs::is_empty("web"));
    QCOMPARE(lineCount(w.out.str()), std::size_t(1));

    // The window stays usable: the next press captures as before.
    w.press(plain);
    expectWholeCapture(w, plain, 2);
  }

  void webThatIsNotAFolderIsLeftAlone_data() {
    QTest::addColumn<int>("inTheWay");
    QTest::newRow("a file") << int(File);
    QTest::newRow("a link to a folder") << int(LinkToFolder);
    QTest::newRow("a link to nothing") << int(LinkToNothing);
  }

  void webThatIsNotAFolderIsLeftAlone() {
    QFETCH(int, inTheWay);
    test::TempDir dir;
    fs::create_directories(dir.path() / "work");
    fs::create_directories(dir.path() / "elsewhere");
    std::ofstream(dir.path() / "elsewhere" / "keep.txt") << "outside the working folder\n";
    std::ofstream(dir.path() / "work" / "notes.txt") << "beside web\n";
    const fs::path web = dir.path() / "work" / "web";
    switch (inTheWay) {
      case File:
        std::ofstream(web) << "a file called web\n";
        break;
      case LinkToFolder:
        fs::create_directory_symlink("../elsewhere", web);
        break;
      case LinkToNothing:
        fs::create_directory_symlink("../nowhere", web);
        break;
    }
    test::ScopedWorkingDir cwd(dir.path() / "work");
    const auto before = test::folderContents(dir.path());
    const std::string requestsBefore = nginx_->accessLog();

    test::WindowUnderTest w;
    w.widgets.t->setPlainText("shown before the press");
    test::StderrCapture stderrCapture;
    w.press(nginx_->httpUrl("/p/index.html"));
    QTRY_VERIFY(w.pressEnded());
    const std::vector<std::string> diagnostics = stderrCapture.diagnostics();

    QCOMPARE(diagnostics.size(), std::size_t(1));
    QVERIFY2(diagnostics[0].starts_with("downweb: emptying the folder web: "), diagnostics[0].c_str());
    QVERIFY(test::folderContents(dir.path()) == before);
    QCOMPARE(w.log(), QString());
    QCOMPARE(w.out.str(), std::string());
    QCOMPARE(nginx_->accessLog(), requestsBefore);  // not even the page was asked for
  }
};

}  // namespace downweb

QTEST_MAIN(downweb::SitePressTest)
#include "site_press_test.moc"
