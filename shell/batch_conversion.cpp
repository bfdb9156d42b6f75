// The window with several sources: choosing them, the check box of one document of all files,
// and Convert Image writing each into a folder (or all into one PDF or TIFF) with one progress
// dialog and one summary.
#include "c_image_converter_dlg.h"
#include "conversion/batch.h"
#include "dialog_services.h"
#include "dialog_units.h"
#include "running_conversion.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

namespace {

std::string localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString shownPath(const std::string& path) {
    return QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path)));
}

// A reason as the first words of a sentence.
QString sentence(const std::string& reason) {
    QString text = QString::fromStdString(reason);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

// Lines for a message box, one each, the rest counted after the first `shown`: a list of a
// thousand files still fits on the screen.
QString listed(const QStringList& lines, qsizetype shown = 15) {
    QStringList kept = lines.mid(0, shown);
    if (lines.size() > shown)
        kept << CImageConverterDlg::tr("(and %1 more)").arg(lines.size() - shown);
    return kept.join(QLatin1Char('\n'));
}

// The wait cursor while the window is busy without a progress dialog.
class WaitCursor {
  public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

void CImageConverterDlg::createBatchControls() {
    const DialogUnits du(font());
    // On the row of the page count, right of it.
    m_checkOneDocument = new QCheckBox(tr("One document of all files"), this);
    m_checkOneDocument->setObjectName(QStringLiteral("oneDocumentCheck"));
    m_checkOneDocument->setGeometry(du.rect(130, 48, 112, 12));
    setTabOrder(m_buttonSelect, m_checkOneDocument);
    connect(m_comboFormat, &QComboBox::currentIndexChanged, this,
            &CImageConverterDlg::updateOneDocument);
    updateOneDocument();
}

void CImageConverterDlg::updateOneDocument() {
    const imaging::FormatInfo* format = offeredFormat(m_comboFormat->currentIndex());
    // Only several sources make one document, and only a format that holds every page; the
    // choice stays while it does not apply.
    m_checkOneDocument->setEnabled(m_sourceFiles.size() > 1 && format != nullptr &&
                                   format->multiPage);
}

void CImageConverterDlg::SelectSources(const QStringList& paths) {
    if (paths.size() == 1) SelectSource(paths.front());
    if (paths.size() <= 1) return;
    QStringList readable;
    QStringList unreadable; // each with its reason
    std::uint64_t pages = 0;
    {
        // Each file is opened for its page count and closed again: many large files hold no
        // memory between choosing them and converting them.
        const WaitCursor busy;
        conversion::CSourceImage probe;
        for (const QString& path : paths) {
            if (probe.Load(localPath(path))) {
                std::uint32_t count = 0;
                probe.m_pImage->getFrameCount(count);
                pages += count == 0 ? 1 : count;
                readable << path;
                continue;
            }
            const std::string reason =
                probe.m_pImage != nullptr ? probe.m_pImage->lastReason() : std::string();
            unreadable << (reason.empty() ? path : path + ": " + sentence(reason));
        }
    }
    if (readable.size() == 1) {
        SelectSource(readable.front());
    } else if (readable.isEmpty()) {
        m_sourceImage.Release();
        m_sourceFiles.clear();
        m_editSource->clear();
        m_editSource->setToolTip(QString());
        m_staticPages->setText(QStringLiteral("0"));
        updateOneDocument();
    } else {
        // The first is held as a single source is, the others opened again as they are
        // converted.
        m_sourceImage.Load(localPath(readable.front()));
        m_sourceFiles = readable;
        m_editSource->setText(
            tr("%1 (and %2 more)").arg(readable.front()).arg(readable.size() - 1));
        m_editSource->setCursorPosition(0);
        m_editSource->setToolTip(listed(readable, 40));
        m_staticPages->setText(tr("%1 (%2 files)").arg(pages).arg(readable.size()));
        updateOneDocument();
    }
    if (unreadable.isEmpty()) return;
    m_services->message(this, (readable.isEmpty()
                                   ? tr("None of the files could be read as an image:")
                                   : tr("These files could not be read as images and were left "
                                        "out:")) +
                                  "\n" + listed(unreadable));
}

void CImageConverterDlg::convertSeveral(const imaging::FormatInfo& format) {
    if (m_checkOneDocument->isEnabled() && m_checkOneDocument->isChecked()) {
        // One file: the save dialog asks for its name, as for a single source.
        const QString chosen = m_services->saveFileName(
            this, suggestedSavePath(format), tr(imaging::dialogFilter(format).c_str()),
            [&format](const QString& typed) { return settledSaveName(typed, format); },
            [this](const QString& settled) { return saveRefusal(settled); });
        if (chosen.isEmpty()) return;
        m_lastSaveFolder = QFileInfo(chosen).absolutePath();
        ConvertImagesTo(chosen, format, true);
        return;
    }
    const QString folder =
        m_services->folderName(this, QFileInfo(m_sourceFiles.front()).absolutePath());
    if (folder.isEmpty() || !replaceExisting(folder, format)) return;
    m_lastSaveFolder = folder;
    ConvertImagesTo(folder, format, false);
}

bool CImageConverterDlg::replaceExisting(const QString& folder, const imaging::FormatInfo& format) {
    std::vector<std::string> inputs;
    for (const QString& source : m_sourceFiles)
        inputs.push_back(localPath(source));
    // The files the run will write, as it settles them: an output it refuses (an input, or one
    // it writes twice) is not asked about.
    std::vector<std::string> outputs;
    QStringList existing;
    for (const std::string& input : inputs) {
        const std::string output =
            conversion::outputInDirectory(localPath(folder), input, format.extensions[0]);
        if (!conversion::refusedOutput(inputs, output, outputs).empty()) continue;
        outputs.push_back(output);
        const QFileInfo there(QFile::decodeName(QByteArray::fromStdString(output)));
        if (there.exists() && !there.isDir()) existing << shownPath(output);
    }
    if (existing.isEmpty()) return true;
    return m_services->question(
        this, existing.size() == 1
                  ? tr("%1 already exists.\nDo you want to replace it?").arg(existing.front())
                  : tr("%1 files in %2 already exist.\nDo you want to replace them?")
                        .arg(existing.size())
                        .arg(QDir::toNativeSeparators(folder)));
}

bool CImageConverterDlg::ConvertImagesTo(const QString& path, const imaging::FormatInfo& format,
                                         bool oneDocument) {
    if (m_busy || m_sourceFiles.isEmpty()) return false;
    auto run = std::make_shared<RunningConversion>();
    run->options = m_settings.options();
    std::vector<std::string> inputs;
    for (const QString& source : m_sourceFiles) {
        inputs.push_back(localPath(source));
        // One document is followed by its pages, as one source is.
        if (!oneDocument) run->names << QFileInfo(source).fileName();
    }
    const std::size_t total = inputs.size();
    // What became of each file; the worker's until it is done.
    auto files = std::make_shared<std::vector<conversion::FileConversion>>();
    runConversion(
        run,
        [run, files, inputs = std::move(inputs), oneDocument, pathBytes = localPath(path),
         kind = format.format] {
            if (oneDocument) {
                conversion::FileConversion& file = files->emplace_back();
                file.output = pathBytes;
                file.result = conversion::convertIntoOne(inputs, pathBytes, kind, run->options);
                return;
            }
            // Each file's progress is its share of the whole; the text names the file and its
            // page.
            *files = conversion::convertEach(inputs, pathBytes, kind, run->options,
                                             [run = run.get()](std::size_t k) {
                                                 run->file = k;
                                                 run->showText(run->progressText(k, {}));
                                             });
        },
        [this, files, path, oneDocument, total] {
            return oneDocument ? tellOneDocument(path, files->front())
                               : tellBatch(path, *files, total);
        });
    return true;
}

std::uint16_t CImageConverterDlg::tellOneDocument(const QString& path,
                                                  const conversion::FileConversion& file) {
    const conversion::ConversionResult& outcome = file.result;
    if (outcome.code == conversion::ConvertCode::Written) {
        QString text = tr("Save Completed") + "\n" + path;
        for (const std::string& warning : outcome.warnings)
            text += "\n" + QString::fromStdString(warning);
        tellDone(text, path);
    } else if (outcome.code == conversion::ConvertCode::Cancelled) {
        m_services->message(this,
                            tr("Cancelled") + "\n" + tr("Nothing was written to %1.").arg(path));
    } else {
        QString text = tr("The images could not be converted to %1.").arg(path);
        if (outcome.code == conversion::ConvertCode::NoTempDirectory)
            text += "\n" + tr("There is no temporary folder to work in.");
        if (!outcome.reason.empty()) text += "\n" + sentence(outcome.reason);
        m_services->message(this, text);
    }
    return conversion::legacyResult(outcome.code);
}

std::uint16_t CImageConverterDlg::tellBatch(const QString& folder,
                                            const std::vector<conversion::FileConversion>& files,
                                            std::size_t total) {
    // The files are named by their names alone when they come from one folder.
    const bool oneFolder = std::all_of(files.begin(), files.end(), [&files](const auto& file) {
        return QFileInfo(shownPath(file.input)).path() ==
               QFileInfo(shownPath(files.front().input)).path();
    });
    const auto name = [oneFolder](const conversion::FileConversion& file) {
        return oneFolder ? QFileInfo(shownPath(file.input)).fileName() : shownPath(file.input);
    };
    std::size_t written = 0;
    QStringList failed, warned;
    bool cancelled = files.size() < total;
    for (const conversion::FileConversion& file : files) {
        const conversion::ConversionResult& outcome = file.result;
        switch (outcome.code) {
        case conversion::ConvertCode::Written:
            ++written;
            for (const std::string& warning : outcome.warnings)
                warned << name(file) + ": " + QString::fromStdString(warning);
            break;
        case conversion::ConvertCode::Cancelled:
            cancelled = true;
            break;
        case conversion::ConvertCode::NoTempDirectory:
            failed << name(file) + ": " + tr("There is no temporary folder to work in.");
            break;
        case conversion::ConvertCode::Failed:
            failed << name(file) + ": " +
                          (outcome.reason.empty() ? tr("the conversion failed")
                                                  : QString::fromStdString(outcome.reason));
            break;
        }
    }
    const QString where = QDir::toNativeSeparators(folder);
    QString text;
    if (cancelled)
        text = tr("Cancelled") + "\n" +
               (written == 0 ? tr("Nothing was written to %1.").arg(where)
                             : tr("%1 of %2 files were written to %3 before the conversion was "
                                  "cancelled; they are kept.")
                                   .arg(written)
                                   .arg(total)
                                   .arg(where));
    else if (written == total)
        text =
            tr("Save Completed") + "\n" + tr("%1 files were written to %2.").arg(total).arg(where);
    else if (written > 0)
        text = tr("Save Completed") + "\n" +
               tr("%1 of %2 files were written to %3.").arg(written).arg(total).arg(where);
    else
        text = tr("The images could not be converted to %1.").arg(where);
    if (!failed.isEmpty()) text += "\n\n" + tr("Not written:") + "\n" + listed(failed);
    if (!warned.isEmpty()) text += "\n\n" + tr("Warnings:") + "\n" + listed(warned);
    // Where something was written, the folder can be shown.
    if (written > 0)
        tellDone(text, folder);
    else
        m_services->message(this, text);
    return cancelled          ? conversion::kConvertCancelled
           : written == total ? conversion::kConvertWritten
                              : conversion::kConvertFailed;
}
