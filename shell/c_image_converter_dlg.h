// CImageConverterDlg: the program's window. It holds the source image, the format and
// compression choices, the Grayscale option and the PDF texts, and runs the three commands.
#pragma once

#include "control_bindings.h"
#include "conversion/batch.h"
#include "conversion/c_source_image.h"
#include "conversion/conversion.h"
#include "dialog_settings.h"

#include <QDialog>
#include <QFuture>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DialogServices;
class DialogUnits;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressDialog;
class QPushButton;
class QSpinBox;
struct RunningConversion;

namespace imaging {
struct FormatInfo;
}

// The file a save dialog settles on when the user types `typed` (an absolute path) for
// `format`: the name as typed when it ends in one of the format's extensions, in any case
// ("UPPER.PNG", "photo.jpeg"), and otherwise the name with the format's extension added
// ("exist" -> "exist.png", "doc.pdf.old" -> "doc.pdf.old.pdf").
QString settledSaveName(const QString& typed, const imaging::FormatInfo& format);

class CImageConverterDlg : public QDialog {
    Q_OBJECT

  public:
    // services: the file dialogs and message boxes to use; null for Qt's own.
    explicit CImageConverterDlg(QWidget* parent = nullptr,
                                std::shared_ptr<DialogServices> services = nullptr);
    ~CImageConverterDlg() override;

    // Copies between the controls and m_settings: true takes the controls' values into the
    // settings, false shows the settings in the controls.
    void UpdateData(bool saveAndValidate);

    // Starts writing the source to name + "." + ext, as ConvertImageTo does.
    bool ConvertImage(const QString& name, const QString& ext);
    // Starts writing the source to path exactly as given, in format, with a progress dialog
    // that can cancel; false, with nothing started, while another conversion runs. The window
    // stays responsive and takes no commands until the conversion ends. It then tells the user
    // when it failed or was cancelled, calls finished (may be empty) with the pipeline's result
    // (1 written) and emits conversionFinished().
    bool ConvertImageTo(const QString& path, const imaging::FormatInfo& format,
                        std::function<void(std::uint16_t result)> finished = {});
    // With several sources: each is written into folder as NAME.EXT in format, or, with
    // oneDocument (PDF or TIFF), all their pages into the one file at path; as ConvertImageTo,
    // on the worker with one progress dialog that can cancel. The user is told the outcome in
    // one summary, then conversionFinished() is emitted: Written when every file was written,
    // Cancelled when the user stopped it, else Failed. False while another conversion runs.
    bool ConvertImagesTo(const QString& path, const imaging::FormatInfo& format, bool oneDocument);
    // A conversion is running.
    bool isConverting() const { return m_busy; }

    // Where the save dialog starts for format: the source's name with the format's extension,
    // in the folder last saved to in this run, or else the source's own folder; when a file of
    // that name is there, the first free one of "name (converted).ext", "name (converted
    // 2).ext", ...
    QString suggestedSavePath(const imaging::FormatInfo& format) const;
    // Why the save dialog cannot take `settled` (its folder is missing, it is the source
    // itself), in a sentence for the user, or empty when it can.
    QString saveRefusal(const QString& settled) const;

    // Tells the user `text` (a save completed) with a button that shows `shown` (the file
    // written, or a folder) in the file manager, and says where it is when none can be started.
    void tellDone(const QString& text, const QString& shown);

    // Selects path as the source, as Select Image does once the user has chosen it.
    void SelectSource(const QString& path);
    // Selects paths as the sources, in their order, as Select Image and a drop do: one path as
    // SelectSource; of several, the readable ones (the files that are not are said in one
    // message), shown as the first with a count, their pages counted together. Only the first
    // is held open; the others are opened again one at a time as they are converted.
    void SelectSources(const QStringList& paths);
    // The files selected, in order: one, several, or none.
    const QStringList& sourceFiles() const { return m_sourceFiles; }

    conversion::CSourceImage m_sourceImage;
    QLabel* m_staticPages = nullptr;
    QLineEdit* m_editSource = nullptr;
    QComboBox* m_comboCompression = nullptr;
    QComboBox* m_comboFormat = nullptr;
    // What the controls choose (m_nCompression, m_bGrayscale, m_nJpegQuality, m_strAuthor, ...),
    // as of the last UpdateData.
    DialogSettings m_settings;
    QIcon m_hIcon;

  signals:
    // The conversion ConvertImageTo or ConvertImagesTo started has ended with result, the user
    // told.
    void conversionFinished(std::uint16_t result);

  public slots:
    void OnSelectImage();
    void OnOK();
    void OnDownloadMore();
    void OnAbout();
    // Greys out what does not apply to the chosen format, as the format table says (the TIFF
    // compression, Lossless, the quality but for lossy output, the PDF texts and searchable
    // text, removing camera data where the format keeps none); their values stay.
    void OnFormatChanged(int index);

  protected:
    void DoDataExchange(bool saveAndValidate);
    void OnInitDialog();
    void accept() override; // Enter runs Convert Image; the window stays open
    void reject() override; // Esc and the close box; not while a conversion runs
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void createControls();
    // The searchable-text box and the list of the installed recognition languages, the user's
    // own language ticked when it is installed, English otherwise.
    void createSearchableControls(const DialogUnits& du);
    // The table of which control shows which setting, that DoDataExchange copies through.
    void bindControls();
    // The format offered at index of the format list, or null.
    static const imaging::FormatInfo* offeredFormat(int index);
    // Runs work on the worker while a progress dialog that can cancel follows run (its
    // options' progress follower and showText are set here); the window stays responsive and
    // takes no commands meanwhile. Once work is done, ended runs on the window and
    // conversionFinished() is emitted with what it returns.
    void runConversion(const std::shared_ptr<RunningConversion>& run, std::function<void()> work,
                       std::function<std::uint16_t()> ended);
    // The progress dialog of a conversion about to start, Cancel wired to m_cancel.
    QProgressDialog* startProgressDialog();
    // Puts the progress dialog away once the conversion has ended.
    void endProgressDialog();

    // Several sources (batch_conversion.cpp): the check box of one document of all files, and
    // what Convert Image does with them.
    void createBatchControls();
    void updateOneDocument();
    void convertSeveral(const imaging::FormatInfo& format);
    // Asks once whether to replace the files in folder that the batch would write over; true
    // when there are none, or the user says Yes.
    bool replaceExisting(const QString& folder, const imaging::FormatInfo& format);
    // Tells the user what became of one document of all files at path, or of the `total` files
    // converted into folder (those not reached after a stop have no entry); the result to
    // emit.
    std::uint16_t tellOneDocument(const QString& path, const conversion::FileConversion& file);
    std::uint16_t tellBatch(const QString& folder,
                            const std::vector<conversion::FileConversion>& files,
                            std::size_t total);
    QStringList m_sourceFiles;               // the readable files selected, in order
    QCheckBox* m_checkOneDocument = nullptr; // several sources into one PDF or TIFF

    std::shared_ptr<DialogServices> m_services;
    bool m_busy = false;               // a conversion is running: the window takes no commands
    std::atomic<bool> m_cancel{false}; // the running conversion is to stop
    ControlBindings m_bindings;
    QFuture<void> m_conversion;                  // the worker, done once it is finished
    std::unique_ptr<QProgressDialog> m_progress; // shown while a conversion runs
    QString m_lastSaveFolder;  // where this run last saved, for the next save dialog
    std::string m_lastWarning; // what was wrong with damaged data the last save read
    QPushButton* m_buttonConvert = nullptr;
    QPushButton* m_buttonSelect = nullptr;
    QPushButton* m_buttonDownload = nullptr;
    QCheckBox* m_checkGrayscale = nullptr;
    QCheckBox* m_checkStripMetadata = nullptr;
    QCheckBox* m_checkLossless = nullptr;
    QLabel* m_labelQuality = nullptr;
    QSpinBox* m_spinQuality = nullptr;
    QLineEdit* m_editAuthor = nullptr;
    QLineEdit* m_editCreator = nullptr;
    QLineEdit* m_editSubject = nullptr;
    QLineEdit* m_editTitle = nullptr;
    QLineEdit* m_editKeywords = nullptr;
    QLabel* m_labelCompression = nullptr;
    QCheckBox* m_checkSearchable = nullptr;
    QListWidget* m_listLanguages = nullptr; // one checkable item a language, its code as data
    std::vector<QWidget*> m_pdfControls;    // the PDF texts' labels and boxes
};
