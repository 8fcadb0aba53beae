// The main form's empty-database button.

#include "uEmptyDatabase.h"
#include "ufrmMain.h"

void TfrmMain::btnCreateEmptyDBClick() {
    // The button stays enabled and no window message is processed here; the server preparation's dialogs and
    // boxes run their own loops, and the form is repainted once it has returned.
    CreateEmptyDatabase(
        FCustomMode, [this](const QString& Line) { AddLine(Line); }, [this] { update(); });
}
