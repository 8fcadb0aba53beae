#include "uFormTools.h"

#include <Application.h>

#include <QScreen>
#include <QWidget>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerFormResources() {
    Q_INIT_RESOURCE(forms);
}

void InitFormResources() {
    static std::once_flag once;
    std::call_once(once, registerFormResources);
}

void UseDialogFont(QWidget* Form) {
    QFont font = Form->font();
    font.setPointSize(8);
    Form->setFont(font);
}

void PlaceAtOwnerCentre(QWidget* Form, QWidget* Owner) {
    // Not the active window: while a routine works, the user may have turned to another program.
    QWidget* anchor = Owner ? Owner->window() : ui::mainForm();
    QRect area;
    if (anchor && anchor != Form && anchor->isVisible())
        area = anchor->frameGeometry();
    else if (const QScreen* screen = Form->screen())
        area = screen->availableGeometry();
    else
        return;
    // The frame is not known before the window is first shown: the client area is centred, which centres an
    // even frame too.
    Form->setGeometry(QRect(area.center() - QPoint(Form->width() / 2, Form->height() / 2), Form->size()));
}
