#pragma once

#include <QString>
#include <QVariant>

// The program's settings: one INI file. The file named by the environment variable KORVELLAN_SETTINGS is used
// alone when that variable is set; otherwise the user's file (~/.config/Korvellan/Korvellan.ini) is read over the
// system-wide one (/etc/xdg/Korvellan/Korvellan.ini). A key missing from every file has its built-in default.
//
// The file may hold passwords and the script key; a file that holds one of them and can be read by other users
// is refused as a whole (a message goes to standard error), as database clients refuse such password files.
namespace settings {

namespace keys {
inline constexpr const char* SaPassword = "Passwords/sa";
inline constexpr const char* BackupOperatorPassword = "Passwords/kvbackupoperator";
inline constexpr const char* ServicePassword = "Passwords/vq_service";
inline constexpr const char* OperatorPassword = "Passwords/operator";
inline constexpr const char* ManagerPassword = "Passwords/manager";
inline constexpr const char* CipherKey = "Cipher/Key";
inline constexpr const char* CodePage = "General/CodePage";
inline constexpr const char* OdbcDriver = "Database/Driver";
inline constexpr const char* OdbcDriverOptions = "Database/DriverOptions";
inline constexpr const char* CurrentUserRegistryFolder = "Registry/CurrentUserFolder";
inline constexpr const char* LocalMachineRegistryFolder = "Registry/LocalMachineFolder";
// The SQL Server browser search: where the request goes (the broadcast address by default), its UDP port and
// how long answers are collected, in milliseconds.
inline constexpr const char* BrowserAddress = "Browser/Address";
inline constexpr const char* BrowserPort = "Browser/Port";
inline constexpr const char* BrowserWait = "Browser/WaitMs";
// SQL Server's service on this machine: the systemd unit, the systemctl program that drives it, and how long,
// in seconds, a wait for the service to start or stop (and each systemctl call) may take.
inline constexpr const char* ServiceUnit = "Service/Unit";
inline constexpr const char* ServiceControl = "Service/Systemctl";
inline constexpr const char* ServiceWait = "Service/WaitSeconds";
} // namespace keys

QVariant value(const QString& key);
QString string(const QString& key);
int integer(const QString& key);

// Writes one value to the file in use (the user's file unless KORVELLAN_SETTINGS names another) and makes that
// file readable by its owner only.
void setValue(const QString& key, const QVariant& value);

// Reads the files again; the values are otherwise read once per process.
void reload();

// The path of the file that setValue writes.
QString writableFile();

} // namespace settings
