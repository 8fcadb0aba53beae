#include "MessageBox.h"
#include "UiThread.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMutex>
#include <QQueue>
#include <QScreen>
#include <QShowEvent>

namespace ui {
namespace {

struct Interceptor {
    QMutex mutex;
    bool on = false;
    QQueue<int> answers;
    QList<testing::ShownBox> shown;
};

Interceptor& interceptor() {
    static Interceptor instance;
    return instance;
}

int firstButton(Buttons buttons) {
    switch (buttons) {
    case Buttons::Ok:
    case Buttons::OkCancel:
        return mrOk;
    case Buttons::YesNo:
    case Buttons::YesNoCancel:
        return mrYes;
    case Buttons::RetryCancel:
        return mrRetry;
    }
    return mrOk;
}

QMessageBox::StandardButtons standardButtons(Buttons buttons) {
    switch (buttons) {
    case Buttons::Ok:
        return QMessageBox::Ok;
    case Buttons::OkCancel:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case Buttons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case Buttons::YesNoCancel:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case Buttons::RetryCancel:
        return QMessageBox::Retry | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

QMessageBox::Icon standardIcon(Icon icon) {
    switch (icon) {
    case Icon::None:
        return QMessageBox::NoIcon;
    case Icon::Information:
        return QMessageBox::Information;
    case Icon::Warning:
        return QMessageBox::Warning;
    case Icon::Error:
        return QMessageBox::Critical;
    case Icon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

int modalResult(int standardButton) {
    switch (standardButton) {
    case QMessageBox::Ok:
        return mrOk;
    case QMessageBox::Cancel:
        return mrCancel;
    case QMessageBox::Yes:
        return mrYes;
    case QMessageBox::No:
        return mrNo;
    case QMessageBox::Retry:
        return mrRetry;
    }
    return mrCancel;
}

// Qt makes a box no wider than a fixed share of the screen and wraps its text there, so that lines written to
// stand whole break in two. This box is as wide as its longest line needs and wraps only what the screen
// cannot hold.
class LineKeepingBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        fitToLines();
        // Qt centred the box at the width it chose; centred again at its own, unless it was placed on
        // purpose.
        if (!event->spontaneous() && !testAttribute(Qt::WA_Moved)) {
            adjustPosition(parentWidget());
            setAttribute(Qt::WA_Moved, false);
        }
    }

    // Qt sizes a shown box again when its layout, font or style changes.
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::FontChange:
        case QEvent::ApplicationFontChange:
        case QEvent::StyleChange:
            if (isVisible())
                fitToLines();
            break;
        default:
            break;
        }
        return handled;
    }

private:
    void fitToLines() {
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        const QScreen* shownOn = screen();
        if (!label || !layout() || !shownOn)
            return;
        // The window's frame takes its share of the screen too.
        const int room =
            shownOn->availableGeometry().width() - (frameGeometry().width() - geometry().width());
        label->setWordWrap(false);
        layout()->activate();
        const int unbroken = layout()->totalMinimumSize().width();
        const int width = qMin(qMax(unbroken, this->width()), room);
        label->setWordWrap(unbroken > width);
        layout()->activate();
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                         : layout()->totalMinimumSize().height();
        setFixedSize(width, height);
        // The changes above ask for the layout again, which would have Qt narrow the box once more.
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
};

} // namespace

int messageBox(const QString& text, const QString& caption, Icon icon, Buttons buttons, QObject* owner) {
    if (!isUiThread()) {
        int result = mrNone;
        runOnUiThread(
            [&] { result = messageBox(text, caption, icon, buttons, owner ? owner : requestOwner()); });
        return result;
    }
    {
        Interceptor& i = interceptor();
        QMutexLocker lock(&i.mutex);
        if (i.on) {
            i.shown.append({text, caption, icon, buttons, owner});
            return i.answers.isEmpty() ? firstButton(buttons) : i.answers.dequeue();
        }
    }
    // Windows breaks a box's line at a CR alone as well as at CR LF; Qt only at LF.
    QString shownText = text;
    shownText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shownText.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    LineKeepingBox box(standardIcon(icon), caption, shownText, standardButtons(buttons),
                       qobject_cast<QWidget*>(owner));
    // A box with a single button is closed by Escape and the close box through that button, as on Windows.
    if (buttons == Buttons::Ok)
        box.setEscapeButton(QMessageBox::Ok);
    return modalResult(box.exec());
}

namespace testing {

void interceptBoxes(bool on) {
    Interceptor& i = interceptor();
    QMutexLocker lock(&i.mutex);
    i.on = on;
}

void pushAnswer(int result) {
    Interceptor& i = interceptor();
    QMutexLocker lock(&i.mutex);
    i.answers.enqueue(result);
}

QList<ShownBox> shownBoxes() {
    Interceptor& i = interceptor();
    QMutexLocker lock(&i.mutex);
    return i.shown;
}

void clear() {
    Interceptor& i = interceptor();
    QMutexLocker lock(&i.mutex);
    i.shown.clear();
    i.answers.clear();
}

} // namespace testing
} // namespace ui
