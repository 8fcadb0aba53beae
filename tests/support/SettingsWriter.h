#pragma once

// Writing the settings file, for tests and benchmarks: the programs only read it (platform/settings), and a
// test changes it here between its steps. The file written is always the one KORVELLAN_SETTINGS names, which
// the test environment sets for every test, so no test writes a person's own settings. The programs read the
// file once; each call here has it read again.
#include <Settings.h>

#include <QString>
#include <QVariant>

namespace settings {

// The file that KORVELLAN_SETTINGS names; throws Error when it names none.
QString writableFile();

// Writes one value, keeping the file's other lines, and checks that the settings layer reads it back the
// same. The file is readable by its owner only from its creation and is replaced only by a complete new file.
// Throws Error when the file is refused, the value cannot be written so that it reads back the same (a line
// break, blanks at either end, enclosing double quotes, text that is not Unicode), or the file cannot be
// written; the file is unchanged then.
void setValue(const QString& key, const QVariant& value);

// Makes the file that KORVELLAN_SETTINGS names now the one in use, as it is now, also after a test changed it
// by other means. A file that does not exist yet is created
// empty (readable by its owner only), which reads as the built-in defaults: a test that names a fresh file
// starts from them.
void reload();

} // namespace settings
