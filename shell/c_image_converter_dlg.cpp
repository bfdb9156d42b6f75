/*
 * Runs the converter's window: it takes a source from a dialog or a drop, keeps the controls and
 * m_settings in step, and starts the conversion. SelectSource fills m_sourceImage and
 * m_sourceFiles, which OnOK needs before it asks for a target and calls ConvertImageTo. That hands
 * one closure to the worker and another to the window for when the work is done, with a shared
 * outcome between them. m_busy turns commands away in the meantime, because the worker reads
 * m_sourceImage directly.
 */
#include "c_image_converter_dlg.h"

#include "c_about_dlg.h"
#include "conversion/conversion.h"
#include "core/file_kinds.h"
#include "dialog_services.h"
#include "dialog_units.h"
#include "running_conversion.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <new>

namespace {

const char* const kMakerPage = "https://www.quorilan.com/";

// Gives the path in the encoding QFile uses for file names, the form in which the loader, the
// converter and core::sameFile get their paths. Text shown to the user keeps the QString.
std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The local files of a drop, in its order.
QStringList droppedFiles(const QMimeData* mime) {
    // Null data or data without URLs gives an empty list, which both drag handlers take as nothing
    // to do. URLs that are not local are skipped: a drop of one web link and two files gives two
    // paths.
    QStringList files;
    if (mime != nullptr && mime->hasUrls())
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// A reason as the first words of a sentence.
QString sentence(const std::string& reason) {
    // Only the first letter changes: "not enough memory" becomes "Not enough memory". An empty
    // reason has no text[0] to change, hence the test.
    QString text = QString::fromStdString(reason);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

} // namespace

QString settledSaveName(const QString& typed, const imaging::FormatInfo& format) {
    // The match compares addresses, so format must be the table's own entry. With a copy, "a.png"
    // would not be recognised as PNG and would become "a.png.png". A suffix of another format does
    // not count either, and the first extension in the table is then added.
    const QString suffix = QFileInfo(typed).suffix();
    if (!suffix.isEmpty() && imaging::formatOfExtension(suffix.toStdString()) == &format)
        return typed;
    return typed + "." + QLatin1String(format.extensions[0]);
}

CImageConverterDlg::CImageConverterDlg(QWidget* parent, std::shared_ptr<DialogServices> services)
    : QDialog(parent),
      m_services(services ? std::move(services) : std::make_shared<QtDialogServices>()) {
    // The icon paths start with ":/", which Qt looks up in its resources, so the resources are
    // loaded first.
    loadShellResources();
    m_hIcon = QIcon(QStringLiteral(":/quorilan/icon-32.png"));
    m_hIcon.addFile(QStringLiteral(":/quorilan/icon-16.png"));
    // These steps depend on their order. bindControls stores the control pointers as they are at
    // that moment, so a control created later would be bound as null, and OnInitDialog shows the
    // settings through those bindings.
    createControls();
    createBatchControls();
    bindControls();
    OnInitDialog();
}

CImageConverterDlg::~CImageConverterDlg() {
    // A conversion still running reads the source this window holds: it is stopped, and its
    // end waited for, before the source goes.
    m_cancel = true;
    // A window that never converted holds a default QFuture, for which this returns at once. The
    // members, m_sourceImage among them, are destroyed only after this body ends.
    m_conversion.waitForFinished();
}

void CImageConverterDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    // A format without a caption gets no item, so an item's index is not its index in the table.
    // offeredFormat counts by the same rule, and the two must change together.
    for (const imaging::FormatInfo& f : imaging::formats())
        if (f.caption != nullptr) m_comboFormat->addItem(tr(f.caption));
    m_comboFormat->setCurrentIndex(0);
    for (const imaging::TiffCompressionInfo& c : imaging::tiffCompressions())
        m_comboCompression->addItem(tr(c.caption));
    // The settings are shown after the lists are filled, since a combo box can only select an item
    // it has.
    UpdateData(false);
    // Sets the first enabled states, and comes after UpdateData because it reads the ticks of the
    // Lossless and searchable boxes.
    OnFormatChanged(m_comboFormat->currentIndex());
}

// The countdown runs only on entries with a caption, as && stops before index-- for the others. If
// entries 0, 2 and 3 have captions, index 1 drops to 0 at entry 0, passes entry 1 and returns
// entry 2. An index of -1, a combo box with nothing selected, matches no entry and gives null.
const imaging::FormatInfo* CImageConverterDlg::offeredFormat(int index) {
    // The formats in the list are those the table gives a caption, in its order.
    for (const imaging::FormatInfo& f : imaging::formats())
        if (f.caption != nullptr && index-- == 0) return &f;
    return nullptr;
}

// The result depends on the ticks of Lossless and searchable text as well as on the format, so
// this has to run again when one of those changes. A null format disables everything handled here.
void CImageConverterDlg::OnFormatChanged(int index) {
    // What each control applies to is the format table's to say.
    const imaging::FormatInfo* format = offeredFormat(index);
    const auto has = [format](bool imaging::FormatInfo::*rule) {
        return format != nullptr && format->*rule;
    };
    m_comboCompression->setEnabled(has(&imaging::FormatInfo::compressionChoice));
    m_labelCompression->setEnabled(has(&imaging::FormatInfo::compressionChoice));
    const bool losslessChoice = has(&imaging::FormatInfo::losslessChoice);
    m_checkLossless->setEnabled(losslessChoice);
    // The tick counts only where the format offers the lossless choice. One left over from another
    // format therefore does not grey out the quality of a format that is just lossy.
    const bool lossy =
        has(&imaging::FormatInfo::lossy) && !(losslessChoice && m_checkLossless->isChecked());
    m_spinQuality->setEnabled(lossy);
    m_labelQuality->setEnabled(lossy);
    m_checkStripMetadata->setEnabled(has(&imaging::FormatInfo::cameraData));
    for (QWidget* w : m_pdfControls)
        w->setEnabled(has(&imaging::FormatInfo::documentTexts));
    const bool textLayer = has(&imaging::FormatInfo::textLayer);
    // With no language in the list the box stays disabled, and the list itself opens only once the
    // box is ticked.
    m_checkSearchable->setEnabled(textLayer && m_listLanguages->count() > 0);
    m_listLanguages->setEnabled(textLayer && m_checkSearchable->isChecked());
}

// The bindings keep references to the members of m_settings, which is declared before m_bindings
// and so outlives it. The chosen format has no binding: it is read from the index of m_comboFormat
// when needed.
void CImageConverterDlg::bindControls() {
    DialogSettings& s = m_settings;
    m_bindings.bind(m_checkGrayscale, s.m_bGrayscale);
    m_bindings.bind(m_comboCompression, s.m_nCompression);
    m_bindings.bind(m_spinQuality, s.m_nJpegQuality);
    m_bindings.bind(m_checkLossless, s.m_bLossless);
    m_bindings.bind(m_checkStripMetadata, s.m_bStripMetadata);
    m_bindings.bind(m_editAuthor, s.m_strAuthor);
    m_bindings.bind(m_editCreator, s.m_strCreator);
    m_bindings.bind(m_editTitle, s.m_strTitle);
    m_bindings.bind(m_editSubject, s.m_strSubject);
    m_bindings.bind(m_editKeywords, s.m_strKeywords);
    m_bindings.bind(m_checkSearchable, s.m_bSearchable);
    // The languages shown are those installed; a list given before them ticks its own.
    m_bindings.bind(m_listLanguages, s.m_ocrLanguages);
}

void CImageConverterDlg::DoDataExchange(bool saveAndValidate) {
    if (saveAndValidate)
        m_bindings.fromControls();
    else
        m_bindings.toControls();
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
    // A new selection would change m_sourceImage while the worker reads it.
    if (m_busy) return;
    // Every format read at once, then each alone, then anything.
    QStringList filters{tr("All support image files") + " (" +
                        QString::fromStdString(imaging::readablePatterns()) + ")"};
    for (const std::string& f : imaging::readableFilters())
        filters << QString::fromStdString(f);
    filters << tr("All files (*)");
    // Qt separates the filters by ";;" and starts with the first, here the one for all readable
    // formats. An empty result means the user cancelled, and the present selection stays.
    const QStringList paths = m_services->openFileNames(this, filters.join(QStringLiteral(";;")));
    if (paths.isEmpty()) return;
    SelectSources(paths);
}

// Must not be called while a conversion runs, since Load works on the m_sourceImage the worker
// reads. A failed load also gives up the earlier selection, so the box, the page count and
// m_sourceFiles are all reset together.
void CImageConverterDlg::SelectSource(const QString& path) {
    m_editSource->setText(path);
    m_editSource->setToolTip(path);
    m_editSource->setCursorPosition(0);
    if (!m_sourceImage.Load(localPath(path))) {
        // An unreadable file is said so; the window then holds no image, and Convert Image
        // asks for one again.
        const std::string reason =
            m_sourceImage.m_pImage != nullptr ? m_sourceImage.m_pImage->lastReason() : "";
        // The reason was copied before this, while m_pImage could still be asked for it.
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
    // Starts at 0 so that a count that was not filled in can be told apart; it is then shown as 1
    // page.
    std::uint32_t count = 0;
    m_sourceImage.m_pImage->getFrameCount(count);
    m_staticPages->setText(QString::number(count == 0 ? 1 : count));
    m_sourceFiles = QStringList{path};
    updateOneDocument();
}

void CImageConverterDlg::OnOK() {
    if (m_busy) return;
    // Comes before the checks and the conversion, which read m_settings and not the controls.
    UpdateData(true);
    if (m_editSource->text().isEmpty() || m_sourceImage.m_pImage == nullptr) {
        m_services->message(this, tr("Please select image first"));
        return;
    }
    const imaging::FormatInfo* offered = offeredFormat(m_comboFormat->currentIndex());
    if (offered == nullptr) return;
    const imaging::FormatInfo& format = *offered;
    // The tick matters only for a format with a text layer; one left from an earlier choice does
    // not hold up other formats.
    if (format.textLayer && m_settings.m_bSearchable && m_settings.m_ocrLanguages.empty()) {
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
    // Remembered before the conversion starts, so the next save dialog opens here even if this
    // conversion fails or is cancelled.
    m_lastSaveFolder = QFileInfo(chosen).absolutePath();
    // Failure and cancelling are already told by ConvertImageTo, so this callback speaks only of a
    // written file.
    ConvertImageTo(chosen, format, [this, chosen](std::uint16_t result) {
        if (result != conversion::kConvertWritten) return;
        // A picture read from damaged data is saved, and the user is told what was wrong.
        QString text = tr("Save Completed") + "\n" + chosen;
        if (!m_lastWarning.empty()) text += "\n" + QString::fromStdString(m_lastWarning);
        tellDone(text, chosen);
    });
}

QString CImageConverterDlg::saveRefusal(const QString& settled) const {
    // The order decides which reason is given. For "/tmp/a.txt/out.png", where a.txt is a file,
    // the parent exists but is no folder, so the second message applies and not the first.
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
    // Reached only when the user asked to see the file and nothing could be opened. For a file the
    // message names its folder, and for a folder the folder itself.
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
    // completeBaseName drops only the last suffix: "scan.v2.png" gives "scan.v2". It is empty when
    // there is no source or the name is just ".png", and "image" stands in.
    const QString base =
        source.completeBaseName().isEmpty() ? QStringLiteral("image") : source.completeBaseName();
    const QString ext = "." + QLatin1String(format.extensions[0]);
    // A name nothing stands at, so the dialog never offers to replace a file (the source
    // least of all).
    const QDir dir(folder);
    // exists() follows links and is false for a link whose target is gone, so isSymLink is asked
    // too.
    const auto taken = [&dir](const QString& name) {
        const QFileInfo there(dir.filePath(name));
        return there.exists() || there.isSymLink();
    };
    // If "photo.png" and "photo (converted).png" are there, n = 1 gives the second name, which is
    // taken, and n = 2 gives "photo (converted 2).png", which ends the loop. The bound keeps the
    // search to 999 tries.
    QString name = base + ext;
    // (In one pass: a name may hold "%2" itself.)
    for (int n = 1; taken(name) && n < 1000; ++n)
        name = n == 1 ? tr("%1 (converted)%2").arg(base, ext)
                      : tr("%1 (converted %2)%3").arg(base, QString::number(n), ext);
    return dir.filePath(name);
}

// The extension alone picks the format and is written in lower case: "out" and "PNG" give
// "out.png". An extension the table lacks returns false with nothing started. The controls are not
// read here, so the options are those of the last UpdateData.
bool CImageConverterDlg::ConvertImage(const QString& name, const QString& ext) {
    const imaging::FormatInfo* format = imaging::formatOfExtension(ext.toStdString());
    if (format == nullptr) return false;
    return ConvertImageTo(name + "." + ext.toLower(), *format);
}

bool CImageConverterDlg::ConvertImageTo(const QString& path, const imaging::FormatInfo& format,
                                        std::function<void(std::uint16_t result)> finished) {
    if (m_busy) return false;
    auto run = std::make_shared<RunningConversion>();
    // Taken on the window's side before the work starts, so the worker uses its own options and
    // never touches m_settings.
    run->options = m_settings.options();
    struct Outcome {
        std::uint16_t result = conversion::kConvertFailed;
        std::string message;
    };
    // Shared because both closures outlive this call. The worker fills it and the window reads it
    // only after the work is done. It starts as failed, so only a result that was really set can
    // count as written.
    auto outcome = std::make_shared<Outcome>();
    runConversion(
        run,
        [this, run, outcome, pathBytes = localPath(path), kind = format.format] {
            // Running out of memory becomes an ordinary failure with a reason, told to the user
            // like the others.
            try {
                outcome->result = conversion::ConvertImageToFile(m_sourceImage, run->options,
                                                                 pathBytes, kind, outcome->message);
            } catch (const std::bad_alloc&) {
                *outcome = {conversion::kConvertFailed, "not enough memory"};
            }
        },
        [this, outcome, path, finished = std::move(finished)] {
            const auto& [result, message] = *outcome;
            // With a written result the message is a warning about the source. It is stored before
            // finished runs, because the callback from OnOK reads it, and any other result clears
            // it.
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
            // Called after the user was told of a failure. The result returned next is the one
            // conversionFinished() carries.
            if (finished) finished(result);
            return result;
        });
    // Says only that the conversion was started; its result comes through finished and the signal.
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
    // Set again on the drop itself, as the program the files come from may delete them after a
    // move.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    SelectSources(files);
}
