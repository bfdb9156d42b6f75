#include "dialog_services.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVariantMap>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("DialogServices", text);
}

// The caption of the program's message boxes: its file name, as the framework's have it.
QString messageCaption() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// A save dialog that settles the typed name (the format's extension added where it is
// missing) and checks it before it accepts it, so that a name that cannot be written is said
// so at once and its question about replacing a file names the file that will be written.
// Qt's own dialog: only it lets the name be settled at that point.
class SettlingSaveDialog : public QFileDialog {
  public:
    SettlingSaveDialog(QWidget* parent, const QString& initialPath, const QString& filter,
                       SaveNameRule settle, SaveNameCheck check)
        : QFileDialog(parent, QString(), initialPath, filter), m_settle(std::move(settle)),
          m_check(std::move(check)) {
        setObjectName(QStringLiteral("saveDialog"));
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontUseNativeDialog);
        selectFile(initialPath);
    }

    // The name the user settled on.
    const QString& settled() const { return m_settled; }

    void accept() override {
        const QStringList typed = selectedFiles();
        if (typed.size() != 1 || typed.front().isEmpty() || QFileInfo(typed.front()).isDir()) {
            QFileDialog::accept(); // a folder typed is opened
            return;
        }
        // The dialog's own acceptance would read the name box again, and joins a settled path
        // whose folder is missing to the folder shown: the settled name is taken here, as it
        // is, and the dialog asks its question itself.
        const QString settled = m_settle ? m_settle(typed.front()) : typed.front();
        if (const QString refusal = m_check ? m_check(settled) : QString(); !refusal.isEmpty()) {
            QMessageBox::warning(this, windowTitle(), refusal);
            backToTheName();
            return;
        }
        const QFileInfo target(settled);
        if (target.exists() || target.isSymLink()) {
            const auto answer = QMessageBox::warning(
                this, windowTitle(),
                tr("%1 already exists.\nDo you want to replace it?").arg(target.fileName()),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                backToTheName();
                return;
            }
        }
        m_settled = settled;
        QDialog::accept();
    }

  private:
    // The keyboard goes back to the name box, its text selected, so a new name can be typed.
    void backToTheName() {
        if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); name != nullptr) {
            name->setFocus(Qt::OtherFocusReason);
            name->selectAll();
        }
    }

    SaveNameRule m_settle;
    SaveNameCheck m_check;
    QString m_settled;
};

// How long a file manager is given to answer over the session bus.
constexpr int kFileManagerAnswerMs = 5000;

// True when the session bus has, or can start, the service.
bool onTheBus(QDBusConnection& bus, const QString& service) {
    QDBusConnectionInterface* names = bus.interface();
    if (names == nullptr) return false;
    return names->isServiceRegistered(service).value() ||
           names->activatableServiceNames().value().contains(service);
}

bool answered(QDBusConnection& bus, const QDBusMessage& call) {
    return bus.call(call, QDBus::Block, kFileManagerAnswerMs).type() == QDBusMessage::ReplyMessage;
}

// The desktop's file manager, asked over the session bus to show the file selected in its
// folder, or the folder.
bool showThroughFileManager(const QString& path, bool folder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (!bus.isConnected() || !onTheBus(bus, service)) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/FileManager1"), service,
        folder ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"));
    // URIs as RFC 3986 has them: a space or a letter beyond ASCII percent-encoded.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    return answered(bus, call);
}

// The desktop portal, which a sandboxed program reaches the file manager through: it opens
// the file's folder with the file selected.
bool showThroughPortal(const QString& file) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    if (!bus.isConnected() || !onTheBus(bus, service)) return false;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenDirectory"));
    call << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(fd)) << QVariantMap();
    ::close(fd); // the descriptor sent is a copy
    return answered(bus, call);
}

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
                                       const QString& filter, const SaveNameRule& settle,
                                       const SaveNameCheck& check) {
    SettlingSaveDialog dialog(parent, initialPath, filter, settle, check);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.settled();
}

void QtDialogServices::message(QWidget* parent, const QString& text) {
    QMessageBox::warning(parent, messageCaption(), text);
}

bool QtDialogServices::messageOfferingToShow(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, messageCaption(), text, QMessageBox::Ok, parent);
    QPushButton* show = box.addButton(tr("Show in Folder"), QMessageBox::ActionRole);
    show->setObjectName(QStringLiteral("showInFolderButton"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == show;
}

bool QtDialogServices::question(QWidget* parent, const QString& text) {
    const QString caption = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return QMessageBox::warning(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

bool QtDialogServices::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

bool QtDialogServices::showInFileManager(const QString& path) {
    const QFileInfo shown(path);
    const bool folder = shown.isDir();
    if (showThroughFileManager(shown.absoluteFilePath(), folder)) return true;
    if (!folder && showThroughPortal(shown.absoluteFilePath())) return true;
    // Otherwise the folder, opened by whatever the desktop opens folders with.
    return QDesktopServices::openUrl(
        QUrl::fromLocalFile(folder ? shown.absoluteFilePath() : shown.absolutePath()));
}
