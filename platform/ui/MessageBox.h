#pragma once

#include <QList>
#include <QString>

class QObject;

// Message boxes in the manner of the Win32 MessageBox call, which the programs' routines show from core code:
// the owner is any QObject so that callers need not see QtWidgets.
namespace ui {

enum class Icon { None, Information, Warning, Error, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };

// Modal results; a dialog closed through its close box ends with Cancel.
enum ModalResult {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7
};

// Called on a worker thread, the box is shown by the UI thread while the worker waits.
int messageBox(const QString& text, const QString& caption, Icon icon = Icon::None,
               Buttons buttons = Buttons::Ok, QObject* owner = nullptr);

// Tests switch boxes off: nothing is shown, each box is recorded and answered from the queue of answers
// (or with its first button when the queue is empty). A box asked for on a worker thread is recorded by the
// UI thread, as it would be shown there.
namespace testing {

struct ShownBox {
    QString text;
    QString caption;
    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
    QObject* owner = nullptr;
};

void interceptBoxes(bool on);
void pushAnswer(int modalResult);
QList<ShownBox> shownBoxes();
void clear();

} // namespace testing
} // namespace ui
