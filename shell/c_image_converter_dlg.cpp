#include "c_image_converter_dlg.h"

#include "c_about_dlg.h"
#include "conversion/conversion.h"
#include "core/file_kinds.h"
#include "dialog_services.h"
#include "dialog_units.h"
#include "tiff_to_pdf/tiff_to_pdf.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QProgressDialog>
#include <QPromise>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <new>

namespace {

// The formats offered in the format combo, in its order.
std::vector<const imaging::FormatInfo*> offeredFormats() {
    std::vector<const imaging::FormatInfo*> offered;
    for (const imaging::FormatInfo& f : imaging::formats())
        if (f.caption != nullptr) offered.push_back(&f);
    return offered;
}

const char* const kMakerPage = "https://www.quorilan.com/";

std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// A group box drawn as the layout has it: an etched frame whose top line runs through the
// middle of the caption, at the top of the box, so the controls placed inside stay clear of
// it. (The styles put the caption above the frame, and the line a caption's height lower.)
class CaptionedGroupBox : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        const QRect frame = rect().adjusted(0, metrics.height() / 2, -1, -1);
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(frame.adjusted(1, 1, 0, 0));
        // The caption sits in a gap of the line, a few units in from the left.
        const int pad = metrics.horizontalAdvance(QLatin1Char(' ')) / 2 + 1;
        const QRect caption(DialogUnits(font()).x(4), 0,
                            metrics.horizontalAdvance(title()) + 2 * pad, metrics.height());
        painter.fillRect(caption, palette().brush(backgroundRole()));
        style()->drawItemText(&painter, caption, Qt::AlignCenter, palette(), isEnabled(), title(),
                              QPalette::WindowText);
    }
};

// The local files of a drop, in its order.
QStringList droppedFiles(const QMimeData* mime) {
    QStringList files;
    if (mime != nullptr && mime->hasUrls())
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// A reason as the first words of a sentence.
QString sentence(const std::string& reason) {
    QString text = QString::fromStdString(reason);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

} // namespace

QString settledSaveName(const QString& typed, const imaging::FormatInfo& format) {
    const QString suffix = QFileInfo(typed).suffix();
    if (!suffix.isEmpty() && imaging::formatOfExtension(suffix.toStdString()) == &format)
        return typed;
    return typed + "." + QLatin1String(format.extensions[0]);
}

CImageConverterDlg::CImageConverterDlg(QWidget* parent, std::shared_ptr<DialogServices> services)
    : QDialog(parent),
      m_services(services ? std::move(services) : std::make_shared<QtDialogServices>()) {
    loadShellResources();
    m_hIcon = QIcon(QStringLiteral(":/quorilan/icon-32.png"));
    m_hIcon.addFile(QStringLiteral(":/quorilan/icon-16.png"));
    createControls();
    createBatchControls();
    OnInitDialog();
}

CImageConverterDlg::~CImageConverterDlg() {
    // A conversion still running reads the source this window holds: it is stopped, and its
    // end waited for, before the source goes.
    m_cancel = true;
    m_conversion.waitForFinished();
}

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
    m_comboFormat = combo("formatCombo", 102, 63, 62);
    // Beside the format list: how fine lossy output is, and WebP written lossless instead.
    m_labelQuality = label(tr("Quality"), 174, 65, 28, 10);
    m_spinQuality = new QSpinBox(this);
    place(m_spinQuality, "qualitySpin", 202, 63, 38, 12);
    m_spinQuality->setRange(1, 100);
    m_labelQuality->setBuddy(m_spinQuality);
    m_checkLossless = new QCheckBox(tr("Lossless"), this);
    place(m_checkLossless, "losslessCheck", 250, 63, 60, 12);
    m_buttonSelect = new QPushButton(tr("Select Image"), this);
    place(m_buttonSelect, "selectButton", 244, 9, 74, 14);
    // Enter runs Convert Image whichever button was clicked last: the others never take it.
    m_buttonSelect->setAutoDefault(false);
    auto* group = new CaptionedGroupBox(tr("Image Properties"), this);
    place(group, "propertiesGroup", 17, 82, 310, 120);
    group->lower();
    m_checkGrayscale = new QCheckBox(tr("Grayscale"), this);
    place(m_checkGrayscale, "grayscaleCheck", 29, 97, 55, 12);
    m_labelCompression = label(tr("TIF Compression"), 108, 97, 67, 10);
    m_comboCompression = combo("compressionCombo", 190, 96, 66);
    // Beside the PDF texts, in two lines: the right column is narrower than its words.
    m_checkStripMetadata = new QCheckBox(tr("Remove camera data\n(EXIF, GPS)"), this);
    place(m_checkStripMetadata, "stripMetadataCheck", 216, 115, 106, 24);
    m_buttonDownload = new QPushButton(tr("Download More freeware from Quorilan"), this);
    place(m_buttonDownload, "downloadButton", 96, 235, 178, 20);
    m_buttonDownload->setAutoDefault(false);
    m_editSource = edit("sourceEdit", 16, 30, 317, 14);
    m_editSource->setReadOnly(true);
    m_editSource->setFocusPolicy(Qt::NoFocus);
    label(tr("Total Page:"), 12, 49, 44, 12);
    // Wide enough for a total and its number of files: "12345 (1000 files)".
    m_staticPages = label(QStringLiteral("0"), 61, 49, 66, 13);
    m_staticPages->setObjectName(QStringLiteral("pageCountLabel"));
    m_pdfControls.push_back(label(tr("PDF Author"), 30, 117, 48, 10));
    m_pdfControls.push_back(label(tr("PDF Creator"), 30, 134, 48, 10));
    m_pdfControls.push_back(label(tr("PDF Subject"), 30, 151, 48, 10));
    m_pdfControls.push_back(label(tr("PDF Title"), 30, 167, 48, 10));
    m_editAuthor = edit("authorEdit", 85, 116, 123, 11);
    m_editCreator = edit("creatorEdit", 85, 133, 123, 11);
    m_editSubject = edit("subjectEdit", 85, 149, 123, 11);
    m_editTitle = edit("titleEdit", 85, 167, 123, 11);
    createSearchableControls(du);
    m_pdfControls.push_back(label(tr("PDF Keyword"), 31, 184, 48, 10));
    m_editKeywords = edit("keywordsEdit", 85, 183, 123, 11);
    for (QWidget* e : {m_editAuthor, m_editCreator, m_editSubject, m_editTitle, m_editKeywords})
        m_pdfControls.push_back(e);

    QWidget* order[] = {
        m_buttonConvert,   m_comboFormat,    m_spinQuality,      m_checkLossless,
        m_buttonSelect,    m_checkGrayscale, m_comboCompression, m_checkStripMetadata,
        m_checkSearchable, m_listLanguages,  m_buttonDownload,   m_editAuthor,
        m_editCreator,     m_editSubject,    m_editTitle,        m_editKeywords};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(m_buttonConvert, &QPushButton::clicked, this, &CImageConverterDlg::OnOK);
    connect(m_buttonSelect, &QPushButton::clicked, this, &CImageConverterDlg::OnSelectImage);
    connect(m_buttonDownload, &QPushButton::clicked, this, &CImageConverterDlg::OnDownloadMore);
    connect(m_comboFormat, &QComboBox::currentIndexChanged, this,
            &CImageConverterDlg::OnFormatChanged);
    // Lossless WebP takes no quality.
    connect(m_checkLossless, &QCheckBox::toggled, this,
            [this] { OnFormatChanged(m_comboFormat->currentIndex()); });
    // The keys a desktop user tries first: Ctrl+O chooses the image, Ctrl+S converts it.
    auto* open = new QShortcut(QKeySequence::Open, this);
    connect(open, &QShortcut::activated, this, &CImageConverterDlg::OnSelectImage);
    auto* save = new QShortcut(QKeySequence::Save, this);
    connect(save, &QShortcut::activated, this, &CImageConverterDlg::OnOK);

    // The About box: from the window's context menu and from F1.
    auto* about = new QAction(tr("&About Quorilan Image..."), this);
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setShortcut(QKeySequence::HelpContents);
    connect(about, &QAction::triggered, this, &CImageConverterDlg::OnAbout);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CImageConverterDlg::createSearchableControls(const DialogUnits& du) {
    // Under the camera data, in the PDF's column: the box, then the languages to read.
    m_checkSearchable = new QCheckBox(tr("Searchable text (OCR)"), this);
    m_checkSearchable->setObjectName(QStringLiteral("searchableCheck"));
    m_checkSearchable->setGeometry(du.rect(216, 142, 106, 12));
    m_listLanguages = new QListWidget(this);
    m_listLanguages->setObjectName(QStringLiteral("languageList"));
    m_listLanguages->setGeometry(du.rect(226, 156, 96, 40));
    const std::vector<std::string> installed = tiff_to_pdf::installedOcrLanguages();
    // The user's language, as the recognition data names it ("deu"), is ticked at first.
    const QString own = QLocale::languageToCode(QLocale::system().language(), QLocale::ISO639Part2);
    const bool ownInstalled =
        std::find(installed.begin(), installed.end(), own.toStdString()) != installed.end();
    for (const std::string& name : installed) {
        const QString code = QString::fromStdString(name);
        // "chi_sim": Chinese, of the simplified script.
        const QLocale::Language language =
            QLocale::codeToLanguage(code.section(QLatin1Char('_'), 0, 0), QLocale::ISO639Part2);
        const QString shown =
            language == QLocale::AnyLanguage
                ? code
                : QStringLiteral("%1 (%2)").arg(QLocale::languageToString(language), code);
        auto* item = new QListWidgetItem(shown, m_listLanguages);
        item->setData(Qt::UserRole, code);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        const bool ticked = ownInstalled ? code == own : code == QLatin1String("eng");
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
    if (installed.empty())
        m_checkSearchable->setToolTip(tr("No text recognition languages are installed."));
    connect(m_checkSearchable, &QCheckBox::toggled, this,
            [this] { OnFormatChanged(m_comboFormat->currentIndex()); });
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
    OnFormatChanged(m_comboFormat->currentIndex());
}

void CImageConverterDlg::OnFormatChanged(int index) {
    const auto offered = offeredFormats();
    const imaging::FormatInfo* format = index >= 0 && index < static_cast<int>(offered.size())
                                            ? offered[std::size_t(index)]
                                            : nullptr;
    const bool tiff = format != nullptr && format->format == imaging::ImageFormat::Tiff;
    const bool pdf = format != nullptr && format->format == imaging::ImageFormat::Pdf;
    m_comboCompression->setEnabled(tiff);
    m_labelCompression->setEnabled(tiff);
    const bool webp = format != nullptr && format->format == imaging::ImageFormat::Webp;
    m_checkLossless->setEnabled(webp);
    const bool lossy =
        format != nullptr && format->lossy && !(webp && m_checkLossless->isChecked());
    m_spinQuality->setEnabled(lossy);
    m_labelQuality->setEnabled(lossy);
    m_checkStripMetadata->setEnabled(format != nullptr && format->cameraData);
    for (QWidget* w : m_pdfControls)
        w->setEnabled(pdf);
    m_checkSearchable->setEnabled(pdf && m_listLanguages->count() > 0);
    m_listLanguages->setEnabled(pdf && m_checkSearchable->isChecked());
}

void CImageConverterDlg::DoDataExchange(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strAuthor = m_editAuthor->text();
        m_strCreator = m_editCreator->text();
        m_strTitle = m_editTitle->text();
        m_strSubject = m_editSubject->text();
        m_bGrayscale = m_checkGrayscale->isChecked();
        m_bStripMetadata = m_checkStripMetadata->isChecked();
        m_bLossless = m_checkLossless->isChecked();
        m_nJpegQuality = m_spinQuality->value();
        m_strKeywords = m_editKeywords->text();
        m_bSearchable = m_checkSearchable->isChecked();
        m_ocrLanguages.clear();
        for (int i = 0; i < m_listLanguages->count(); ++i)
            if (m_listLanguages->item(i)->checkState() == Qt::Checked)
                m_ocrLanguages << m_listLanguages->item(i)->data(Qt::UserRole).toString();
    } else {
        m_editAuthor->setText(m_strAuthor);
        m_editCreator->setText(m_strCreator);
        m_editTitle->setText(m_strTitle);
        m_editSubject->setText(m_strSubject);
        m_checkGrayscale->setChecked(m_bGrayscale);
        m_checkStripMetadata->setChecked(m_bStripMetadata);
        m_checkLossless->setChecked(m_bLossless);
        m_spinQuality->setValue(m_nJpegQuality);
        m_editKeywords->setText(m_strKeywords);
        m_checkSearchable->setChecked(m_bSearchable);
        // The languages shown are those installed; a list given before them ticks its own.
        if (!m_ocrLanguages.isEmpty())
            for (int i = 0; i < m_listLanguages->count(); ++i) {
                QListWidgetItem* item = m_listLanguages->item(i);
                item->setCheckState(m_ocrLanguages.contains(item->data(Qt::UserRole).toString())
                                        ? Qt::Checked
                                        : Qt::Unchecked);
            }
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
    // Every format read at once, then each alone, then anything.
    QStringList filters{tr("All support image files") + " (" +
                        QString::fromStdString(imaging::readablePatterns()) + ")"};
    for (const std::string& f : imaging::readableFilters())
        filters << QString::fromStdString(f);
    filters << tr("All files (*)");
    const QStringList paths = m_services->openFileNames(this, filters.join(QStringLiteral(";;")));
    if (paths.isEmpty()) return;
    SelectSources(paths);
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
        m_sourceFiles.clear();
        updateOneDocument();
        m_services->message(this, tr("The file could not be read as an image:\n%1").arg(path) +
                                      (reason.empty() ? QString() : "\n" + sentence(reason)));
        return;
    }
    std::uint32_t count = 0;
    m_sourceImage.m_pImage->getFrameCount(count);
    m_staticPages->setText(QString::number(count == 0 ? 1 : count));
    m_sourceFiles = QStringList{path};
    updateOneDocument();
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
    if (format.format == imaging::ImageFormat::Pdf && m_bSearchable && m_ocrLanguages.isEmpty()) {
        m_services->message(this, tr("Tick the language of the text to make it searchable."));
        m_listLanguages->setFocus();
        return;
    }
    if (m_sourceFiles.size() > 1) {
        convertSeveral(format);
        return;
    }
    // The dialog settles the final name, extension and all, before it asks about replacing a
    // file: the file it asks about is the file written.
    const QString chosen = m_services->saveFileName(
        this, suggestedSavePath(format), tr(imaging::dialogFilter(format).c_str()),
        [&format](const QString& typed) { return settledSaveName(typed, format); },
        [this](const QString& settled) { return saveRefusal(settled); });
    if (chosen.isEmpty()) return;
    m_nCompression = m_comboCompression->currentIndex();
    m_lastSaveFolder = QFileInfo(chosen).absolutePath();
    ConvertImageTo(chosen, format, [this, chosen](std::uint16_t result) {
        if (result != conversion::kConvertWritten) return;
        // A picture read from damaged data is saved, and the user is told what was wrong.
        QString text = tr("Save Completed") + "\n" + chosen;
        if (!m_lastWarning.empty()) text += "\n" + QString::fromStdString(m_lastWarning);
        tellDone(text, chosen);
    });
}

QString CImageConverterDlg::saveRefusal(const QString& settled) const {
    const QFileInfo target(settled);
    const QFileInfo folder(target.absolutePath());
    if (!folder.exists()) return tr("The folder %1 does not exist.").arg(folder.filePath());
    if (!folder.isDir()) return tr("%1 is not a folder.").arg(folder.filePath());
    if (target.isDir()) return tr("%1 is a folder.").arg(settled);
    // The sources are read while the output is written: none can be written over, under any
    // name that leads to it.
    for (const QString& source : m_sourceFiles)
        if (core::sameFile(localPath(source), localPath(settled)))
            return tr("%1 is the image being converted: it cannot be its own output.\n"
                      "Choose another name.")
                .arg(settled);
    return {};
}

void CImageConverterDlg::tellDone(const QString& text, const QString& shown) {
    if (!m_services->messageOfferingToShow(this, text)) return;
    if (m_services->showInFileManager(shown)) return;
    const QFileInfo info(shown);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    m_services->message(this,
                        tr("No file manager could be opened. The folder is:") + "\n" + folder);
}

QString CImageConverterDlg::suggestedSavePath(const imaging::FormatInfo& format) const {
    // Of several sources, the first (the source box shows it with a count).
    const QString first = m_sourceFiles.isEmpty() ? QString() : m_sourceFiles.front();
    const QFileInfo source(first);
    const QString folder = !m_lastSaveFolder.isEmpty() ? m_lastSaveFolder
                           : first.isEmpty()           ? QDir::currentPath()
                                                       : source.absolutePath();
    const QString base =
        source.completeBaseName().isEmpty() ? QStringLiteral("image") : source.completeBaseName();
    const QString ext = "." + QLatin1String(format.extensions[0]);
    // A name nothing stands at, so the dialog never offers to replace a file (the source
    // least of all).
    const QDir dir(folder);
    const auto taken = [&dir](const QString& name) {
        const QFileInfo there(dir.filePath(name));
        return there.exists() || there.isSymLink();
    };
    QString name = base + ext;
    // (In one pass: a name may hold "%2" itself.)
    for (int n = 1; taken(name) && n < 1000; ++n)
        name = n == 1 ? tr("%1 (converted)%2").arg(base, ext)
                      : tr("%1 (converted %2)%3").arg(base, QString::number(n), ext);
    return dir.filePath(name);
}

bool CImageConverterDlg::ConvertImage(const QString& name, const QString& ext) {
    const imaging::FormatInfo* format = imaging::formatOfExtension(ext.toStdString());
    if (format == nullptr) return false;
    return ConvertImageTo(name + "." + ext.toLower(), *format);
}

namespace {

// What the worker and the window share while a conversion runs.
struct RunningConversion {
    conversion::ConversionOptions options;
    std::atomic<int> shown{-1}; // the thousandths of the work last sent to the progress dialog
    // The page last named there, with kAssembling when the document was being put together.
    std::atomic<std::uint64_t> shownPage{UINT64_MAX};
    static constexpr std::uint64_t kAssembling = std::uint64_t{1} << 32;
};

} // namespace

conversion::ConversionOptions CImageConverterDlg::chosenOptions() const {
    conversion::ConversionOptions options;
    const auto compressions = imaging::tiffCompressions();
    if (m_nCompression >= 0 && m_nCompression < static_cast<int>(compressions.size()))
        options.m_compression = compressions[static_cast<std::size_t>(m_nCompression)].compression;
    options.m_nResolution = m_nResolution;
    options.m_bGrayscale = m_bGrayscale;
    options.m_bStripMetadata = m_bStripMetadata;
    options.m_nJpegQuality = m_nJpegQuality;
    options.m_bLossless = m_bLossless;
    options.m_strAuthor = m_strAuthor.toStdString();
    options.m_strCreator = m_strCreator.toStdString();
    options.m_strTitle = m_strTitle.toStdString();
    options.m_strSubject = m_strSubject.toStdString();
    options.m_strKeywords = m_strKeywords.toStdString();
    options.m_strProducer = m_strProducer.toStdString();
    if (m_bSearchable)
        for (const QString& language : m_ocrLanguages)
            options.m_ocrLanguages.push_back(language.toStdString());
    return options;
}

QProgressDialog* CImageConverterDlg::startProgressDialog() {
    // The conversion runs beside the window's event loop, so the window stays painted and a
    // progress dialog shows how far it is and can cancel it; the dialog is modal, and the
    // window refuses commands while m_busy, so nothing else can start.
    m_progress =
        std::make_unique<QProgressDialog>(tr("Converting..."), tr("Cancel"), 0, 1000, this);
    QProgressDialog* progress = m_progress.get();
    progress->setObjectName(QStringLiteral("progressDialog"));
    progress->setWindowTitle(windowTitle());
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(400);
    progress->setAutoReset(false);
    progress->setAutoClose(false);
    // Wide enough for its whole title.
    progress->setMinimumWidth(progress->fontMetrics().horizontalAdvance(windowTitle()) +
                              progress->fontMetrics().height() * 8);
    m_cancel = false;
    connect(progress, &QProgressDialog::canceled, this, [this, progress] {
        m_cancel = true;
        progress->setLabelText(tr("Cancelling..."));
    });
    return progress;
}

void CImageConverterDlg::endProgressDialog() {
    if (!m_progress) return;
    // The end may be reached from inside the dialog's own setValue(), which handles events while
    // the dialog is modal: the dialog is stopped and hidden now, and deleted only once the
    // event loop has left it. Updates still queued go with it.
    QProgressDialog* progress = m_progress.release();
    QCoreApplication::removePostedEvents(progress);
    progress->reset(); // its timer would show it again
    progress->hide();
    progress->deleteLater();
}

bool CImageConverterDlg::ConvertImageTo(const QString& path, const imaging::FormatInfo& format,
                                        std::function<void(std::uint16_t result)> finished) {
    if (m_busy) return false;
    auto run = std::make_shared<RunningConversion>();
    conversion::ConversionOptions& options = run->options;
    options = chosenOptions();
    QProgressDialog* progress = startProgressDialog();
    // The progress dialog outlives the worker: it goes only once the worker is done. Thousandths
    // of the work and the page at hand: only a change is sent to the window. The answer is
    // whether to go on.
    // The options hold the follower, and the run holds the options: it sees the run through a
    // plain pointer, which lives exactly as long as itself.
    options.progress = [progress, run = run.get(), this](const core::Step& step) {
        const std::uint64_t shown =
            step.page | (step.assembling ? RunningConversion::kAssembling : 0);
        if (step.pages > 0 && run->shownPage.exchange(shown) != shown) {
            // The pages are drawn first; a PDF is then written from them, page by page.
            QMetaObject::invokeMethod(
                progress,
                [progress, this, page = step.page, count = step.pages,
                 assembling = step.assembling] {
                    if (!m_cancel)
                        progress->setLabelText((assembling ? tr("Writing the PDF, page %1 of %2...")
                                                           : tr("Converting page %1 of %2..."))
                                                   .arg(page + 1)
                                                   .arg(count));
                },
                Qt::QueuedConnection);
        }
        const int value = std::clamp(static_cast<int>(step.done * 1000), 0, 1000);
        if (run->shown.exchange(value) != value)
            QMetaObject::invokeMethod(
                progress, [progress, value] { progress->setValue(value); }, Qt::QueuedConnection);
        return !m_cancel.load();
    };

    // The continuation is in place before the work starts, so the outcome always reaches the
    // window through its event loop, after this function has returned, however quickly the
    // work is done.
    auto promise = std::make_shared<QPromise<ConversionOutcome>>();
    m_conversion = promise->future();
    m_busy = true;
    m_conversion.then(
        this, [this, run, path, finished = std::move(finished)](const ConversionOutcome& outcome) {
            endProgressDialog();
            m_busy = false;
            const auto& [result, message] = outcome;
            m_lastWarning = result == conversion::kConvertWritten ? message : std::string();
            if (result == conversion::kConvertCancelled) {
                m_services->message(this, tr("Cancelled") + "\n" +
                                              tr("Nothing was written to %1.").arg(path));
            } else if (result != conversion::kConvertWritten) {
                QString text = tr("The image could not be converted to %1.").arg(path);
                if (result == conversion::kConvertNoTempDirectory)
                    text += "\n" + tr("There is no temporary folder to work in.");
                if (!message.empty()) text += "\n" + sentence(message);
                m_services->message(this, text);
            }
            if (finished) finished(result);
            emit conversionFinished(result);
        });
    promise->start();
    QThreadPool::globalInstance()->start(
        [this, run, promise, pathBytes = localPath(path), kind = format.format] {
            ConversionOutcome outcome;
            try {
                outcome.result = conversion::ConvertImageToFile(m_sourceImage, run->options,
                                                                pathBytes, kind, outcome.message);
            } catch (const std::bad_alloc&) {
                outcome = {conversion::kConvertFailed, "not enough memory"};
            }
            promise->addResult(std::move(outcome));
            promise->finish();
        });
    return true;
}

void CImageConverterDlg::OnDownloadMore() {
    if (m_busy) return;
    const QUrl page(QString::fromLatin1(kMakerPage));
    if (!m_services->openUrl(page))
        m_services->message(this, tr("No web browser could be opened. The page is at:") + "\n" +
                                      page.toString());
}

void CImageConverterDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CImageConverterDlg::dragEnterEvent(QDragEnterEvent* event) {
    // Files are taken as copies: the drop never moves the source away.
    if (droppedFiles(event->mimeData()).isEmpty()) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CImageConverterDlg::dropEvent(QDropEvent* event) {
    if (m_busy) return;
    const QStringList files = droppedFiles(event->mimeData());
    if (files.isEmpty()) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    SelectSources(files);
}
