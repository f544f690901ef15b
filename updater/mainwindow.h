#pragma once

#include "rssparser.h"

#include <QList>
#include <QMainWindow>
#include <QProcess>
#include <QSslError>
#include <QString>

class QGridLayout;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QToolBar;
class QToolButton;
class QWidget;

// The updater's window. The update check starts in the constructor: the suite's feed is fetched and read, its
// release shown, the release's installer fetched into the temporary directory and started, and the window closes.
// Each download waits up to FileDownloader::WaitMs inside the call, so a fast check runs to its end before the
// constructor returns; a slow one goes on from the application's event loop. Every step goes to the log view,
// failures as numbered red lines, and on any failure the window stays open.
//
// Whether the installer may run is decided before it is fetched: its address must be https, no certificate error
// may have been ignored in the window's life, and its file name must stay inside the temporary directory.
// Otherwise the log says why, nothing of it is fetched or written, and the window stays open.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum LogStyle { Plain, Bold, Red };

    explicit MainWindow(const QString &product);

    // True once the installer has been started and the window closed; a window that got there within its
    // constructor is not to be shown at all.
    bool hasLaunched() const { return launched; }

signals:
    void rssParseCompleted();

private slots:
    void rssParseSuccess();
    void rssParseFail(int return_code);
    void downloadFailed(int return_code);
    void downloadSuccess();
    void downloadCancelled();
    void sslError(QNetworkReply *reply, const QList<QSslError> &errors);
    // Reached only by name, through the meta-object system.
    void launchError(QProcess::ProcessError error);
    // Reached only by name, from a widget whose object name is a suite name: checks that suite instead.
    void productClicked();
    void downloadBinary();

private:
    void setupWindow();
    void checkForUpdates();
    void appendLog(const QString &text, LogStyle style);
    void updateProgress(qint64 bytesReceived, qint64 bytesTotal);
    // Why the release's installer must not be fetched and run; empty when it may.
    QString installerRefusal() const;
    // The download that just failed was the installer's, and its body did not fit.
    bool installerWriteIncomplete() const;

    RssParser parser;
    QWidget *mainWidget;
    QGridLayout *gridLayout;
    QTextBrowser *logView;
    QProgressBar *progressBar;
    QToolBar *toolBar;
    QToolButton *suiteButton;
    QPushButton *installButton;
    QPushButton *cancelButton;
    QString product;
    // Set when the user chose to go on despite certificate errors: nothing fetched after that is trusted.
    bool certificateErrorsIgnored = false;
    // The downloader's current or last transfer is the installer's, not the feed's.
    bool fetchingInstaller = false;
    bool launched = false;
};
