#include "controller.h"

#include <QMutexLocker>

Controller::Controller(const std::string &address)
{
    thread.start(QThread::InheritPriority);
    context = new QObject();
    context->moveToThread(&thread);

    QMutexLocker lock(&mutex);
    const QString text = QString::fromUtf8(address.data(), qsizetype(address.size()));
    // The link is built in its own thread, so that its sockets, port and timers belong to that thread.
    callIn(context, [this, &text] { connection = Connection::create(context, text); });
}

Controller::~Controller()
{
    {
        QMutexLocker lock(&mutex);
        if (connection)
            connection->deleteLater();
        thread.quit();
        // Pending deferred deletions run in the thread before it ends: the link closes in its own thread.
        thread.wait();
    }
    delete context;
}

bool Controller::isConnected()
{
    QMutexLocker lock(&mutex);
    if (!connection)
        return false;
    return call([link = connection] { return link->isConnected(); });
}
