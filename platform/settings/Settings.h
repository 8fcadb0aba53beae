#pragma once

#include <QString>
#include <QVariant>

#include <stdexcept>

// The program's settings: one INI file. The file named by the environment variable KORVELLAN_SETTINGS is used
// alone when that variable is set, and must exist; otherwise the user's file
// (~/.config/Korvellan/Korvellan.ini) is read over the system-wide one (/etc/xdg/Korvellan/Korvellan.ini),
// either of which may be missing. A key missing from every file has its built-in default. The files are read
// once, at the first read or check() of the process, and every later read gives what was read then: a file
// changed or broken while a program runs neither fails a later step nor mixes two versions in one run.
//
// The file is read exactly as an administrator writes it: every [section] is a section, a value is the whole
// rest of its line after the first "=" (";" and "," included), names compare without regard to letter case,
// and a line that could be read in more than one way is refused with its key or line named.
//
// The file names the ODBC driver (a library the programs load) and holds passwords and the script key, so a
// file is refused as a whole when another user owns it, others can write it, it holds a password or the key
// and others can read it, or it exists but cannot be read. A refused file stops the program: check() and
// every read throw Error, so nothing runs on the built-in defaults instead.
namespace settings {

// what() is the message for the user, in UTF-8.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

// Programs call this first thing: it throws Error when the settings file is refused or the code page
// (General/CodePage) is not known to this system, before any work has been done.
void check();

// Each throws Error when the settings file is refused.
QVariant value(const QString& key);
QString string(const QString& key);
int integer(const QString& key);

namespace testing {
// The files are read once per process; a test that changes them between its steps has them read again.
void reload();
} // namespace testing

} // namespace settings
