#include "filedownloader.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

FileDownloader::FileDownloader()
    : manager(new QNetworkAccessManager())
{
}

FileDownloader::~FileDownloader()
{
    // A reply still in flight belongs to the manager and goes with it; its finished handling, tied to this
    // object, no longer runs. The target file keeps what it has (nothing: the body is written at the end).
    delete file;
    manager->deleteLater();
}

void FileDownloader::download(const QUrl &url, const QString &directory)
{
    writeIncomplete = false;
    const QString fileName = url.fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty()) {
        emit downloadFailed(FileNameMissing);
        return;
    }
    const QString cleanDirectory = QDir::cleanPath(directory);
    if (cleanDirectory.isEmpty() || !QFileInfo(cleanDirectory).isDir()) {
        emit downloadFailed(InvalidDirectory);
        return;
    }

    const QString target = cleanDirectory + QLatin1Char('/') + fileName;
    QFile::remove(target);
    // The file must be one this download creates: in a shared directory like /tmp, a file of the same name that
    // could not be removed belongs to someone else, who could change what it holds after we wrote it.
    auto *opened = new QFile(target);
    if (!opened->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        delete opened;
        emit downloadFailed(FileOpenFailed);
        return;
    }
    file = opened;
    filePath = target;
    aborted = false;

    QEventLoop loop;
    QTimer timer;
    QNetworkReply *current = manager->get(QNetworkRequest(url));
    reply = current;

    connect(&timer, &QTimer::timeout, this, [this, &loop] {
        // Once the wait has ended (the loop quit, though perhaps still on the stack below a nested wait) an
        // expiry means nothing.
        if (loop.isRunning())
            emit downloadFailed(WaitExpired);
        loop.quit();
    });
    connect(current, &QNetworkReply::sslErrors, this, &FileDownloader::sslErrors);
    connect(current, &QNetworkReply::finished, this,
            [this, current, wait = QPointer<QEventLoop>(&loop), expiry = QPointer<QTimer>(&timer)] {
                if (wait)
                    wait->quit();
                if (expiry)
                    expiry->stop();
                if (current == reply)
                    httpFinished();
                else
                    current->deleteLater();
            });

    timer.start(WaitMs);
    loop.exec();
}

void FileDownloader::httpFinished()
{
    QNetworkReply *finished = reply;
    if (!finished)
        return;
    reply = nullptr;

    QString written;
    bool stored = true;
    if (file) {
        // An aborted reply is closed already and has nothing more to give.
        const QByteArray body = finished->isOpen() ? finished->readAll() : QByteArray();
        // A short write (a full disk) must not pass for the downloaded file.
        stored = file->write(body) == body.size() && file->flush();
        written = file->fileName();
        file->close();
        delete file;
        file = nullptr;
    }
    finished->deleteLater();

    if (aborted)
        return;
    // Qt reports 4xx and 5xx statuses as errors but not a redirect, which is not followed: its body is no more
    // the requested file than an error page is.
    const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool statusOk = !status.isValid() || (status.toInt() >= 200 && status.toInt() < 300);
    if (finished->error() != QNetworkReply::NoError || !statusOk) {
        QFile::remove(written);
        emit downloadFailed(RequestFailed);
        return;
    }
    if (!stored) {
        QFile::remove(written);
        writeIncomplete = true;
        emit downloadFailed(FileOpenFailed);
        return;
    }
    emit downloadSuccess(written);
}

void FileDownloader::sslErrors(const QList<QSslError> &errors)
{
    Q_UNUSED(errors)
}
