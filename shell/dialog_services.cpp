#include "dialog_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

QString QtDialogServices::openFileName(QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QString QtDialogServices::saveFileName(QWidget* parent, const QString& initialName,
                                       const QString& filter) {
    return QFileDialog::getSaveFileName(parent, QString(), initialName, filter);
}

void QtDialogServices::message(QWidget* parent, const QString& text) {
    // The caption is the program's file name, as the framework's message boxes have it.
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QMessageBox::warning(parent, caption, text);
}

void QtDialogServices::openUrl(const QUrl& url) {
    QDesktopServices::openUrl(url);
}
