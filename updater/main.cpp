#include "mainwindow.h"

#include <QApplication>

// velmora-updater ORIGIN SUITE: checks the suite's release feed, fetches the newest installer and starts it. The
// first argument is not interpreted.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc <= 2 || argv[1][0] == '\0' || argv[2][0] == '\0')
        return 0;

    int result = 0;
    {
        MainWindow window(QString::fromLocal8Bit(argv[2]));
        // A check that ran to its end within the constructor has already started the installer and closed the
        // window: it is not shown at all.
        if (!window.hasLaunched()) {
            window.show();
            result = QApplication::exec();
        }
    }
    // The window's network objects go with deleteLater; no event loop runs any more to carry that out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
