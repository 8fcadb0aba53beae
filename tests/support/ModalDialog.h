#pragma once

// Driving modal dialogs from a test: the steps run from the event loop that the dialog's exec() starts.
//
// A step waits for its window for a bounded time. When the window does not come, the test fails at once with
// a message that names the window waited for and the modal window shown instead, and from then on every modal
// window is closed as soon as it is shown, for as long as the step's context lives: each exec() returns, and
// the test function runs to its end instead of waiting in a modal loop for ctest's time-out.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <type_traits>

namespace dialogtest {

// How long a step waits for its window: far longer than any window takes to come on a loaded machine, and
// far shorter than ctest's time-out for a whole test.
inline constexpr int DefaultWaitMs = 30000;

namespace detail {

inline QString describe(const QWidget* window) {
    if (!window)
        return QStringLiteral("none");
    return QStringLiteral("%1 \"%2\"")
        .arg(QLatin1String(window->metaObject()->className()), window->windowTitle());
}

// Closes the active modal window every 10 ms for as long as `context` lives. A dialog is ended with Cancel
// even where its close box would be refused; any other window is hidden.
inline void closeModalWindows(QObject* context) {
    if (const QPointer<QWidget> window = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(window.data()))
            dialog->done(QDialog::Rejected);
        if (window && window->isVisible())
            window->hide();
    }
    QTimer::singleShot(10, context, [context] { closeModalWindows(context); });
}

struct Step {
    std::function<bool()> condition;
    std::function<void()> action;
    std::function<QString()> awaited; // what the condition waits for, for the failure message
    int waitMs;
    QDeadlineTimer deadline;
};

inline void poll(QObject* context, const Step& step, int delayMs) {
    QTimer::singleShot(delayMs, context, [context, step] {
        if (step.condition()) {
            step.action();
        } else if (!step.deadline.hasExpired()) {
            poll(context, step, 10);
        } else {
            const QString message =
                QStringLiteral("%1 was not shown within %2 ms; the active modal window is %3")
                    .arg(step.awaited())
                    .arg(step.waitMs)
                    .arg(describe(QApplication::activeModalWidget()));
            QTest::qFail(qPrintable(message), __FILE__, __LINE__);
            closeModalWindows(context);
        }
    });
}

} // namespace detail

// Runs `action` once `condition` holds, checking from the event loop every 10 ms; nothing runs once `context`
// is gone, so a step that a failed test never reached cannot act in a later one. `awaited` names, for the
// failure message, what the condition waits for (a window).
inline void when(QObject* context, std::function<bool()> condition, std::function<void()> action,
                 const QString& awaited, int waitMs = DefaultWaitMs) {
    detail::poll(context, {condition, action, [awaited] { return awaited; }, waitMs, QDeadlineTimer(waitMs)},
                 10);
}

// Runs `action` on the dialog once it is the active modal window; nothing runs once the dialog is gone. A
// dialog that the action leaves open (a failed check returns early, or a logon was refused) is closed with
// its close box, so that a failure cannot hang the test.
template <typename Dialog>
void whenShown(Dialog* dialog, std::function<void(std::type_identity_t<Dialog>*)> action,
               int waitMs = DefaultWaitMs) {
    const detail::Step step{
        [dialog] { return QApplication::activeModalWidget() == dialog && dialog->isVisible(); },
        [dialog, action] {
            action(dialog);
            if (dialog->isVisible())
                dialog->close();
        },
        [dialog] { return QStringLiteral("The dialog ") + detail::describe(dialog); }, waitMs,
        QDeadlineTimer(waitMs)};
    detail::poll(dialog, step, 0);
}

} // namespace dialogtest
