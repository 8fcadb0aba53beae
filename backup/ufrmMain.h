#pragma once

#include <QLineEdit>
#include <QWidget>

class QAbstractButton;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;

// A folder box that is never seen: it serves for its folder dialog only, and its text is the folder chosen
// last in that dialog.
class TDirectoryEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TDirectoryEdit(QWidget* parent);

    // The prompt that the folder dialog shows.
    QString DialogText;

    // Opens the folder dialog at the folder chosen last, or at "/" when none was chosen or it is gone. An
    // accepted folder becomes the text; Cancel changes nothing.
    void DoClick();
};

// KVBackupRestore's main window: backup of the Korvellan database into a generated file in a chosen folder,
// restore from a backup file, and the lines that the toolkit reports, in a memo that only grows.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);

    void SetCustomMode(bool Value);

    QPushButton* butClose;
    QGroupBox* RadioGroup1;
    QRadioButton* rbtnRestore;
    QRadioButton* rbtnBackup;
    QFrame* Panel1;
    QLabel* lblCaptionFile;
    QLineEdit* edtBackupPath;
    QPushButton* butBrowse;
    QFileDialog* openDialog;
    QPushButton* butBackup;
    QPushButton* butRestore;
    QPlainTextEdit* memInfo;
    QLabel* lblBackupFilename;
    QLineEdit* edtBackupName;
    QTimer* tmrName;
    QLineEdit* editVersion;
    TDirectoryEdit* directoryEdit;
    QPushButton* btnCreateEmptyDB;

    // The handlers. Those bound to controls run through BindClick; called directly, they let exceptions
    // through.
    void FormCreate();
    void UpdateActionControls();
    void rbtnBackupClick();
    void rbtnRestoreClick();
    void tmrNameTimer();
    void butBrowseClick();
    void butBackupClick();
    void butRestoreClick();
    void butCloseClick();
    void btnCreateEmptyDBClick();

private:
    // Binds a button's click to a handler. An exception that ends the handler is shown in the application's
    // error box, a message box with its text, and the window goes on.
    void BindClick(QAbstractButton* Button, void (TfrmMain::*Handler)());
    void RunHandler(void (TfrmMain::*Handler)());

    void AddLine(const QString& Line);

    bool FCustomMode = false;
};
