#include "c_image_converter_dlg.h"

#include "c_about_dlg.h"
#include "conversion/conversion.h"
#include "dialog_services.h"
#include "dialog_units.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// The formats offered in the format combo, in its order.
std::vector<const imaging::FormatInfo*> offeredFormats() {
    std::vector<const imaging::FormatInfo*> offered;
    for (const imaging::FormatInfo& f : imaging::formats())
        if (f.caption != nullptr) offered.push_back(&f);
    return offered;
}

// What the worker hands back to the window.
struct ConversionOutcome {
    std::uint16_t result = conversion::kConvertFailed;
    std::string message;
};

const char* const kMakerPage = "https://www.quorilan.com/";

std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The output name without the format's extension: a name that ends in it (in any case) loses
// it, any other name is kept whole and the extension is appended to it.
QString outputName(const QString& chosen, const QString& extension) {
    const QString suffix = "." + extension;
    if (chosen.endsWith(suffix, Qt::CaseInsensitive) && chosen.size() > suffix.size())
        return chosen.left(chosen.size() - suffix.size());
    return chosen;
}

} // namespace

CImageConverterDlg::CImageConverterDlg(QWidget* parent, std::shared_ptr<DialogServices> services)
    : QDialog(parent),
      m_services(services ? std::move(services) : std::make_shared<QtDialogServices>()) {
    loadShellResources();
    m_hIcon = QIcon(QStringLiteral(":/quorilan/icon-32.png"));
    m_hIcon.addFile(QStringLiteral(":/quorilan/icon-16.png"));
    createControls();
    OnInitDialog();
}

CImageConverterDlg::~CImageConverterDlg() = default;

void CImageConverterDlg::createControls() {
    setWindowTitle(tr("Quorilan Free Image Converter"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialogFont(7));
    const DialogUnits du(font());
    setFixedSize(du.x(347), du.y(269));
    setAcceptDrops(true);

    auto place = [&](QWidget* w, const char* name, int x, int y, int width, int height) {
        w->setObjectName(QString::fromLatin1(name));
        w->setGeometry(du.rect(x, y, width, height));
        return w;
    };
    auto label = [&](const QString& text, int x, int y, int width, int height) {
        auto* l = new QLabel(text, this);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(l, "", x, y, width, height);
        return l;
    };
    // Combo boxes are given the height of their closed box; the dialog units include the list.
    auto combo = [&](const char* name, int x, int y, int width) {
        auto* c = new QComboBox(this);
        place(c, name, x, y, width, 12);
        return c;
    };
    auto edit = [&](const char* name, int x, int y, int width, int height) {
        auto* e = new QLineEdit(this);
        place(e, name, x, y, width, height);
        return e;
    };

    // In the order of the layout, which is also the tab order.
    m_buttonConvert = new QPushButton(tr("Convert Image"), this);
    place(m_buttonConvert, "convertButton", 121, 215, 101, 14);
    m_buttonConvert->setDefault(true);
    label(tr("Source Image"), 12, 12, 52, 12);
    label(tr("Output Image Format"), 14, 63, 75, 12);
    m_comboFormat = combo("formatCombo", 102, 63, 114);
    m_buttonSelect = new QPushButton(tr("Select Image"), this);
    place(m_buttonSelect, "selectButton", 244, 9, 74, 14);
    auto* group = new QGroupBox(tr("Image Properties"), this);
    place(group, "propertiesGroup", 17, 82, 310, 120);
    // As the layout draws it: the frame's top line runs through the middle of the title.
    group->setStyleSheet(QStringLiteral("QGroupBox { margin-top: %1px; }"
                                        "QGroupBox::title { subcontrol-origin: margin; left: %2px;"
                                        " padding: 0 2px; }")
                             .arg(du.y(4))
                             .arg(du.x(4)));
    group->lower();
    m_checkGrayscale = new QCheckBox(tr("Grayscale"), this);
    place(m_checkGrayscale, "grayscaleCheck", 29, 97, 55, 12);
    label(tr("TIF Compression"), 108, 97, 67, 10);
    m_comboCompression = combo("compressionCombo", 190, 96, 66);
    m_buttonDownload = new QPushButton(tr("Download More freeware from Quorilan"), this);
    place(m_buttonDownload, "downloadButton", 96, 235, 178, 20);
    m_editSource = edit("sourceEdit", 16, 30, 317, 14);
    m_editSource->setReadOnly(true);
    m_editSource->setFocusPolicy(Qt::NoFocus);
    label(tr("Total Page:"), 12, 49, 44, 12);
    m_staticPages = label(QStringLiteral("0"), 61, 49, 50, 13);
    m_staticPages->setObjectName(QStringLiteral("pageCountLabel"));
    label(tr("PDF Author"), 30, 117, 48, 10);
    label(tr("PDF Creator"), 30, 134, 48, 10);
    label(tr("PDF Subject"), 30, 151, 48, 10);
    label(tr("PDF Title"), 30, 167, 48, 10);
    m_editAuthor = edit("authorEdit", 85, 116, 123, 11);
    m_editCreator = edit("creatorEdit", 85, 133, 123, 11);
    m_editSubject = edit("subjectEdit", 85, 149, 123, 11);
    m_editTitle = edit("titleEdit", 85, 167, 123, 11);
    label(tr("PDF Keyword"), 31, 184, 48, 10);
    m_editKeywords = edit("keywordsEdit", 85, 183, 123, 11);

    QWidget* order[] = {m_buttonConvert,    m_comboFormat,    m_buttonSelect, m_checkGrayscale,
                        m_comboCompression, m_buttonDownload, m_editAuthor,   m_editCreator,
                        m_editSubject,      m_editTitle,      m_editKeywords};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(m_buttonConvert, &QPushButton::clicked, this, &CImageConverterDlg::OnOK);
    connect(m_buttonSelect, &QPushButton::clicked, this, &CImageConverterDlg::OnSelectImage);
    connect(m_buttonDownload, &QPushButton::clicked, this, &CImageConverterDlg::OnDownloadMore);

    // The About box: from the window's context menu and from F1.
    auto* about = new QAction(tr("&About Quorilan Image..."), this);
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setShortcut(QKeySequence::HelpContents);
    connect(about, &QAction::triggered, this, &CImageConverterDlg::OnAbout);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CImageConverterDlg::OnInitDialog() {
    UpdateData(false);
    setWindowIcon(m_hIcon);
    for (const imaging::FormatInfo* f : offeredFormats())
        m_comboFormat->addItem(tr(f->caption));
    m_comboFormat->setCurrentIndex(0);
    for (const imaging::TiffCompressionInfo& c : imaging::tiffCompressions())
        m_comboCompression->addItem(tr(c.caption));
    m_comboCompression->setCurrentIndex(0);
}

void CImageConverterDlg::DoDataExchange(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strAuthor = m_editAuthor->text();
        m_strCreator = m_editCreator->text();
        m_strTitle = m_editTitle->text();
        m_strSubject = m_editSubject->text();
        m_bGrayscale = m_checkGrayscale->isChecked();
        m_strKeywords = m_editKeywords->text();
    } else {
        m_editAuthor->setText(m_strAuthor);
        m_editCreator->setText(m_strCreator);
        m_editTitle->setText(m_strTitle);
        m_editSubject->setText(m_strSubject);
        m_checkGrayscale->setChecked(m_bGrayscale);
        m_editKeywords->setText(m_strKeywords);
    }
}

void CImageConverterDlg::UpdateData(bool saveAndValidate) {
    DoDataExchange(saveAndValidate);
}

void CImageConverterDlg::accept() {
    OnOK();
}

void CImageConverterDlg::reject() {
    if (!m_busy) QDialog::reject();
}

void CImageConverterDlg::OnSelectImage() {
    if (m_busy) return;
    const QString filter = tr("All support image files") + " (" +
                           QString::fromStdString(imaging::readablePatterns()) + ")";
    const QString path = m_services->openFileName(this, filter);
    if (path.isEmpty()) return;
    SelectSource(path);
}

void CImageConverterDlg::SelectSource(const QString& path) {
    m_editSource->setText(path);
    m_editSource->setToolTip(path);
    m_editSource->setCursorPosition(0);
    if (!m_sourceImage.Load(localPath(path))) {
        // An unreadable file is said so; the window then holds no image, and Convert Image
        // asks for one again.
        const std::string reason =
            m_sourceImage.m_pImage != nullptr ? m_sourceImage.m_pImage->lastReason() : "";
        m_sourceImage.Release();
        m_editSource->clear();
        m_editSource->setToolTip(QString());
        m_staticPages->setText(QStringLiteral("0"));
        m_services->message(
            this, tr("The file could not be read as an image:\n%1").arg(path) +
                      (reason.empty() ? QString() : "\n" + QString::fromStdString(reason)));
        return;
    }
    std::uint32_t count = 0;
    m_sourceImage.m_pImage->getFrameCount(count);
    m_staticPages->setText(QString::number(count == 0 ? 1 : count));
}

void CImageConverterDlg::OnOK() {
    if (m_busy) return;
    UpdateData(true);
    if (m_editSource->text().isEmpty() || m_sourceImage.m_pImage == nullptr) {
        m_services->message(this, tr("Please select image first"));
        return;
    }
    const auto offered = offeredFormats();
    const int index = m_comboFormat->currentIndex();
    if (index < 0 || index >= static_cast<int>(offered.size())) return;
    const imaging::FormatInfo& format = *offered[static_cast<std::size_t>(index)];
    const QString extension = QString::fromLatin1(format.extensions[0]);
    const QString chosen =
        m_services->saveFileName(this, extension, tr(imaging::dialogFilter(format).c_str()));
    if (chosen.isEmpty()) return;
    m_nCompression = m_comboCompression->currentIndex();
    if (ConvertImage(outputName(chosen, extension), extension) != conversion::kConvertWritten)
        return;
    // A picture read from damaged data is saved, and the user is told what was wrong.
    QString text = tr("Save Completed");
    if (!m_lastWarning.empty()) text += "\n" + QString::fromStdString(m_lastWarning);
    m_services->message(this, text);
}

std::uint16_t CImageConverterDlg::ConvertImage(const QString& name, const QString& ext) {
    conversion::ConversionOptions options;
    const auto compressions = imaging::tiffCompressions();
    if (m_nCompression >= 0 && m_nCompression < static_cast<int>(compressions.size()))
        options.m_compression = compressions[static_cast<std::size_t>(m_nCompression)].compression;
    options.m_nResolution = m_nResolution;
    options.m_bGrayscale = m_bGrayscale;
    options.m_nJpegQuality = m_nJpegQuality;
    options.m_strAuthor = m_strAuthor.toStdString();
    options.m_strCreator = m_strCreator.toStdString();
    options.m_strTitle = m_strTitle.toStdString();
    options.m_strSubject = m_strSubject.toStdString();
    options.m_strKeywords = m_strKeywords.toStdString();
    options.m_strProducer = m_strProducer.toStdString();

    // The conversion runs beside the window's event loop, so the window stays painted and a
    // progress dialog shows the pages done; the dialog is modal, so nothing else can start.
    QProgressDialog progress(tr("Converting..."), QString(), 0, 0, this);
    progress.setWindowTitle(windowTitle());
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(400);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    options.progress = [&progress](std::uint32_t page, std::uint32_t count) {
        QMetaObject::invokeMethod(
            &progress,
            [&progress, page, count] {
                progress.setMaximum(static_cast<int>(count));
                progress.setValue(static_cast<int>(page));
                progress.setLabelText(tr("Converting page %1 of %2...").arg(page + 1).arg(count));
            },
            Qt::QueuedConnection);
    };
    // The loop ends when the worker has; a future that is done before the watcher is given it
    // still reports finished, through the loop.
    QEventLoop loop;
    QFutureWatcher<ConversionOutcome> watcher;
    connect(&watcher, &QFutureWatcher<ConversionOutcome>::finished, &loop, &QEventLoop::quit);
    m_busy = true;
    watcher.setFuture(QtConcurrent::run(
        [this, &options, nameBytes = localPath(name), extBytes = ext.toStdString()] {
            ConversionOutcome outcome;
            outcome.result = conversion::ConvertImageWithMessage(m_sourceImage, options, nameBytes,
                                                                 extBytes, outcome.message);
            return outcome;
        }));
    loop.exec();
    const auto [result, message] = watcher.result();
    progress.close();
    m_busy = false;

    m_lastWarning = result == conversion::kConvertWritten ? message : std::string();
    if (result != conversion::kConvertWritten) {
        QString text = tr("The image could not be converted.");
        if (result == conversion::kConvertNoTempDirectory)
            text += "\n" + tr("There is no temporary folder to work in.");
        if (!message.empty()) text += "\n" + QString::fromStdString(message);
        m_services->message(this, text);
    }
    return result;
}

void CImageConverterDlg::OnDownloadMore() {
    if (m_busy) return;
    m_services->openUrl(QUrl(QString::fromLatin1(kMakerPage)));
}

void CImageConverterDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CImageConverterDlg::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (mime->hasUrls() && mime->urls().size() == 1 && mime->urls().front().isLocalFile())
        event->acceptProposedAction();
}

void CImageConverterDlg::dropEvent(QDropEvent* event) {
    if (m_busy) return;
    SelectSource(event->mimeData()->urls().front().toLocalFile());
    event->acceptProposedAction();
}
