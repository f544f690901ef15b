#pragma once

#include "connection.h"
#include "linkcall.h"

#include <QMap>
#include <QMutex>
#include <QThread>

#include <string>

// Owns the link to one controller address: the link object, the thread it lives and works in, and the mutex that
// serialises every use of it. Shared by the RPC service's registry, its streams and its calls; ends with the last
// share. Create only with std::make_shared.
class Controller
{
public:
    explicit Controller(const std::string &address);
    ~Controller();

    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Whether the link reports itself connected; false when the address named no known kind of link.
    bool isConnected();

    // Runs a link operation in the link's thread; the caller holds `mutex` and has checked that there is a link.
    template <typename Operation>
    auto call(Operation &&operation)
    {
        return callIn(connection, std::forward<Operation>(operation));
    }

    Connection *connection = nullptr; // null when the address is of no known kind
    QThread thread;
    QObject *context = nullptr;
    QMap<UnsolicitedType, quint64> subscriberCounts;
    // Per client (its peer text), the kinds that its open UnsolicitedData streams want: the union over
    // `peerSubscriberCounts`, kept up to date as its streams open and end. Entries stay, at 0, once a client's
    // streams have all ended.
    QMap<std::string, int> peerTypes;
    QMap<std::string, QMap<UnsolicitedType, quint64>> peerSubscriberCounts;
    QMutex mutex;
};
