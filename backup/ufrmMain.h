#pragma once

#include <QWidget>

// KVBackupRestore's main window.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);

    void SetCustomMode(bool Value);
    bool CustomMode() const { return FCustomMode; }

private:
    bool FCustomMode = false;
};
