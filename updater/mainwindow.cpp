#include "mainwindow.h"

#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringList>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <climits>

// Why an installer is not fetched, and so never started.
static const QString NotOverHttps = QStringLiteral("The installer was not started: it was not downloaded over HTTPS");
static const QString CertificateErrorsIgnored =
    QStringLiteral("The installer was not started: certificate errors were ignored");
static const QString UnsafeFileName = QStringLiteral("The installer was not started: its file name is not safe");

static void initResources()
{
    // The resources live in a static library: registering them by hand keeps the linker from dropping them.
    static const bool registered = [] {
        Q_INIT_RESOURCE(updater);
        return true;
    }();
    Q_UNUSED(registered)
}

MainWindow::MainWindow(const QString &suite)
    : mainWidget(new QWidget(this))
    , gridLayout(new QGridLayout())
    , logView(new QTextBrowser())
    , progressBar(new QProgressBar())
    , toolBar(new QToolBar())
    , suiteButton(new QToolButton())
    , installButton(new QPushButton(QStringLiteral("Install")))
    , cancelButton(new QPushButton(QStringLiteral("Cancel")))
{
    setupWindow();
    product = suite;
    toolBar->hide();
    installButton->hide();
    connect(this, &MainWindow::rssParseCompleted, this, &MainWindow::downloadBinary);
    checkForUpdates();
}

void MainWindow::setupWindow()
{
    initResources();
    connect(parser.downloader.manager, &QNetworkAccessManager::sslErrors, this, &MainWindow::sslError);

    setWindowTitle(QStringLiteral("Velmora Updater"));
    resize(400, 400);
    setCentralWidget(mainWidget);
    mainWidget->setLayout(gridLayout);

    logView->setReadOnly(true);
    logView->setOpenExternalLinks(true);

    suiteButton->setIcon(QIcon(QStringLiteral(":/icons/pluvo.png")));
    suiteButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    suiteButton->setText(QStringLiteral("PLUVO"));
    suiteButton->setObjectName(QStringLiteral("PLUVO"));
    toolBar->addWidget(suiteButton);

    gridLayout->addWidget(toolBar, 0, 0, 1, 12);
    gridLayout->addWidget(progressBar, 1, 0, 1, 10);
    gridLayout->addWidget(installButton, 1, 10, 1, 1);
    gridLayout->addWidget(cancelButton, 1, 11, 1, 1);
    gridLayout->addWidget(logView, 2, 0, 10, 12);
}

void MainWindow::checkForUpdates()
{
    FileDownloader *downloader = &parser.downloader;
    connect(cancelButton, &QPushButton::clicked, this, &MainWindow::downloadCancelled, Qt::UniqueConnection);
    connect(&parser, &RssParser::rssParseSuccess, this, &MainWindow::rssParseSuccess, Qt::UniqueConnection);
    connect(&parser, &RssParser::rssParseFail, this, &MainWindow::rssParseFail, Qt::UniqueConnection);
    connect(downloader, &FileDownloader::downloadFailed, this, &MainWindow::downloadFailed, Qt::UniqueConnection);

    appendLog(QStringLiteral("Checking for new versions of ") + product + QStringLiteral("..."), Plain);
    cancelButton->setEnabled(true);
    fetchingInstaller = false;
    parser.requestRss(product);
}

void MainWindow::appendLog(const QString &text, LogStyle style)
{
    switch (style) {
    case Plain:
        logView->append(text);
        break;
    case Bold:
        logView->append(QStringLiteral("<b>") + text + QStringLiteral("</b>"));
        break;
    case Red:
        logView->append(QStringLiteral("<p style='color: red;'>") + text + QStringLiteral("</p>"));
        break;
    }
}

void MainWindow::rssParseSuccess()
{
    cancelButton->setEnabled(false);
    appendLog(parser.title + QStringLiteral("  <a href=\"") + parser.link.toString()
                  + QStringLiteral("\">Release Notes</a>"),
              Bold);
    emit rssParseCompleted();
}

void MainWindow::downloadBinary()
{
    FileDownloader *downloader = &parser.downloader;
    cancelButton->setEnabled(true);
    appendLog(QStringLiteral("Downloading version ") + parser.version + QStringLiteral("..."), Plain);
    const QString refusal = installerRefusal();
    if (!refusal.isEmpty()) {
        cancelButton->setEnabled(false);
        appendLog(refusal, Red);
        return;
    }
    fetchingInstaller = true;
    connect(downloader, &FileDownloader::downloadSuccess, this, &MainWindow::downloadSuccess, Qt::UniqueConnection);
    downloader->download(parser.binary, QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    // A transfer that outlasted the wait shows its progress from here on; one that ended within it shows none.
    if (downloader->reply)
        connect(downloader->reply, &QNetworkReply::downloadProgress, this, &MainWindow::updateProgress,
                Qt::UniqueConnection);
}

void MainWindow::updateProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // An unknown total (-1) becomes 0, which makes the bar a busy indicator.
    const auto narrow = [](qint64 value) { return int(std::clamp<qint64>(value, 0, INT_MAX)); };
    progressBar->setMaximum(narrow(bytesTotal));
    progressBar->setValue(narrow(bytesReceived));
}

// The installer's file name as the server gives it: the last segment of the address's path, percent-decoded only
// once it has been cut out, so that an encoded "/" counts as part of the name instead of shortening it.
static QString installerFileName(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    return QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
}

// A name that, put after the temporary directory and a separator, names a file in that directory on any system:
// no separator of any platform, no "." or "..", and no control character that could split or hide it.
static bool isSafeFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
    });
}

QString MainWindow::installerRefusal() const
{
    const QUrl &binary = parser.binary;
    // An address without a file name is the downloader's to report, before it requests anything.
    if (installerFileName(binary).isEmpty())
        return {};
    if (binary.scheme() != QLatin1String("https"))
        return NotOverHttps;
    if (certificateErrorsIgnored)
        return CertificateErrorsIgnored;
    if (!isSafeFileName(installerFileName(binary)))
        return UnsafeFileName;
    return {};
}

bool MainWindow::installerWriteIncomplete() const
{
    return fetchingInstaller && parser.downloader.writeIncomplete;
}

void MainWindow::downloadSuccess()
{
    cancelButton->setEnabled(false);
    installButton->setEnabled(false);
    appendLog(QStringLiteral("Download complete: Launching ") + product + QStringLiteral(" installer"), Plain);
    // Started as a program of its own, with no shell between, so the path is taken whole whatever it holds.
    const QString installer = parser.downloader.filePath;
    QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // An installer that cannot be started is said so in the log, and the window stays with it open.
    if (!QProcess::startDetached(installer, {})) {
        launchError(QProcess::FailedToStart);
    } else {
        launched = true;
        close();
    }
    disconnect(&parser.downloader, &FileDownloader::downloadSuccess, this, &MainWindow::downloadSuccess);
}

void MainWindow::downloadCancelled()
{
    cancelButton->setEnabled(false);
    FileDownloader *downloader = &parser.downloader;
    if (downloader->reply) {
        downloader->aborted = true;
        downloader->reply->abort();
    }
    appendLog(QStringLiteral("Download Aborted"), Red);
}

void MainWindow::downloadFailed(int return_code)
{
    cancelButton->setEnabled(false);
    switch (return_code) {
    case FileDownloader::FileNameMissing:
        appendLog(QStringLiteral("Error 1000: File name was not provided"), Red);
        break;
    case FileDownloader::FileOpenFailed:
        // A full disk is no fault of the feed or of the file's name: the user is sent to the disk.
        if (installerWriteIncomplete())
            appendLog(QStringLiteral("Error 1001: The installer could not be written completely"), Red);
        else
            appendLog(QStringLiteral("Error 1001: File could not be opened"), Red);
        break;
    case FileDownloader::RequestFailed:
        appendLog(QStringLiteral("Error 1002: An error occured when requesting the file from the server"), Red);
        break;
    case FileDownloader::InvalidDirectory:
        appendLog(QStringLiteral("Error 1003: Invalid download directory provided"), Red);
        break;
    default:
        break;
    }
}

void MainWindow::rssParseFail(int return_code)
{
    switch (return_code) {
    case RssParser::ItemNotFound:
        appendLog(QStringLiteral("Error 1000: Could not find item tag within xml file"), Red);
        break;
    case RssParser::XmlOpenFailed:
        // The installer's short write, forwarded with the same number, is the downloader's line alone.
        if (!installerWriteIncomplete())
            appendLog(QStringLiteral("Error 1001: Could not open xml file"), Red);
        break;
    case RssParser::FeedNotRetrieved:
        appendLog(QStringLiteral("Error 1002: RSS file could not be retrieved from the server"), Red);
        break;
    default:
        break;
    }
}

void MainWindow::sslError(QNetworkReply *reply, const QList<QSslError> &errors)
{
    Q_UNUSED(reply)
    QStringList texts;
    for (const QSslError &error : errors)
        texts << error.errorString();
    const auto answer = QMessageBox::warning(this, tr("SSL Errors"),
                                             tr("One or more SSL errors has occurred:\n%1").arg(texts.join('\n')),
                                             QMessageBox::Ignore | QMessageBox::Abort, QMessageBox::NoButton);
    if (answer != QMessageBox::Ignore)
        return;
    certificateErrorsIgnored = true;
    FileDownloader &downloader = parser.downloader;
    if (!downloader.reply)
        return;
    if (!fetchingInstaller) {
        downloader.reply->ignoreSslErrors();
        return;
    }
    // An installer fetched past an ignored certificate error would never be started: it is dropped in its
    // handshake, before any of it arrives, and the file made ready for it goes.
    downloader.aborted = true;
    downloader.reply->abort();
    QFile::remove(downloader.filePath);
    cancelButton->setEnabled(false);
    appendLog(CertificateErrorsIgnored, Red);
}

void MainWindow::launchError(QProcess::ProcessError error)
{
    Q_UNUSED(error)
    appendLog(QStringLiteral("Error: Could not be launched"), Red);
}

void MainWindow::productClicked()
{
    const QObject *source = sender();
    if (!source)
        return;
    product = source->objectName();
    installButton->setEnabled(true);
    checkForUpdates();
    connect(installButton, &QPushButton::clicked, this, &MainWindow::downloadBinary, Qt::UniqueConnection);
}
