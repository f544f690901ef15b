#include "feedbed.h"
#include "printers.h"
#include "mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>

using feedbed::BedTest;

namespace {

const QString CheckLine = QStringLiteral("plain: Checking for new versions of pluvo...");
const QString ReleaseLine = QStringLiteral("bold: Pluvo 2.0 Release Notes");
const QString VersionLine = QStringLiteral("plain: Downloading version 2.0...");
const QString LaunchLine = QStringLiteral("plain: Download complete: Launching pluvo installer");
const QString NotesUrl = QStringLiteral("https://velmora.example/notes/2.0");

// The log as the user sees it: one "style: text" per line, the style read from how the line is drawn.
QStringList logOf(const MainWindow &window)
{
    QStringList lines;
    const QTextDocument *document = window.findChild<QTextBrowser *>()->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        const QTextCharFormat format = block.begin().fragment().charFormat();
        const char *style = format.foreground().color() == QColor(Qt::red) ? "red"
                            : format.fontWeight() >= QFont::Bold           ? "bold"
                                                                            : "plain";
        lines << QString::fromLatin1(style) + QStringLiteral(": ") + block.text();
    }
    return lines;
}

QStringList anchorsOf(const MainWindow &window)
{
    QStringList anchors;
    const QTextDocument *document = window.findChild<QTextBrowser *>()->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                anchors << it.fragment().text() + QStringLiteral(" -> ") + it.fragment().charFormat().anchorHref();
    return anchors;
}

QPushButton *buttonOf(const MainWindow &window, const QString &text)
{
    for (QPushButton *button : window.findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

bool cancelEnabled(const MainWindow &window)
{
    return buttonOf(window, QStringLiteral("Cancel"))->isEnabled();
}

// Answers every certificate warning with the given button and keeps what it showed.
class WarningAnswerer : public QObject
{
public:
    explicit WarningAnswerer(QMessageBox::StandardButton answer)
        : answer(answer)
    {
        qApp->installEventFilter(this);
    }
    ~WarningAnswerer() override { qApp->removeEventFilter(this); }

    QStringList shown;
    QMessageBox::StandardButtons buttons;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && event->type() == QEvent::Show) {
            shown << box->windowTitle() + QStringLiteral(" | ") + box->text();
            buttons = box->standardButtons();
            QMetaObject::invokeMethod(
                box, [box, this] { box->button(answer)->click(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QMessageBox::StandardButton answer;
};

class Window : public BedTest
{
protected:
    void SetUp() override
    {
        BedTest::SetUp();
        if (IsSkipped())
            return;
        marker = path(QStringLiteral("installer-ran"));
        feedbed::put("files/pluvo-2.0.run", feedbed::installer(marker));
    }

    // The temporary directory on a file system of 64 KiB, emptied first.
    void useSmallDisk()
    {
        setTempDir(feedbed::small());
        for (const QString &name : QDir(tempDir).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(tempDir + QLatin1Char('/') + name);
    }

    void TearDown() override
    {
        window.reset();
        // The window's network objects go with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        BedTest::TearDown();
    }

    void putFeed(const QString &binary)
    {
        feedbed::put(feedbed::FeedPath, feedbed::feed(QStringLiteral("Pluvo 2.0"), QStringLiteral("2.0"), NotesUrl, binary));
    }

    MainWindow &open(const QString &suite = QStringLiteral("pluvo"))
    {
        window = std::make_unique<MainWindow>(suite);
        return *window;
    }

    // The installer started and told by which path.
    QString installerRun()
    {
        if (!feedbed::waitFor([this] { return QFileInfo::exists(marker); }))
            return QStringLiteral("<not started>");
        QFile in(marker);
        in.open(QIODevice::ReadOnly);
        return QString::fromUtf8(in.readAll());
    }

    std::unique_ptr<MainWindow> window;
    QString marker;
};

const QString Installer = QStringLiteral("https://velmora.example/files/pluvo-2.0.run");

// What each failure puts in the log, in order and style, and what it does to Cancel; the window stays.
TEST_F(Window, FailureLogs)
{
    const QString e1000Item = QStringLiteral("red: Error 1000: Could not find item tag within xml file");
    const QString e1000Name = QStringLiteral("red: Error 1000: File name was not provided");
    const QString e1001Xml = QStringLiteral("red: Error 1001: Could not open xml file");
    const QString e1001File = QStringLiteral("red: Error 1001: File could not be opened");
    const QString e1002Rss = QStringLiteral("red: Error 1002: RSS file could not be retrieved from the server");
    const QString e1002File =
        QStringLiteral("red: Error 1002: An error occured when requesting the file from the server");
    const QString e1003 = QStringLiteral("red: Error 1003: Invalid download directory provided");
    const QString e1001Short = QStringLiteral("red: Error 1001: The installer could not be written completely");
    const QString aborted = QStringLiteral("red: Download Aborted");

    const struct
    {
        const char *name;
        QString suite;
        std::function<void()> setup;
        QStringList log;
        bool cancel;
        int requests;
    } cases[] = {
        {"suite without a feed", "nimbo", [] {},
         {"plain: Checking for new versions of nimbo...", e1000Item, e1000Name}, false, 0},
        {"feed without an item", "pluvo",
         [] { feedbed::put(feedbed::FeedPath, "<rss><channel><title>Pluvo</title></channel></rss>"); },
         {CheckLine, e1000Item}, true, 1},
        {"entry without binary", "pluvo", [this] { putFeed({}); },
         {CheckLine, ReleaseLine, VersionLine, e1000Item, e1000Name}, false, 1},
        {"feed not on the server", "pluvo", [] { feedbed::remove(feedbed::FeedPath); }, {CheckLine, e1002Rss, e1002File},
         false, 1},
        {"installer not on the server", "pluvo", [this] { putFeed("https://velmora.example/files/missing.run"); },
         {CheckLine, ReleaseLine, VersionLine, e1002Rss, e1002File}, false, 2},
        {"no temporary directory", "pluvo", [this] { putFeed(Installer); setTempDir(path("gone")); },
         {CheckLine, e1003}, false, 0},
        {"feed file cannot be written", "pluvo", [this] { putFeed(Installer); QDir().mkpath(path("tmp/pluvo.xml/x")); },
         {CheckLine, e1001Xml, e1001File}, false, 0},
        {"feed does not fit on the disk", "pluvo",
         [this] {
             feedbed::put(feedbed::FeedPath, feedbed::feed("Pluvo 2.0", "2.0", NotesUrl, Installer) + "<!--"
                                                 + QByteArray(100000, '-') + "-->");
             useSmallDisk();
         },
         {CheckLine, e1001Xml, e1001File}, false, 1},
        {"installer does not fit on the disk", "pluvo",
         [this] {
             putFeed(Installer);
             feedbed::put("files/pluvo-2.0.run", feedbed::installer(marker) + "# " + QByteArray(1 << 20, 'x') + "\n");
             useSmallDisk();
         },
         {CheckLine, ReleaseLine, VersionLine, e1001Short}, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setTempDir(path("tmp"));
        QDir(path("tmp")).removeRecursively();
        QDir().mkpath(path("tmp"));
        c.setup();
        const int before = int(feedbed::requests().size());
        MainWindow &w = open(c.suite);
        EXPECT_EQ(logOf(w), c.log);
        EXPECT_EQ(cancelEnabled(w), c.cancel);
        EXPECT_FALSE(w.hasLaunched());
        EXPECT_EQ(feedbed::requests().size() - before, c.requests);
        // A file that failed is not left behind; the feed of an earlier step may be.
        EXPECT_FALSE(QFileInfo::exists(tempDir + "/pluvo-2.0.run"));
        if (c.cancel) {
            buttonOf(w, "Cancel")->click();
            EXPECT_EQ(logOf(w), c.log + QStringList{aborted});
            EXPECT_FALSE(cancelEnabled(w));
        }
    }
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no installer may have run";
}

// An installer that would not be started is not fetched either: an address that is not https, or a file name that
// could leave the temporary directory (judged after percent-decoding), ends the check before any request for it,
// and no file is written.
TEST_F(Window, InstallerRefusedBeforeDownload)
{
    const QString overHttp = QStringLiteral("red: The installer was not started: it was not downloaded over HTTPS");
    const QString unsafeName = QStringLiteral("red: The installer was not started: its file name is not safe");
    const QString feedRequest = "https://velmora.example:443/" + QString(feedbed::FeedPath);
    QDir().mkpath(path("local"));
    QFile::copy(feedbed::root() + "/www/files/pluvo-2.0.run", path("local/pluvo-2.0.run"));
    const struct
    {
        QString binary;
        QString refusal;
    } cases[] = {
        {"http://velmora.example/files/pluvo-2.0.run", overHttp},
        {QUrl::fromLocalFile(path("local/pluvo-2.0.run")).toString(), overHttp},
        {"https://velmora.example/files/..%5C..%5Cescape.run", unsafeName},
        {"https://velmora.example/files/..\\..\\escape.run", unsafeName},
        {"https://velmora.example/files/..%2F..%2Fescape.run", unsafeName},
        {"https://velmora.example/files/%2F", unsafeName},
        {"https://velmora.example/files/..", unsafeName},
        {"https://velmora.example/files/%2E%2E", unsafeName},
        {"https://velmora.example/files/.", unsafeName},
        {"https://velmora.example/files/pluvo%0A.run", unsafeName},
        {"https://velmora.example/files/pluvo%00.run", unsafeName},
        {"https://velmora.example/files/pluvo%7F.run", unsafeName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.binary.toStdString());
        QDir(tempDir).removeRecursively();
        QDir().mkpath(tempDir);
        putFeed(c.binary);
        const int before = int(feedbed::requests().size());
        MainWindow &w = open();
        EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, c.refusal}));
        EXPECT_FALSE(cancelEnabled(w));
        EXPECT_FALSE(w.hasLaunched());
        EXPECT_EQ(feedbed::requests().mid(before), QStringList{feedRequest});
        EXPECT_EQ(QDir(tempDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                  QStringList{"pluvo.xml"});
    }
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no installer may have run";
}

// Cancel during the installer's transfer, within the wait: the transfer ends without a result, the log ends with
// "Download Aborted", nothing runs and the window stays.
TEST_F(Window, CancelDuringTransfer)
{
    // Only the first third of this installer comes before the test lets the rest go, which it never does.
    const QString slow = QStringLiteral("files/pluvo-2.0-slow.run");
    feedbed::put(slow, feedbed::installer(marker) + "# " + QByteArray(3 * 40000, 'x') + "\n", true);
    putFeed("https://velmora.example/" + slow);

    // Every reply of the run, so that the test can wait until none is left to report anything.
    struct Replies : QObject
    {
        Replies() { qApp->installEventFilter(this); }
        ~Replies() override { qApp->removeEventFilter(this); }
        bool eventFilter(QObject *watched, QEvent *) override
        {
            if (auto *reply = qobject_cast<QNetworkReply *>(watched); reply && !seen.contains(reply))
                seen << reply;
            return false;
        }
        QList<QPointer<QNetworkReply>> seen;
    } replies;

    // Clicks Cancel, from inside the installer download's wait, once the server has begun to send the installer.
    bool clicked = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (clicked || !newRequests().contains("https://velmora.example:443/" + slow))
            return;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *window = qobject_cast<MainWindow *>(top)) {
                clicked = true;
                EXPECT_TRUE(cancelEnabled(*window)) << "the wait must still be running";
                EXPECT_EQ(logOf(*window), (QStringList{CheckLine, ReleaseLine, VersionLine}));
                buttonOf(*window, "Cancel")->click();
            }
    });
    clicker.start(10);
    MainWindow &w = open();
    clicker.stop();
    ASSERT_TRUE(clicked);
    w.show();

    // Once every reply is gone, nothing can report any more.
    ASSERT_TRUE(feedbed::waitFor([&] {
        return std::all_of(replies.seen.begin(), replies.seen.end(), [](const auto &r) { return r.isNull(); });
    }));
    EXPECT_EQ(replies.seen.size(), 2) << "the feed's reply and the installer's";
    EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, "red: Download Aborted"}));
    EXPECT_FALSE(cancelEnabled(w));
    EXPECT_FALSE(w.hasLaunched());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(QFileInfo(path("tmp/pluvo-2.0-slow.run")).size(), 0) << "nothing of the body is written";
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no installer may have run";
}

// A check that completes within both waits starts the installer and closes the window before it is ever shown.
// The installer starts whole from a path with blanks, and only its owner may change or run it.
TEST_F(Window, CompletesWithinBothWaits)
{
    feedbed::put("files/pluvo setup.run", feedbed::installer(marker));
    const struct
    {
        QString tmp;
        QString binary;
        QString started;
    } cases[] = {
        {"tmp", Installer, "tmp/pluvo-2.0.run"},
        {"tmp with blanks", "https://velmora.example/files/pluvo%20setup.run", "tmp with blanks/pluvo setup.run"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.binary.toStdString());
        QFile::remove(marker);
        setTempDir(path(c.tmp));
        QDir().mkpath(tempDir);
        putFeed(c.binary);
        MainWindow &w = open();
        EXPECT_TRUE(w.hasLaunched());
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, LaunchLine}));
        EXPECT_EQ(anchorsOf(w), QStringList{"Release Notes -> " + NotesUrl});
        EXPECT_FALSE(cancelEnabled(w));
        EXPECT_EQ(w.findChild<QProgressBar *>()->value(), -1) << "no progress for a transfer within the wait";
        EXPECT_EQ(installerRun(), path(c.started));
        const auto ownerGroupOther = QFileDevice::Permissions(0x7077);
        EXPECT_EQ(QFileInfo(path(c.started)).permissions() & ownerGroupOther,
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// An installer that the system cannot start (its interpreter is missing) is reported in red, and the window stays
// open instead of closing as if it had started.
TEST_F(Window, InstallerThatCannotStart)
{
    feedbed::put("files/pluvo-2.0.run", "#!/nonexistent/interpreter\n");
    putFeed(Installer);
    MainWindow &w = open();
    EXPECT_FALSE(w.hasLaunched());
    EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, LaunchLine,
                                     QStringLiteral("red: Error: Could not be launched")}));
}

// An installer download that outlasts its wait: the window shows, Cancel goes off, the bar follows the transfer,
// and at the end the installer starts and the window closes.
TEST_F(Window, InstallerOutlastsItsWait)
{
    QByteArray script = feedbed::installer(marker);
    script += "# " + QByteArray(3 * 40000, 'x') + "\n";
    feedbed::put("files/pluvo-2.0.run", script, true);
    putFeed(Installer);
    MainWindow &w = open();
    EXPECT_FALSE(w.hasLaunched());
    EXPECT_FALSE(cancelEnabled(w));
    EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine}));
    w.show();
    auto *bar = w.findChild<QProgressBar *>();
    const int size = int(script.size());
    // The first third came during the wait, the second follows now; the reply reports progress at most every
    // 100 ms, so the bar may stop short of the second third's end.
    ASSERT_TRUE(feedbed::release("files/pluvo-2.0.run"));
    EXPECT_TRUE(feedbed::waitFor([&] { return bar->maximum() == size && bar->value() > size / 3; }))
        << bar->value() << "/" << bar->maximum();
    EXPECT_LE(bar->value(), size * 2 / 3);
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(feedbed::release("files/pluvo-2.0.run"));
    EXPECT_TRUE(feedbed::waitFor([&] { return !w.isVisible(); }));
    EXPECT_TRUE(w.hasLaunched());
    EXPECT_EQ(bar->value(), size);
    EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, LaunchLine}));
    EXPECT_EQ(installerRun(), path("tmp/pluvo-2.0.run"));
}

// A feed that outlasts its wait: the window shows with the check line only; when the feed arrives the rest of the
// check follows from the event loop.
TEST_F(Window, FeedOutlastsItsWait)
{
    feedbed::put(feedbed::FeedPath,
                 feedbed::feed("Pluvo 2.0", "2.0", NotesUrl, Installer) + "<!--" + QByteArray(30000, '-') + "->",
                 true);
    MainWindow &w = open();
    EXPECT_FALSE(w.hasLaunched());
    EXPECT_FALSE(cancelEnabled(w));
    EXPECT_EQ(logOf(w), QStringList{CheckLine});
    w.show();
    ASSERT_TRUE(feedbed::release(feedbed::FeedPath));
    ASSERT_TRUE(feedbed::release(feedbed::FeedPath));
    EXPECT_TRUE(feedbed::waitFor([&] { return !w.isVisible(); }));
    EXPECT_TRUE(w.hasLaunched());
    EXPECT_EQ(logOf(w), (QStringList{CheckLine, ReleaseLine, VersionLine, LaunchLine}));
    EXPECT_EQ(installerRun(), path("tmp/pluvo-2.0.run"));
}

// The certificate warning: Abort leaves the errors in force. Ignore lets the feed go on, but once any certificate
// error has been ignored no installer is fetched: the check ends before its download, or drops it in its own
// handshake.
TEST_F(Window, CertificateWarning)
{
    const QString ignored = QStringLiteral("red: The installer was not started: certificate errors were ignored");
    const QString e1002Rss = QStringLiteral("red: Error 1002: RSS file could not be retrieved from the server");
    const QString e1002File =
        QStringLiteral("red: Error 1002: An error occured when requesting the file from the server");
    const QString untrustedInstaller = QStringLiteral("https://untrusted.example/files/pluvo-2.0.run");
    const QString trustedFeed = "https://velmora.example:443/" + QString(feedbed::FeedPath);
    const QString untrustedFeed = "https://untrusted.example:443/" + QString(feedbed::FeedPath);
    // What the servers answered: a handshake that fails or is dropped never gets to a request.
    const struct
    {
        const char *name;
        bool untrustedFeed;
        QString binary;
        QMessageBox::StandardButton answer;
        QStringList log;
        QStringList requests;
    } cases[] = {
        {"feed, Abort", true, Installer, QMessageBox::Abort, {CheckLine, e1002Rss, e1002File}, {}},
        {"feed, Ignore", true, Installer, QMessageBox::Ignore, {CheckLine, ReleaseLine, VersionLine, ignored},
         {untrustedFeed}},
        {"installer, Abort", false, untrustedInstaller, QMessageBox::Abort,
         {CheckLine, ReleaseLine, VersionLine, e1002Rss, e1002File}, {trustedFeed}},
        {"installer, Ignore", false, untrustedInstaller, QMessageBox::Ignore,
         {CheckLine, ReleaseLine, VersionLine, ignored}, {trustedFeed}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feedbed::setFeedHost(c.untrustedFeed ? "untrusted.example" : "");
        putFeed(c.binary);
        const int before = int(feedbed::requests().size());
        WarningAnswerer answerer(c.answer);
        MainWindow &w = open();
        ASSERT_EQ(answerer.shown.size(), 1);
        EXPECT_TRUE(answerer.shown[0].startsWith("SSL Errors | One or more SSL errors has occurred:\n"))
            << qPrintable(answerer.shown[0]);
        EXPECT_EQ(answerer.buttons, QMessageBox::Ignore | QMessageBox::Abort);
        EXPECT_EQ(logOf(w), c.log);
        EXPECT_FALSE(w.hasLaunched());
        EXPECT_FALSE(cancelEnabled(w));
        EXPECT_EQ(feedbed::requests().mid(before), c.requests);
        EXPECT_FALSE(QFileInfo::exists(path("tmp/pluvo-2.0.run")));
    }
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no installer may have run";
}

// The window's parts where the user sees them; the suite button waits hidden, with the suite's icon.
TEST_F(Window, Layout)
{
    feedbed::put(feedbed::FeedPath, "<rss/>");
    MainWindow &w = open();
    EXPECT_EQ(w.windowTitle(), "Velmora Updater");
    EXPECT_EQ(w.size(), QSize(400, 400));
    auto *grid = qobject_cast<QGridLayout *>(w.centralWidget()->layout());
    ASSERT_NE(grid, nullptr);
    const auto cell = [grid](QWidget *widget) {
        int row, column, rows, columns;
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &rows, &columns);
        return QList<int>{row, column, rows, columns};
    };
    auto *toolBar = w.findChild<QToolBar *>();
    auto *log = w.findChild<QTextBrowser *>();
    EXPECT_EQ(cell(toolBar), (QList<int>{0, 0, 1, 12}));
    EXPECT_EQ(cell(w.findChild<QProgressBar *>()), (QList<int>{1, 0, 1, 10}));
    EXPECT_EQ(cell(buttonOf(w, "Install")), (QList<int>{1, 10, 1, 1}));
    EXPECT_EQ(cell(buttonOf(w, "Cancel")), (QList<int>{1, 11, 1, 1}));
    EXPECT_EQ(cell(log), (QList<int>{2, 0, 10, 12}));
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_TRUE(log->openExternalLinks());
    EXPECT_TRUE(toolBar->isHidden());
    EXPECT_TRUE(buttonOf(w, "Install")->isHidden());
    auto *suite = w.findChild<QToolButton *>("PLUVO");
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->text(), "PLUVO");
    EXPECT_EQ(suite->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_FALSE(suite->icon().isNull());
}

// A suite button, reached by name, checks its own suite again and enables Install.
TEST_F(Window, SuiteButtonChecksAgain)
{
    feedbed::put(feedbed::FeedPath, "<rss><channel/></rss>");
    MainWindow &w = open();
    auto *suite = w.findChild<QToolButton *>("PLUVO");
    ASSERT_TRUE(QObject::connect(suite, SIGNAL(clicked()), &w, SLOT(productClicked())));
    suite->click();
    const QString e1000Item = QStringLiteral("red: Error 1000: Could not find item tag within xml file");
    EXPECT_EQ(logOf(w),
              (QStringList{CheckLine, e1000Item, "plain: Checking for new versions of PLUVO...", e1000Item}));
    EXPECT_TRUE(buttonOf(w, "Install")->isEnabled());
    EXPECT_EQ(newRequests().size(), 2);
}

class Program : public BedTest
{
protected:
    int run(const QStringList &arguments)
    {
        QProcess updater;
        updater.setProcessChannelMode(QProcess::ForwardedChannels);
        updater.start(QStringLiteral(VELMORA_UPDATER), arguments);
        if (!updater.waitForFinished(60000)) {
            updater.kill();
            updater.waitForFinished();
            return -1;
        }
        return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -2;
    }
};

// Without a suite name the program ends at once with 0, before any window or request.
TEST_F(Program, ArgumentRules)
{
    feedbed::put(feedbed::FeedPath, feedbed::feed("Pluvo 2.0", "2.0", NotesUrl, Installer));
    const QStringList cases[] = {{}, {"origin"}, {"", "pluvo"}, {"origin", ""}};
    for (const QStringList &arguments : cases)
        EXPECT_EQ(run(arguments), 0) << qPrintable(arguments.join(','));
    EXPECT_EQ(newRequests(), QStringList());
}

// A whole run: the installer starts and the program ends by itself.
TEST_F(Program, RunsToTheEnd)
{
    const QString marker = path("installer-ran");
    feedbed::put("files/pluvo-2.0.run", feedbed::installer(marker));
    feedbed::put(feedbed::FeedPath, feedbed::feed("Pluvo 2.0", "2.0", NotesUrl, Installer));
    EXPECT_EQ(run({"origin", "Pluvo", "ignored"}), 0);
    EXPECT_TRUE(feedbed::waitFor([&] { return QFileInfo::exists(marker); }));
    EXPECT_EQ(newRequests(), (QStringList{"https://velmora.example:443/sw/pub/all/rss/pluvo.xml",
                                          "https://velmora.example:443/files/pluvo-2.0.run"}));
}

} // namespace
