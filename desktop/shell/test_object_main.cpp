// Serves the test object on the bus named by DBUS_SYSTEM_BUS_ADDRESS until killed.
#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>

#include "desktop/shell/control_interface_adaptor.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/test_object.h"

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Comes before any call is served, since QtDBus can't pass the record types until they are
    // registered.
    RegisterControlInterfaceTypes();
    QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), QStringLiteral("service"));
    TestObject object;
    // The adaptors are children of object, which deletes them.
    new IResultAdaptor(&object);
    new IEventAdaptor(&object);
    // The object goes first, so a client that sees the service name finds it in place.
    if (!bus.registerObject(velmo::desktop::kServicePath, &object) ||
        !bus.registerService(velmo::desktop::kServiceName))
        return 1;
    return application.exec();
}
