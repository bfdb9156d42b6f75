// The window's ways of asking the user and telling them things. The program uses Qt's file
// dialogs and message boxes; tests put their own answers in.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QWidget;

// The name a save dialog settles on for what the user typed (an absolute path): the file that
// will be written, which the dialog's question about replacing a file must be about.
using SaveNameRule = std::function<QString(const QString& typed)>;
// Why a settled name cannot be written, in a sentence for the user (its folder is missing, it is
// the image being converted), or empty when it can.
using SaveNameCheck = std::function<QString(const QString& settled)>;

class DialogServices {
  public:
    virtual ~DialogServices() = default;
    // The paths to open (one or several, in the order chosen), or none when cancelled.
    // filter: file dialog filters, ";;" between them.
    virtual QStringList openFileNames(QWidget* parent, const QString& filter) = 0;
    // A folder to write into, starting at startFolder; empty when cancelled.
    virtual QString folderName(QWidget* parent, const QString& startFolder) = 0;
    // A path to save to, starting from initialPath (folder and name); empty when cancelled.
    // The name typed is settled by `settle`, then checked by `check`: a name refused is said so
    // at once, and the user is back at the name, before the dialog asks whether to replace a
    // file. The settled name is returned.
    virtual QString saveFileName(QWidget* parent, const QString& initialPath, const QString& filter,
                                 const SaveNameRule& settle, const SaveNameCheck& check) = 0;
    // A message box with an OK button and a warning icon.
    virtual void message(QWidget* parent, const QString& text) = 0;
    // A message box with OK and "Show in Folder" buttons; true when the user chose to be shown.
    virtual bool messageOfferingToShow(QWidget* parent, const QString& text) = 0;
    // A question with Yes and No buttons and a warning icon, No the default; true for Yes.
    virtual bool question(QWidget* parent, const QString& text) = 0;
    // Opens the address in the user's browser; false when none could be started.
    virtual bool openUrl(const QUrl& url) = 0;
    // Shows a file selected in its folder, or a folder, in the user's file manager; false when
    // none could be started.
    virtual bool showInFileManager(const QString& path) = 0;
};

// Qt's own dialogs.
class QtDialogServices : public DialogServices {
  public:
    QStringList openFileNames(QWidget* parent, const QString& filter) override;
    QString folderName(QWidget* parent, const QString& startFolder) override;
    QString saveFileName(QWidget* parent, const QString& initialPath, const QString& filter,
                         const SaveNameRule& settle, const SaveNameCheck& check) override;
    void message(QWidget* parent, const QString& text) override;
    bool messageOfferingToShow(QWidget* parent, const QString& text) override;
    bool question(QWidget* parent, const QString& text) override;
    bool openUrl(const QUrl& url) override;
    bool showInFileManager(const QString& path) override;
};
