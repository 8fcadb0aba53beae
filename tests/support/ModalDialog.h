#pragma once

// Driving modal dialogs from a test: the steps run from the event loop that the dialog's exec() starts.

#include <QApplication>
#include <QTimer>

#include <functional>
#include <type_traits>

namespace dialogtest {

// Runs `action` on the dialog once it is shown modally; nothing runs once the dialog is gone. A dialog that
// the action leaves open (a failed check returns early, or a logon was refused) is closed with its close box,
// so that a failure cannot hang the test.
template <typename Dialog>
void whenShown(Dialog* dialog, std::function<void(std::type_identity_t<Dialog>*)> action,
               int triesLeft = 500) {
    QTimer::singleShot(triesLeft == 500 ? 0 : 10, dialog, [dialog, action, triesLeft] {
        if (QApplication::activeModalWidget() == dialog && dialog->isVisible()) {
            action(dialog);
            if (dialog->isVisible())
                dialog->close();
        } else if (triesLeft > 0) {
            whenShown(dialog, action, triesLeft - 1);
        }
    });
}

} // namespace dialogtest
