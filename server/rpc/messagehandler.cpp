#include "messagehandler.h"

#include <QString>
#include <QTime>

#include <cstdio>

void messageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QByteArray time = QTime::currentTime().toString(Qt::ISODateWithMs).toUtf8();
    const QByteArray text = message.toUtf8();
    // One formatted write per line: stdio's own stream lock keeps lines from different threads whole.
    std::fprintf(stdout, "[%s] %s\n", time.constData(), text.constData());
}
