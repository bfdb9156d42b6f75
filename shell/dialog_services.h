// The window's ways of asking the user and telling them things. The program uses Qt's file
// dialogs and message boxes; tests put their own answers in.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

class DialogServices {
  public:
    virtual ~DialogServices() = default;
    // A path to open, or empty when cancelled.
    virtual QString openFileName(QWidget* parent, const QString& filter) = 0;
    // A path to save to, starting from initialName; empty when cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& initialName,
                                 const QString& filter) = 0;
    // A message box with an OK button and a warning icon.
    virtual void message(QWidget* parent, const QString& text) = 0;
    virtual void openUrl(const QUrl& url) = 0;
};

// Qt's own dialogs.
class QtDialogServices : public DialogServices {
  public:
    QString openFileName(QWidget* parent, const QString& filter) override;
    QString saveFileName(QWidget* parent, const QString& initialName,
                         const QString& filter) override;
    void message(QWidget* parent, const QString& text) override;
    void openUrl(const QUrl& url) override;
};
