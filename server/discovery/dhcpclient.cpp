/*
 * Creates a controller's record and maps a MAC product octet to the name of its ProductId key.
 */
#include "dhcpclient.h"

#include <QMetaEnum>

DhcpClient::DhcpClient(QObject *parent, const QNetworkInterface &networkInterface,
                       const QNetworkAddressEntry &addressEntry, const BootpPacket &packet)
    : QObject(parent), networkInterface(networkInterface), addressEntry(addressEntry), packet(packet)
{
}

QString DhcpClient::productName(std::uint8_t octet)
{
    const QMetaObject &meta = staticMetaObject;
    const QMetaEnum products = meta.enumerator(meta.indexOfEnumerator("ProductId"));
    // The signed cast turns an octet such as 200 into -56, which matches no key, so the name is
    // empty.
    return QString::fromLatin1(products.valueToKey(std::int8_t(octet)));
}
