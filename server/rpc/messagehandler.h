#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Prints every log message, whatever its level or origin, as "[hh:mm:ss.zzz] text" on standard output.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
