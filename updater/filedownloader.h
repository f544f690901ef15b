#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one URL over HTTP or HTTPS into a file in a given directory and reports the outcome by signal.
//
// download() blocks its caller in a nested event loop until the transfer has finished or WaitMs have passed,
// whichever comes first. A transfer that outlasts the wait goes on: downloadFailed(WaitExpired) comes first and
// the real result follows later, from whatever event loop runs then. Signals may thus be emitted from inside
// download(), and their handlers may start the next download at once (the waits nest).
//
// One download at a time. The window reads filePath, cancels through aborted and reply, answers certificate
// warnings through manager's sslErrors and the reply, and follows progress through the reply.
class FileDownloader : public QObject
{
    Q_OBJECT

public:
    enum DownloadError {
        FileNameMissing = 1000,
        FileOpenFailed = 1001,
        RequestFailed = 1002,
        InvalidDirectory = 1003,
        WaitExpired = 1050,
    };
    Q_ENUM(DownloadError)

    static constexpr int WaitMs = 5000;

    FileDownloader();
    ~FileDownloader() override;
    FileDownloader(const FileDownloader &) = delete;
    FileDownloader &operator=(const FileDownloader &) = delete;

    // Fetches url into directory under the URL's own file name; the outcome is known only from the signals.
    void download(const QUrl &url, const QString &directory);

    // Local path of the current or last download (cleaned directory, "/", file name); empty before the first.
    QString filePath;
    // Set by whoever cancels the transfer in flight, just before aborting its reply: the transfer then ends
    // without any result signal.
    bool aborted = false;
    // Whether the last download's FileOpenFailed came from a body that could not be written whole (a full disk)
    // rather than from a file that could not be opened; false again when the next download starts.
    bool writeIncomplete = false;
    // Owned; released with deleteLater, since the downloader may go while one of the manager's signals runs.
    QNetworkAccessManager *manager;
    // The reply of the transfer in flight; null before the first request and once a reply has finished.
    QNetworkReply *reply = nullptr;
    // The open target file while a transfer is in flight; owned.
    QFile *file = nullptr;

signals:
    void downloadSuccess(const QString &file);
    void downloadFailed(int return_code);

private slots:
    // The finished handling of the reply in flight. download() runs it from its own connection to the reply's
    // finished signal, after ending the wait, so nothing connects this slot.
    void httpFinished();
    // Certificate errors of the reply in flight. No decision is taken here: the errors stay in force unless the
    // user chooses to ignore them through the window's warning, which listens to the manager.
    void sslErrors(const QList<QSslError> &errors);
};
