#include "dialog_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// A save dialog that settles the typed name (the format's extension added where it is
// missing) before it accepts it, so that its own question about replacing a file names the
// file that will be written. Qt's own dialog: only it lets the name be settled at that point.
class SettlingSaveDialog : public QFileDialog {
  public:
    SettlingSaveDialog(QWidget* parent, const QString& initialPath, const QString& filter,
                       SaveNameRule settle)
        : QFileDialog(parent, QString(), initialPath, filter), m_settle(std::move(settle)) {
        setObjectName(QStringLiteral("saveDialog"));
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontUseNativeDialog);
        selectFile(initialPath);
    }

    void accept() override {
        const QStringList typed = selectedFiles();
        if (typed.size() == 1 && !typed.front().isEmpty() && !QFileInfo(typed.front()).isDir()) {
            const QString settled = m_settle ? m_settle(typed.front()) : typed.front();
            if (settled != typed.front()) {
                // The dialog leaves the name box alone while it has the focus.
                if (QWidget* focused = focusWidget()) focused->clearFocus();
                selectFile(settled);
            }
        }
        QFileDialog::accept();
    }

  private:
    SaveNameRule m_settle;
};

} // namespace

QStringList QtDialogServices::openFileNames(QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
}

QString QtDialogServices::folderName(QWidget* parent, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(
        parent, QCoreApplication::translate("QtDialogServices", "Folder for the converted images"),
        startFolder);
}

QString QtDialogServices::saveFileName(QWidget* parent, const QString& initialPath,
                                       const QString& filter, const SaveNameRule& settle) {
    SettlingSaveDialog dialog(parent, initialPath, filter, settle);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.front();
}

void QtDialogServices::message(QWidget* parent, const QString& text) {
    // The caption is the program's file name, as the framework's message boxes have it.
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QMessageBox::warning(parent, caption, text);
}

bool QtDialogServices::question(QWidget* parent, const QString& text) {
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return QMessageBox::warning(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

bool QtDialogServices::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}
