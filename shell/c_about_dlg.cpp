/*
 * Builds a small fixed-size dialog entirely in its constructor: an icon, two lines of text and an
 * OK button, each placed in dialog units and owned by the dialog as its Qt parent.
 */
#include "c_about_dlg.h"

#include "dialog_units.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    loadShellResources();
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(tr("About Quorilan Free Image Converter"));
    // CustomizeWindowHint drops the default title bar buttons, so only the hints listed here apply
    // and there is no minimize or maximize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialogFont(8));
    // Taken after setFont, since the units are built from the dialog's font and every size and
    // position below goes through them.
    const DialogUnits du(font());
    setFixedSize(du.x(235), du.y(55));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setGeometry(du.rect(11, 17, 20, 20));
    icon->setPixmap(QIcon(QStringLiteral(":/quorilan/icon-32.png")).pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);

    auto* name = new QLabel(tr("Quorilan Image Converter Version 1.0"), this);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    name->setGeometry(du.rect(40, 10, 131, 19));

    auto* line = new QLabel(tr("Images to BMP, JPEG, PNG, TIFF, WebP, AVIF and PDF."), this);
    line->setObjectName(QStringLiteral("aboutLine"));
    line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->setGeometry(du.rect(41, 34, 167, 8));

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    ok->setGeometry(du.rect(178, 7, 50, 14));
    // Enter presses OK.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
