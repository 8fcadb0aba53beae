#include "SQLServer.h"

#include <Settings.h>

#include <QFileInfo>

#include <sql.h>
#include <sqlext.h>

namespace dmo {
namespace {

// The driver names of odbcinst.ini, as the driver manager lists them.
QStringList registeredOdbcDrivers() {
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw Error(QStringLiteral("The ODBC driver manager cannot be initialised."));
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    QStringList names;
    SQLCHAR description[512];
    SQLCHAR attributes[2048];
    SQLSMALLINT descriptionLength = 0;
    SQLSMALLINT attributesLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDrivers(env, direction, description, SQLSMALLINT(sizeof description),
                                    &descriptionLength, attributes, SQLSMALLINT(sizeof attributes),
                                    &attributesLength))) {
        names.append(QString::fromUtf8(reinterpret_cast<const char*>(description)));
        direction = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return names;
}

} // namespace

bool odbcDriverInstalled(const QString& driver) {
    if (driver.trimmed().isEmpty())
        return false;
    if (QFileInfo(driver).isAbsolute())
        return QFileInfo(driver).isFile();
    const QStringList names = registeredOdbcDrivers();
    return names.contains(driver.trimmed(), Qt::CaseInsensitive);
}

QStringList Application::listAvailableSQLServers() const {
    return ServerBrowser().search();
}

SQLServer::SQLServer() {
    const QString driver = settings::string(settings::keys::OdbcDriver);
    if (!odbcDriverInstalled(driver))
        throw Error(QStringLiteral("The ODBC driver \"%1\" is not installed.").arg(driver));
}

} // namespace dmo
