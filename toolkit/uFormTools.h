#pragma once

class QWidget;

// What the toolkit's dialogs share.

// Moves a dialog about to be shown to the centre of its owner's window; without an owner, to the centre of
// the application's main form while that is shown, and otherwise to the centre of the screen.
void PlaceAtOwnerCentre(QWidget* Form, QWidget* Owner);

// The platform's dialog font at the size the dialogs were laid out for (8 pt); their controls keep fixed
// pixel places, so a larger font would not fit them.
void UseDialogFont(QWidget* Form);

// Makes the dialogs' artwork available; the resources of a static library are not registered on their own.
void InitFormResources();
