#include "ufrmMain.h"

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Резервное копирование/восстановление базы Korvellan"));
    setFixedSize(492, 349);
    move(385, 328);
}

void TfrmMain::SetCustomMode(bool Value) {
    FCustomMode = Value;
}
