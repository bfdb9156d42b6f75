// The window driven as a user would, with the file dialogs and message boxes answered by the
// test: initial state, the three commands, and what reaches the written files.
#include "c_about_dlg.h"
#include "c_image_converter_app.h"
#include "c_image_converter_dlg.h"
#include "dialog_services.h"
#include "imaging/imaging.h"
#include "support/pdf_inspect.h"
#include "support/small_file_system.h"
#include "support/tiff_fixtures.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tiffio.h>

namespace {

// Answers the dialogs from queues and records what the window said.
class ScriptedServices : public DialogServices {
  public:
    std::deque<QStringList> openAnswers; // the files chosen, one or several
    std::deque<QString> saveAnswers;     // what the user types
    QStringList messages;
    QStringList openRequests; // the filters
    QStringList saveRequests; // "initial path|filter"
    QStringList saved;        // the names the dialog settled on
    QList<QUrl> urls;
    bool browser = true;     // whether a browser can be started
    bool showAsked = false;  // whether the user clicks Show in Folder
    bool fileManager = true; // whether a file manager can be started
    QStringList shown;       // what the file manager was asked to show
    std::deque<QString> folderAnswers;
    QStringList folderRequests; // the folders the folder dialog started at
    std::deque<bool> questionAnswers;
    QStringList questions;

    QStringList openFileNames(QWidget*, const QString& filter) override {
        openRequests << filter;
        if (openAnswers.empty()) return {};
        QStringList a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    QString folderName(QWidget*, const QString& start) override {
        folderRequests << start;
        if (folderAnswers.empty()) return {};
        QString a = folderAnswers.front();
        folderAnswers.pop_front();
        return a;
    }
    bool question(QWidget*, const QString& text) override {
        questions << text;
        if (questionAnswers.empty()) return false;
        const bool a = questionAnswers.front();
        questionAnswers.pop_front();
        return a;
    }
    // The dialog settles what is typed and checks it before it accepts it, as Qt's does; a
    // name refused is said, and the user types the next answer.
    QString saveFileName(QWidget*, const QString& initialPath, const QString& filter,
                         const SaveNameRule& settle, const SaveNameCheck& check) override {
        saveRequests << initialPath + "|" + filter;
        while (!saveAnswers.empty()) {
            QString a = saveAnswers.front();
            saveAnswers.pop_front();
            if (a.isEmpty()) return {};
            a = settle(a);
            if (const QString refusal = check(a); !refusal.isEmpty()) {
                messages << refusal;
                continue;
            }
            saved << a;
            return a;
        }
        return {};
    }
    void message(QWidget*, const QString& text) override { messages << text; }
    bool messageOfferingToShow(QWidget*, const QString& text) override {
        messages << text;
        return showAsked;
    }
    bool openUrl(const QUrl& url) override {
        urls << url;
        return browser;
    }
    bool showInFileManager(const QString& path) override {
        shown << path;
        return fileManager;
    }
};

// A file manager on the session bus that notes what it is asked to show. It answers from a
// thread of its own, as the window waits for its answer.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    QStringList asked; // "ShowItems file:///...", read once the answer is in

  public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        asked << "ShowItems " + uris.join(' ') + "|" + startupId;
    }
    void ShowFolders(const QStringList& uris, const QString& startupId) {
        asked << "ShowFolders " + uris.join(' ') + "|" + startupId;
    }
};

} // namespace

class MainDialogTest : public QObject {
    Q_OBJECT

  private:
    imaging::StartupToken m_token;
    std::string m_dir;
    std::shared_ptr<ScriptedServices> m_services;
    std::unique_ptr<CImageConverterDlg> m_dlg;

    QString path(const char* name) const { return QString::fromStdString(m_dir + "/" + name); }
    template <class T>
    T* child(const char* name) {
        T* w = m_dlg->findChild<T*>(QString::fromLatin1(name));
        if (w == nullptr) qFatal("no child %s", name);
        return w;
    }
    void select(const QString& file) { select(QStringList{file}); }
    void select(const QStringList& files) {
        m_services->openAnswers.push_back(files);
        QTest::mouseClick(child<QPushButton>("selectButton"), Qt::LeftButton);
    }
    void convert(int format, const QString& saveAs) {
        child<QComboBox>("formatCombo")->setCurrentIndex(format);
        m_services->saveAnswers.push_back(saveAs);
        QTest::mouseClick(child<QPushButton>("convertButton"), Qt::LeftButton);
        waitForConversion();
    }
    // Handles the window's events until the conversion the last command started, if it started
    // one, has ended and the user has been told. The bound only keeps a hang from stalling the
    // run; it says nothing of speed.
    // Convert Image with several sources chosen: no save dialog is asked.
    void convertSeveral(int format) {
        child<QComboBox>("formatCombo")->setCurrentIndex(format);
        QTest::mouseClick(child<QPushButton>("convertButton"), Qt::LeftButton);
        waitForConversion();
    }
    static std::vector<std::string> filesIn(const std::string& dir) {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // ImageMagick's reading of a file: its format and size ("PNG 16x12").
    static std::string identify(const std::string& file) {
        std::string out;
        inspect::run("identify -format '%m %wx%h' " + inspect::shellQuote(file), &out);
        return out;
    }
    void waitForConversion() {
        if (!m_dlg->isConverting()) return;
        QSignalSpy finished(m_dlg.get(), &CImageConverterDlg::conversionFinished);
        QVERIFY(finished.wait(5 * 60 * 1000));
    }

  private slots:
    void initTestCase() { QVERIFY(imaging::startup(m_token) == imaging::Status::Ok); }
    void cleanupTestCase() { imaging::shutdown(m_token); }

    void init() {
        m_dir = fixtures::makeTempDir();
        fixtures::Page page;
        fixtures::writeTiff(m_dir + "/three.tif", {page, page, page});
        std::ofstream(m_dir + "/junk.png") << "not a picture";
        m_services = std::make_shared<ScriptedServices>();
        m_dlg = std::make_unique<CImageConverterDlg>(nullptr, m_services);
        m_dlg->show();
    }
    void cleanup() {
        m_dlg.reset();
        std::filesystem::remove_all(m_dir);
    }

    void initialState() {
        QCOMPARE(m_dlg->windowTitle(), QString("Quorilan Free Image Converter"));
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("0"));
        QVERIFY(child<QLineEdit>("sourceEdit")->text().isEmpty());
        QVERIFY(child<QLineEdit>("sourceEdit")->isReadOnly());
        auto items = [](QComboBox* c) {
            QStringList l;
            for (int i = 0; i < c->count(); ++i)
                l << c->itemText(i);
            return l;
        };
        QCOMPARE(items(child<QComboBox>("formatCombo")),
                 QStringList({"Bmp", "JPG", "PNG", "TIF", "PDF", "WEBP", "AVIF"}));
        QCOMPARE(child<QComboBox>("formatCombo")->currentIndex(), 0);
        QCOMPARE(items(child<QComboBox>("compressionCombo")),
                 QStringList({"LZW", "CITT3", "CITT4", "RLE", "None"}));
        QCOMPARE(child<QComboBox>("compressionCombo")->currentIndex(), 0);
        QVERIFY(child<QPushButton>("convertButton")->isDefault());
        QCOMPARE(child<QPushButton>("downloadButton")->text(),
                 QString("Download More freeware from Quorilan"));
        QCOMPARE(m_dlg->m_settings.m_nResolution, std::int16_t{96});
        QVERIFY(!m_dlg->m_settings.m_bGrayscale);
    }

    // Each setting is shown in its own control and taken back from it, none crossed with
    // another; a conversion takes the compression chosen, and no languages while searchable
    // text is off.
    void settingsGoToTheirControlsAndBack() {
        DialogSettings& s = m_dlg->m_settings;
        const struct {
            const char* edit;
            std::string DialogSettings::*text;
        } texts[] = {{"authorEdit", &DialogSettings::m_strAuthor},
                     {"creatorEdit", &DialogSettings::m_strCreator},
                     {"titleEdit", &DialogSettings::m_strTitle},
                     {"subjectEdit", &DialogSettings::m_strSubject},
                     {"keywordsEdit", &DialogSettings::m_strKeywords}};
        for (const auto& t : texts)
            s.*t.text = t.edit;
        s.m_bGrayscale = true;
        s.m_bStripMetadata = true;
        s.m_nJpegQuality = 42;
        s.m_nCompression = 3;
        m_dlg->UpdateData(false);
        for (const auto& t : texts)
            QCOMPARE(child<QLineEdit>(t.edit)->text(), QString(t.edit));
        QVERIFY(child<QCheckBox>("grayscaleCheck")->isChecked());
        QVERIFY(child<QCheckBox>("stripMetadataCheck")->isChecked());
        QVERIFY(!child<QCheckBox>("losslessCheck")->isChecked());
        QCOMPARE(child<QSpinBox>("qualitySpin")->value(), 42);
        QCOMPARE(child<QComboBox>("compressionCombo")->currentText(), QString("RLE"));

        for (const auto& t : texts)
            child<QLineEdit>(t.edit)->setText(QString(t.edit) + "!");
        child<QCheckBox>("losslessCheck")->setChecked(true);
        child<QCheckBox>("grayscaleCheck")->setChecked(false);
        child<QSpinBox>("qualitySpin")->setValue(7);
        child<QComboBox>("compressionCombo")->setCurrentIndex(2); // CITT4
        m_dlg->UpdateData(true);
        for (const auto& t : texts)
            QCOMPARE(s.*t.text, std::string(t.edit) + "!");
        QVERIFY(s.m_bLossless && !s.m_bGrayscale && s.m_bStripMetadata);
        QCOMPARE(s.m_nJpegQuality, 7);
        QVERIFY(s.options().m_compression == imaging::TiffCompression::Ccitt4);
        s.m_ocrLanguages = {"eng"};
        QVERIFY(s.options().m_ocrLanguages.empty());
        s.m_bSearchable = true;
        QCOMPARE(s.options().m_ocrLanguages, std::vector<std::string>{"eng"});
    }

    void convertWithoutSourceAsksForOne() {
        convert(2, path("out.png"));
        QCOMPARE(m_services->messages, QStringList({"Please select image first"}));
        QVERIFY(m_services->saveRequests.isEmpty());
    }

    void selectShowsPagesAndUnreadableFileIsSaid() {
        select(path("three.tif"));
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("3"));
        QCOMPARE(child<QLineEdit>("sourceEdit")->text(), path("three.tif"));
        // A cancelled second choice keeps the first image.
        QTest::mouseClick(child<QPushButton>("selectButton"), Qt::LeftButton);
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("3"));
        QVERIFY(m_services->messages.isEmpty());

        select(path("junk.png"));
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY(m_services->messages[0].startsWith("The file could not be read as an image"));
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("0"));
        convert(2, path("out.png"));
        QCOMPARE(m_services->messages.last(), QString("Please select image first"));
    }

    void convertWritesEachFormat() {
        select(path("three.tif"));
        convert(2, path("page.PNG")); // the format's extension in any case is kept as typed
        QVERIFY(std::filesystem::exists(m_dir + "/page.PNG"));
        QCOMPARE(m_services->saveRequests.last(), path("three.png") + "|Png File (*.png *.PNG)");
        child<QComboBox>("formatCombo")->setCurrentIndex(3);
        child<QComboBox>("compressionCombo")->setCurrentIndex(2); // CITT4
        convert(3, path("pages"));                                // no extension: it is added
        QVERIFY(std::filesystem::exists(m_dir + "/pages.tif"));
        TIFF* t = TIFFOpen((m_dir + "/pages.tif").c_str(), "r");
        QVERIFY(t != nullptr);
        QCOMPARE(int(TIFFNumberOfDirectories(t)), 3);
        uint16_t compression = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFClose(t);
        QCOMPARE(int(compression), COMPRESSION_CCITTFAX4);
        convert(4, path("doc.pdf.old")); // another extension is kept and .pdf added
        QVERIFY(std::filesystem::exists(m_dir + "/doc.pdf.old.pdf"));
        // A picture of one page says which pages it left out.
        QCOMPARE(m_services->messages,
                 QStringList({"Save Completed\n" + path("page.PNG") +
                                  "\n2 of 3 pages were not written: PNG holds one page; TIF or "
                                  "PDF keeps them all",
                              "Save Completed\n" + path("pages.tif"),
                              "Save Completed\n" + path("doc.pdf.old.pdf")}));
        // A cancelled save dialog writes nothing and says nothing.
        convert(0, QString());
        QCOMPARE(m_services->messages.size(), 3);
    }

    void pdfTextsReachTheDocumentInformation() {
        select(path("three.tif"));
        child<QComboBox>("formatCombo")->setCurrentIndex(4); // the texts apply to PDF only
        QTest::keyClicks(child<QLineEdit>("authorEdit"), "Ann Author");
        QTest::keyClicks(child<QLineEdit>("titleEdit"), "A Title");
        QTest::keyClicks(child<QLineEdit>("subjectEdit"), "Subject (one)");
        QTest::keyClicks(child<QLineEdit>("keywordsEdit"), "k1 k2");
        QTest::keyClicks(child<QLineEdit>("creatorEdit"), "Me");
        convert(4, path("info.pdf"));
        QCOMPARE(m_services->messages, QStringList({"Save Completed\n" + path("info.pdf")}));
        std::string info;
        inspect::run("pdfinfo " + inspect::shellQuote(m_dir + "/info.pdf"), &info);
        for (const char* want : {"Title:           A Title", "Author:          Ann Author",
                                 "Subject:         Subject (one)", "Keywords:        k1 k2",
                                 "Creator:         Me", "Pages:           3"})
            QVERIFY2(info.find(want) != std::string::npos, info.c_str());
    }

    // A failure names the file and says why, in words, with no name from inside the program.
    // (The save dialog refuses a missing folder; it can go while the dialog is closing.)
    void failedConversionNamesTheFileAndTheReason() {
        select(path("three.tif"));
        const struct {
            imaging::ImageFormat format;
            const char* typed;
            const char* reason;
        } cases[] = {
            {imaging::ImageFormat::Png, "missing/dir/out.png", "No such file or directory"},
            {imaging::ImageFormat::Pdf, "missing/dir/out.pdf", "No such file or directory"}};
        for (const auto& c : cases) {
            m_services->messages.clear();
            QVERIFY(m_dlg->ConvertImageTo(path(c.typed), imaging::formatInfo(c.format)));
            waitForConversion();
            QCOMPARE(m_services->messages.size(), 1);
            const QString& said = m_services->messages[0];
            QVERIFY2(said.startsWith("The image could not be converted to " + path(c.typed)),
                     qPrintable(said));
            QVERIFY2(said.contains(c.reason), qPrintable(said));
            QVERIFY2(!said.contains("convertTiffToPdf") && !said.contains("Error in"),
                     qPrintable(said));
        }
    }

    // A JPEG cut short is saved, and the completion message says what was wrong with it.
    void damagedDataIsSavedWithAWarning() {
        const std::string jpg = m_dir + "/cut.jpg";
        QCOMPARE(
            inspect::run("convert -size 64x48 plasma:fractal -seed 7 " + inspect::shellQuote(jpg)),
            0);
        std::filesystem::resize_file(jpg, std::filesystem::file_size(jpg) * 3 / 4);
        select(QString::fromStdString(jpg));
        convert(2, path("cut.png"));
        QVERIFY(std::filesystem::exists(m_dir + "/cut.png"));
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY2(m_services->messages[0].startsWith("Save Completed\n" + path("cut.png") +
                                                    "\nthe JPEG data is damaged"),
                 qPrintable(m_services->messages[0]));
    }

    // A name as long as a name may be (255 bytes) is written; a temporary folder too full for a
    // PDF's pages is named, with the cause.
    void longestNamesAndAFullTemporaryFolder() {
        select(path("three.tif"));
        const std::string longest = std::string(251, 'n') + ".pdf";
        convert(4, path(longest.c_str()));
        QVERIFY(std::filesystem::exists(m_dir + "/" + longest));
        QCOMPARE(m_services->messages, QStringList({"Save Completed\n" + path(longest.c_str())}));

        fixtures::Page noise; // 270 KB that no compression shrinks
        noise.width = noise.height = 300;
        noise.sample = [](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
            std::uint32_t v = x * 73856093u ^ y * 19349663u ^ s * 83492791u;
            v ^= v >> 13;
            v *= 0x5bd1e995u;
            return (v ^ v >> 15) & 0xFF;
        };
        fixtures::writeTiff(m_dir + "/noise.tif", {noise});
        select(path("noise.tif"));
        const test_support::SmallFileSystem tmp(m_dir + "/tmp", "64k");
        if (!tmp.mounted()) QSKIP(tmp.why().c_str());
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(m_dir + "/tmp"));
        m_services->messages.clear();
        convert(4, path("full.pdf"));
        if (oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", oldTmp);
        const QString folder =
            QString::fromStdString(std::filesystem::canonical(m_dir + "/tmp").string());
        QCOMPARE(m_services->messages,
                 QStringList({"The image could not be converted to " + path("full.pdf") +
                              ".\nThe temporary folder " + folder +
                              " is full (No space left on device)"}));
        QVERIFY(!std::filesystem::exists(m_dir + "/full.pdf"));
    }

    // The window's events are handled while a conversion runs, and its commands are refused
    // until the conversion is done.
    void commandsWaitForARunningConversion() {
        select(path("three.tif"));
        child<QComboBox>("formatCombo")->setCurrentIndex(3);
        m_services->saveAnswers.push_back(path("pages.tif"));
        bool duringConversion = false;
        QTimer::singleShot(0, m_dlg.get(), [&] {
            // Asked for the name, not yet told the outcome: the conversion is under way.
            duringConversion =
                m_services->saveRequests.size() == 1 && m_services->messages.isEmpty();
            m_services->openAnswers.push_back({path("junk.png")});
            m_services->saveAnswers.push_back(path("again.tif"));
            m_dlg->OnSelectImage();
            m_dlg->OnOK();
            m_dlg->OnDownloadMore();
            static_cast<QDialog*>(m_dlg.get())->reject(); // Esc
        });
        m_dlg->OnOK(); // directly, so that no event is handled before the conversion starts
        waitForConversion();
        QVERIFY(duringConversion);
        QCOMPARE(m_services->messages, QStringList({"Save Completed\n" + path("pages.tif")}));
        QCOMPARE(m_services->saveRequests.size(), 1);
        QCOMPARE(m_services->openAnswers.size(), std::size_t{1});
        QVERIFY(m_services->urls.isEmpty());
        QVERIFY(m_dlg->isVisible());
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("3"));
        QVERIFY(!std::filesystem::exists(m_dir + "/again.tif"));
    }

    void enterRunsConvertAndDownloadOpensThePage() {
        QTest::keyClick(child<QLineEdit>("titleEdit"), Qt::Key_Return);
        QCOMPARE(m_services->messages, QStringList({"Please select image first"}));
        QVERIFY(m_dlg->isVisible());
        QTest::mouseClick(child<QPushButton>("downloadButton"), Qt::LeftButton);
        QCOMPARE(m_services->urls.size(), 1);
        QCOMPARE(m_services->urls[0].scheme(), QString("https"));
        QCOMPARE(m_services->messages.size(), 1); // a browser opened: nothing more to say
        // With no browser to open it, the address is shown instead.
        m_services->browser = false;
        QTest::mouseClick(child<QPushButton>("downloadButton"), Qt::LeftButton);
        QCOMPARE(m_services->messages.size(), 2);
        QVERIFY(m_services->messages[1].contains(m_services->urls[1].toString()));
    }

    // Enter converts whichever control has the keyboard, the push buttons clicked last
    // included, and again after a modal dialog has come and gone.
    void enterConvertsAfterEveryButton() {
        m_dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
        auto enter = [&](QWidget* focused) {
            QCOMPARE(m_dlg->focusWidget(), focused);
            QTest::keyClick(focused, Qt::Key_Return);
        };
        select(path("three.tif")); // the open dialog has come and gone
        enter(child<QPushButton>("selectButton"));
        QCOMPARE(m_services->openRequests.size(), 1);
        QCOMPARE(m_services->saveRequests.size(), 1); // cancelled: nothing typed
        QTest::mouseClick(child<QPushButton>("downloadButton"), Qt::LeftButton);
        enter(child<QPushButton>("downloadButton"));
        QCOMPARE(m_services->urls.size(), 1);
        QCOMPARE(m_services->saveRequests.size(), 2);
        // A real modal dialog, the About box, opened and closed from the button's keyboard.
        QTimer::singleShot(0, [] {
            if (auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                about->accept();
        });
        m_dlg->findChild<QAction*>("aboutAction")->trigger();
        enter(child<QPushButton>("downloadButton"));
        QCOMPARE(m_services->saveRequests.size(), 3);
        child<QComboBox>("formatCombo")->setCurrentIndex(1);
        child<QSpinBox>("qualitySpin")->setFocus();
        m_services->saveAnswers.push_back(path("entered.jpg"));
        enter(child<QSpinBox>("qualitySpin"));
        waitForConversion();
        QVERIFY(std::filesystem::exists(m_dir + "/entered.jpg"));
        QCOMPARE(m_services->openRequests.size(), 1);
        QCOMPARE(m_services->urls.size(), 1);
    }

    void aboutBoxOpens() {
        QString title;
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (about != nullptr) {
                title = about->windowTitle();
                about->accept();
            }
        });
        m_dlg->findChild<QAction*>("aboutAction")->trigger();
        QCOMPARE(title, QString("About Quorilan Free Image Converter"));
    }

    // What the user types in the save dialog, for each format, and the file written: the
    // format's extension (or its other spelling) in any case is kept as typed, anything else
    // gets the extension added; no other file is written.
    void savedNamesAreSettledInTheDialog() {
        select(path("three.tif"));
        const struct {
            int format;
            const char* typed;
            const char* written;
        } cases[] = {
            {2, "exist", "exist.png"},
            {2, "UPPER.PNG", "UPPER.PNG"},
            {2, "photo.jpg", "photo.jpg.png"},
            {1, "photo.jpeg", "photo.jpeg"},
            {1, "Photo.JPG", "Photo.JPG"},
            {1, "photo", "photo.jpg"},
            {3, "scan.TIFF", "scan.TIFF"},
            {3, "scan.tif.bak", "scan.tif.bak.tif"},
            {4, "doc.PDF", "doc.PDF"},
            {0, "pic.bmp", "pic.bmp"},
            {0, "dotted.name", "dotted.name.bmp"},
        };
        for (const auto& c : cases) {
            const std::string dir = m_dir + "/case" + std::to_string(&c - cases);
            std::filesystem::create_directory(dir);
            const QString typed = QString::fromStdString(dir + "/") + c.typed;
            convert(c.format, typed);
            QCOMPARE(m_services->saved.last(), QString::fromStdString(dir + "/") + c.written);
            std::vector<std::string> files;
            for (const auto& e : std::filesystem::directory_iterator(dir))
                files.push_back(e.path().filename().string());
            QCOMPARE(files, std::vector<std::string>{c.written});
        }
    }

    // Qt's own save dialog asks about replacing the file that will be written: typing "exist"
    // for PNG, with exist.png there, asks about exist.png, and "No" writes nothing.
    void theDialogAsksAboutTheSettledName() {
        std::ofstream(m_dir + "/exist.png") << "earlier";
        const imaging::FormatInfo& png = imaging::formatInfo(imaging::ImageFormat::Png);
        QtDialogServices real;
        QString question;
        int step = 0;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal); box != nullptr && step == 1) {
                question = box->text();
                step = 2;
                box->button(QMessageBox::No)->click();
            } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog != nullptr) {
                auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                if (name == nullptr) return;
                if (step == 0) {
                    name->setText("exist");
                    step = 1;
                    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                } else if (step == 2) {
                    step = 3;
                    dialog->reject();
                }
            }
        });
        poll.start(20);
        const QString chosen = real.saveFileName(
            m_dlg.get(), path("suggested.png"), "Png File (*.png *.PNG)",
            [&png](const QString& typed) { return settledSaveName(typed, png); }, SaveNameCheck());
        poll.stop();
        QVERIFY2(question.contains("exist.png"), qPrintable(question));
        QVERIFY(chosen.isEmpty());
        std::ifstream earlier(m_dir + "/exist.png");
        std::string kept;
        earlier >> kept;
        QCOMPARE(kept, std::string("earlier"));
    }

    // A TIFF source with TIF chosen: the dialog suggests a name nothing stands at, and refuses
    // at once the source itself under any name that leads to it and a folder that is not
    // there; the user types another name, and only that is written.
    void theSaveDialogNeverOffersTheSource() {
        select(path("three.tif"));
        const auto sourceSize = std::filesystem::file_size(m_dir + "/three.tif");
        auto suggested = [&] { return m_services->saveRequests.last().section('|', 0, 0); };
        convert(3, QString());
        QCOMPARE(suggested(), path("three (converted).tif"));
        std::ofstream(m_dir + "/three (converted).tif") << "earlier";
        convert(3, QString());
        QCOMPARE(suggested(), path("three (converted 2).tif"));
        convert(2, QString()); // nothing stands at three.png
        QCOMPARE(suggested(), path("three.png"));
        // A name that holds what looks like a place for a number keeps it.
        std::filesystem::copy_file(m_dir + "/three.tif", m_dir + "/a%2.tif");
        std::ofstream(m_dir + "/a%2 (converted).tif") << "earlier";
        select(path("a%2.tif"));
        convert(3, QString());
        QCOMPARE(suggested(), path("a%2 (converted 2).tif"));
        select(path("three.tif"));

        std::filesystem::create_symlink(m_dir + "/three.tif", m_dir + "/link.tif");
        std::filesystem::create_directory(m_dir + "/dir.tif");
        m_services->messages.clear();
        m_services->saveAnswers = {
            path("three"),      path("link"), path("./three.tif"), path("missing/deeper/x"),
            path("junk.png/x"), path("dir"),  path("fine")};
        convert(3, QString());
        const QString itself = " is the image being converted: it cannot be its own output.\n"
                               "Choose another name.";
        QCOMPARE(
            m_services->messages,
            QStringList({path("three.tif") + itself, path("link.tif") + itself,
                         path("./three.tif") + itself,
                         "The folder " + path("missing/deeper") + " does not exist.",
                         path("junk.png") + " is not a folder.", path("dir.tif") + " is a folder.",
                         "Save Completed\n" + path("fine.tif")}));
        QCOMPARE(m_services->saved, QStringList({path("fine.tif")}));
        QCOMPARE(std::filesystem::file_size(m_dir + "/three.tif"), sourceSize);
        QVERIFY(!std::filesystem::exists(m_dir + "/missing"));
    }

    // Qt's own save dialog, typed into as a user would: an absolute path stays absolute (a
    // missing folder is named as typed, not joined to the folder shown), the source is refused
    // before any question about replacing it, and after a refusal or a "No" the keyboard is
    // back in the name box with its text selected.
    void qtsSaveDialogTakesTypedPathsAsTheyAre() {
        select(path("three.tif"));
        std::filesystem::create_directory(m_dir + "/out");
        std::filesystem::create_directory(m_dir + "/elsewhere");
        std::ofstream(m_dir + "/out/exist.png") << "earlier";
        const imaging::FormatInfo& png = imaging::formatInfo(imaging::ImageFormat::Png);
        const imaging::FormatInfo& tif = imaging::formatInfo(imaging::ImageFormat::Tiff);
        struct Step {
            QString typed;
            QMessageBox::StandardButton answer; // to the box it brings up; NoButton: none
            QString said;                       // the box's text
            bool backAtTheName = false;         // the name box has the keyboard, all selected
        };
        auto run = [&](const imaging::FormatInfo& format, std::vector<Step> steps) {
            QtDialogServices real;
            std::size_t at = 0;
            int phase = 0; // 0: type the next name, 1: accepted, 2: a box was answered
            QTimer poll;
            connect(&poll, &QTimer::timeout, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* box = qobject_cast<QMessageBox*>(modal); box != nullptr) {
                    if (phase != 1 || at >= steps.size()) return;
                    steps[at].said = box->text();
                    phase = 2;
                    QAbstractButton* button = box->button(steps[at].answer);
                    (button != nullptr ? button : box->buttons().front())->click();
                } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog != nullptr) {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    if (name == nullptr) return;
                    if (phase == 2) {
                        steps[at].backAtTheName = dialog->focusWidget() == name &&
                                                  !name->text().isEmpty() &&
                                                  name->selectedText() == name->text();
                        ++at;
                        phase = 0;
                    } else if (phase == 0 && at < steps.size()) {
                        name->setText(steps[at].typed);
                        phase = 1;
                        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                    } else if (phase == 0) {
                        dialog->reject();
                    }
                }
            });
            poll.start(20);
            const QString chosen = real.saveFileName(
                m_dlg.get(), path("out/suggested") + "." + format.extensions[0],
                QString::fromStdString(imaging::dialogFilter(format)),
                [&format](const QString& typed) { return settledSaveName(typed, format); },
                [this](const QString& settled) { return m_dlg->saveRefusal(settled); });
            poll.stop();
            return std::make_pair(chosen, steps);
        };

        // The folder "out" shown; a path typed elsewhere, absolute, with and without the
        // extension.
        const QString missing = path("missing/deeper");
        const auto typed = run(png, {{missing + "/x", QMessageBox::Ok, {}},
                                     {"exist", QMessageBox::No, {}},
                                     {path("elsewhere/y"), QMessageBox::NoButton, {}}});
        QCOMPARE(typed.second[0].said, "The folder " + missing + " does not exist.");
        QVERIFY(typed.second[0].backAtTheName);
        QCOMPARE(typed.second[1].said,
                 QString("exist.png already exists.\nDo you want to replace it?"));
        QVERIFY(typed.second[1].backAtTheName);
        QVERIFY(typed.second[2].said.isEmpty());
        QCOMPARE(typed.first, path("elsewhere/y.png"));

        // The source, typed with TIF chosen: said at once, never a question about replacing.
        const auto source = run(tif, {{path("three"), QMessageBox::Ok, {}}});
        QVERIFY2(
            source.second[0].said.startsWith(path("three.tif") + " is the image being converted"),
            qPrintable(source.second[0].said));
        QVERIFY(source.second[0].backAtTheName);
        QVERIFY(source.first.isEmpty());
        std::ifstream earlier(m_dir + "/out/exist.png");
        std::string kept;
        earlier >> kept;
        QCOMPARE(kept, std::string("earlier"));
    }

    // The quality beside the format applies to lossy output (JPEG, WebP unless lossless,
    // AVIF), starts at the command line's 90 and reaches the file: ImageMagick reads the
    // JPEG's quality back from its tables.
    void qualityReachesTheJpeg() {
        auto* quality = child<QSpinBox>("qualitySpin");
        auto* format = child<QComboBox>("formatCombo");
        auto* lossless = child<QCheckBox>("losslessCheck");
        QCOMPARE(quality->value(), 90);
        QCOMPARE(quality->minimum(), 1);
        QCOMPARE(quality->maximum(), 100);
        // Format, Lossless ticked, quality enabled: Bmp JPG PNG TIF PDF WEBP AVIF.
        const struct {
            int format;
            bool lossless, on;
        } cases[] = {{0, false, false}, {1, false, true}, {2, false, false}, {3, false, false},
                     {4, false, false}, {5, false, true}, {5, true, false},  {6, false, true},
                     {6, true, true},   {1, true, true}};
        for (const auto& c : cases) {
            format->setCurrentIndex(c.format);
            lossless->setChecked(c.lossless);
            QVERIFY2(quality->isEnabled() == c.on, qPrintable(format->currentText()));
        }
        lossless->setChecked(false);
        // Between the format list and Lossless, its whole text shown.
        const QRect spin = quality->geometry();
        QVERIFY(spin.left() > format->geometry().right());
        QVERIFY(spin.right() < lossless->geometry().left());
        QVERIFY(quality->sizeHint().width() <= spin.width());
        for (auto* label : m_dlg->findChildren<QLabel*>())
            if (label->buddy() == quality) {
                QCOMPARE(label->text(), QString("Quality"));
                QVERIFY(label->sizeHint().width() <= label->width());
                QVERIFY(label->geometry().left() > format->geometry().right());
                QVERIFY(label->geometry().right() < spin.left());
            }

        if (std::system("identify -version >/dev/null 2>&1") != 0) QSKIP("ImageMagick is missing");
        const std::string photo = m_dir + "/photo.png";
        QCOMPARE(inspect::run("convert -size 96x64 plasma:fractal -seed 3 " +
                              inspect::shellQuote(photo)),
                 0);
        select(QString::fromStdString(photo));
        auto qualityOf = [&](const char* name) {
            std::string out;
            inspect::run("identify -format %Q " + inspect::shellQuote(m_dir + "/" + name), &out);
            return out;
        };
        convert(1, path("q90.jpg"));
        quality->setValue(30);
        convert(1, path("q30.jpg"));
        QCOMPARE(qualityOf("q90.jpg"), std::string("90"));
        QCOMPARE(qualityOf("q30.jpg"), std::string("30"));
        QVERIFY(std::filesystem::file_size(m_dir + "/q30.jpg") <
                std::filesystem::file_size(m_dir + "/q90.jpg"));
    }

    // "Save Completed" offers to show the file in its folder: the file manager is asked for the
    // file written, and when none can be started the folder is named instead.
    void saveCompletedShowsTheFileInItsFolder() {
        select(path("three.tif"));
        convert(2, path("plain.png")); // OK: nothing shown
        QVERIFY(m_services->shown.isEmpty());
        m_services->showAsked = true;
        convert(2, path("shown.png"));
        QCOMPARE(m_services->shown, QStringList({path("shown.png")}));
        QCOMPARE(m_services->messages.size(), 2);
        m_services->fileManager = false;
        convert(2, path("unshown.png"));
        QCOMPARE(m_services->messages.size(), 4);
        QCOMPARE(m_services->messages[3], "No file manager could be opened. The folder is:\n" +
                                              QString::fromStdString(m_dir));

        // Qt's message box: OK and Show in Folder, OK the default.
        QtDialogServices real;
        for (const bool clickShow : {false, true}) {
            QStringList buttons;
            QTimer::singleShot(0, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box == nullptr) return;
                for (QAbstractButton* b : box->buttons())
                    buttons << b->text().remove('&');
                QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
                if (clickShow)
                    box->findChild<QPushButton*>("showInFolderButton")->click();
                else
                    box->button(QMessageBox::Ok)->click();
            });
            QCOMPARE(real.messageOfferingToShow(m_dlg.get(), "Save Completed\nx"), clickShow);
            buttons.sort();
            QCOMPARE(buttons, QStringList({"OK", "Show in Folder"}));
        }
    }

    // Show in Folder asks the desktop's file manager over the session bus (a private bus
    // here) to show the file selected in its folder, or a folder itself.
    void theFileManagerIsAskedOverTheSessionBus() {
        // The bus, and the file manager answering from its thread, until the test ends.
        struct PrivateBus {
            QProcess daemon;
            QThread answering;
            FakeFileManager fileManager;
            void stop() {
                QDBusConnection::disconnectFromBus("fakeFileManager");
                answering.quit();
                answering.wait();
                daemon.terminate();
                daemon.waitForFinished(5000);
            }
            ~PrivateBus() { stop(); }
        } bus;
        bus.daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus.daemon.waitForStarted(5000) || !bus.daemon.waitForReadyRead(5000))
            QSKIP("dbus-daemon is missing");
        const QString address = QString::fromUtf8(bus.daemon.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        bus.fileManager.moveToThread(&bus.answering);
        bus.answering.start();
        QDBusConnection fake = QDBusConnection::connectToBus(address, "fakeFileManager");
        QVERIFY(fake.isConnected());
        QVERIFY(fake.registerService("org.freedesktop.FileManager1"));
        QVERIFY(fake.registerObject("/org/freedesktop/FileManager1", &bus.fileManager,
                                    QDBusConnection::ExportAllSlots));
        // Never the desktop's own file manager: the program's bus is the private one.
        QDBusConnectionInterface* names = QDBusConnection::sessionBus().interface();
        if (names == nullptr ||
            names->serviceOwner("org.freedesktop.FileManager1").value() != fake.baseService())
            QSKIP("the session bus was open before the test");
        QtDialogServices real;
        std::ofstream(m_dir + "/shown file.png") << "x";
        QVERIFY(real.showInFileManager(path("shown file.png")));
        QVERIFY(real.showInFileManager(QString::fromStdString(m_dir)));
        bus.stop();
        const QString url = QUrl::fromLocalFile(QString::fromStdString(m_dir)).toString();
        QCOMPARE(bus.fileManager.asked, QStringList({"ShowItems " + url + "/shown%20file.png|",
                                                     "ShowFolders " + url + "|"}));
    }

    // The open dialog lists every extension of the formats read at once, then each format,
    // then every file; Qt's dialog takes them as fifteen filters.
    void theOpenDialogFiltersEachFormat() {
        QTest::mouseClick(child<QPushButton>("selectButton"), Qt::LeftButton);
        QCOMPARE(m_services->openRequests.size(), 1);
        const QStringList filters = m_services->openRequests[0].split(";;");
        QCOMPARE(filters.size(), 15);
        for (const char* ext : {"*.jpe ", "*.jfif ", "*.tiff ", "*.heic ", "*.pcx ", "*.JFIF "})
            QVERIFY2(filters[0].contains(ext), ext);
        QVERIFY(filters[0].startsWith("All support image files (*.bmp *.jpg *.jpeg *.jpe *.jfif "));
        QCOMPARE(filters[1], QString("BMP files (*.bmp *.BMP)"));
        QCOMPARE(filters[2],
                 QString("JPEG files (*.jpg *.jpeg *.jpe *.jfif *.JPG *.JPEG *.JPE *.JFIF)"));
        QCOMPARE(filters[5], QString("TIFF files (*.tif *.tiff *.TIF *.TIFF)"));
        QCOMPARE(filters.last(), QString("All files (*)"));
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setNameFilter(m_services->openRequests[0]);
        QCOMPARE(dialog.nameFilters(), filters);
    }

    // The progress names the page at hand, first as it is drawn, then as the PDF is written.
    void progressSaysWhatItDoes() {
        fixtures::Page page = fixtures::noisePage(1200);
        page.compression = COMPRESSION_LZW;
        fixtures::writeTiff(m_dir + "/four.tif", {page, page, page, page});
        select(path("four.tif"));
        QStringList said;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* progress = m_dlg->findChild<QProgressDialog*>("progressDialog"))
                if (said.isEmpty() || said.last() != progress->labelText())
                    said << progress->labelText();
        });
        poll.start(0);
        convert(4, path("four.pdf"));
        poll.stop();
        QCOMPARE(m_services->messages, QStringList({"Save Completed\n" + path("four.pdf")}));
        said.removeAll("Converting...");
        QStringList want;
        for (int n = 1; n <= 4; ++n)
            want << QString("Converting page %1 of 4...").arg(n);
        for (int n = 1; n <= 4; ++n)
            want << QString("Writing the PDF, page %1 of 4...").arg(n);
        // Each text seen is one of those, in that order (a change may come and go between two
        // looks); both halves are seen.
        int last = -1;
        for (const QString& text : said) {
            const int at = int(want.indexOf(text));
            QVERIFY2(at > last, qPrintable(said.join(" | ")));
            last = at;
        }
        QVERIFY2(said.first().startsWith("Converting page") &&
                     said.last().startsWith("Writing the PDF, page"),
                 qPrintable(said.join(" | ")));
    }

    // The save dialog starts with the source's name in its folder, then in the folder last
    // saved to.
    void theSaveDialogSuggestsTheSourceName() {
        select(path("three.tif"));
        convert(1, QString());
        QCOMPARE(m_services->saveRequests.last(),
                 path("three.jpg") +
                     "|JPEG File (*.jpg *.jpeg *.jpe *.jfif *.JPG *.JPEG *.JPE *.JFIF)");
        std::filesystem::create_directory(m_dir + "/out");
        convert(2, path("out/x.png"));
        convert(4, QString());
        QVERIFY2(m_services->saveRequests.last().startsWith(path("out/three.pdf") + "|"),
                 qPrintable(m_services->saveRequests.last()));
    }

    // Cancel stops the conversion: no file, an earlier file of the name intact, "Cancelled"
    // rather than a failure; the progress moved before it.
    void cancelStopsTheConversion() {
        fixtures::Page big = fixtures::noisePage(3000);
        big.compression = COMPRESSION_LZW;
        fixtures::writeTiff(m_dir + "/big.tif", {big, big});
        select(path("big.tif"));
        for (const int format : {2, 4}) {
            const char* name = format == 2 ? "big.png" : "big.pdf";
            std::ofstream(m_dir + "/" + name) << "earlier";
            m_services->messages.clear();
            int moved = 0;
            QTimer poll;
            connect(&poll, &QTimer::timeout, [&] {
                auto* progress = m_dlg->findChild<QProgressDialog*>("progressDialog");
                if (progress != nullptr && progress->value() > 0 && moved == 0) {
                    moved = progress->value();
                    progress->findChild<QPushButton*>()->click(); // its Cancel button
                }
            });
            poll.start(2);
            convert(format, path(name));
            poll.stop();
            QVERIFY2(moved > 0 && moved < 1000, name);
            QCOMPARE(m_services->messages.size(), 1);
            QVERIFY2(m_services->messages[0].startsWith("Cancelled\n"),
                     qPrintable(m_services->messages[0]));
            std::ifstream earlier(m_dir + "/" + name);
            std::string kept;
            earlier >> kept;
            QCOMPARE(kept, std::string("earlier"));
            std::size_t files = 0;
            for (const auto& e : std::filesystem::directory_iterator(m_dir))
                files += e.path().filename().string().rfind("big", 0) == 0 ||
                         e.path().filename().string().rfind(".quorilan-", 0) == 0;
            QCOMPARE(files,
                     static_cast<std::size_t>(format == 2 ? 2 : 3)); // nothing left beside them
        }
    }

    // "Open With" gives the program one file or several, paths or file: URLs.
    void theFileArgumentsAreTaken() {
        QCOMPARE(CImageConverterApp::fileArguments({"prog"}), QStringList());
        QCOMPARE(CImageConverterApp::fileArguments({"prog", "/a/b.png"}), QStringList{"/a/b.png"});
        QCOMPARE(CImageConverterApp::fileArguments({"prog", "file:///a/b%20c.png", "", "x"}),
                 (QStringList{"/a/b c.png", "x"}));
    }

    // A drop of several files takes them all, in its order, as copies (never a move); one that
    // is no picture is said and left out.
    void dropsTakeEveryFileAsACopy() {
        fixtures::writeTiff(m_dir + "/one.tif", {fixtures::Page{}});
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path("three.tif")), QUrl::fromLocalFile(path("x.png")),
                      QUrl::fromLocalFile(path("one.tif"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction | Qt::CopyAction, &mime,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_dlg.get(), &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(10, 10), Qt::MoveAction | Qt::CopyAction, &mime, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(m_dlg.get(), &drop);
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        QCOMPARE(m_dlg->sourceFiles(), QStringList({path("three.tif"), path("one.tif")}));
        QCOMPARE(child<QLineEdit>("sourceEdit")->text(), path("three.tif") + " (and 1 more)");
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("4 (2 files)"));
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY2(m_services->messages[0].startsWith(
                     "These files could not be read as images and were left out:\n" +
                     path("x.png") + ": "),
                 qPrintable(m_services->messages[0]));
        QVERIFY(std::filesystem::exists(m_dir + "/three.tif"));
    }

    // Several files chosen: the page count shows the total and the files, the source box the
    // first with a count and all of them as its tooltip. Convert Image asks for a folder (at the
    // sources' folder), asks once about the files there it would replace, writes each file as
    // NAME.EXT, refuses as the command line's -d does an output that would replace an input or
    // one written already, and says in one summary what was written and what was not, and why.
    void severalFilesGoIntoAFolder() {
        const std::string d = m_dir;
        QCOMPARE(inspect::run("cd " + inspect::shellQuote(d) +
                              " && convert -size 40x30 plasma:fractal -seed 3 photo.jpg" +
                              " && convert -size 20x10 xc:blue photo.gif"),
                 0);
        fixtures::writeTiff(d + "/gone.tif", {fixtures::Page{}});
        std::filesystem::create_directory(d + "/out");
        std::ofstream(d + "/out/three.png") << "earlier";
        select({path("three.tif"), path("junk.png"), path("photo.jpg"), path("photo.gif"),
                path("gone.tif")});
        const QStringList chosen = {path("three.tif"), path("photo.jpg"), path("photo.gif"),
                                    path("gone.tif")};
        QCOMPARE(m_dlg->sourceFiles(), chosen);
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("6 (4 files)"));
        QCOMPARE(child<QLineEdit>("sourceEdit")->text(), path("three.tif") + " (and 3 more)");
        QCOMPARE(child<QLineEdit>("sourceEdit")->toolTip(), chosen.join('\n'));
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY2(m_services->messages[0].startsWith(
                     "These files could not be read as images and were left out:\n" +
                     path("junk.png") + ": Not a "),
                 qPrintable(m_services->messages[0]));
        // Moved away after it was chosen: it fails, and the others are still written.
        std::filesystem::remove(d + "/gone.tif");
        m_services->messages.clear();

        // No to replacing: nothing is written, and nothing more said.
        m_services->folderAnswers = {path("out"), path("out")};
        m_services->questionAnswers = {false, true};
        convertSeveral(2);
        QCOMPARE(m_services->folderRequests, QStringList({QString::fromStdString(d)}));
        QCOMPARE(m_services->questions,
                 QStringList({path("out/three.png") + " already exists.\nDo you want to "
                                                      "replace it?"}));
        QVERIFY(m_services->messages.isEmpty());
        QVERIFY(m_services->saveRequests.isEmpty());
        QCOMPARE(inspect::readFile(d + "/out/three.png"), std::string("earlier"));

        convertSeveral(2);
        QCOMPARE(m_services->questions.size(), 2);
        QCOMPARE(m_services->messages.size(), 1);
        const QString& summary = m_services->messages[0];
        QVERIFY2(summary.startsWith("Save Completed\n2 of 4 files were written to " + path("out") +
                                    ".\n\nNot written:\nphoto.gif: the output " +
                                    path("out/photo.png") +
                                    " has already been written by this run\ngone.tif: "),
                 qPrintable(summary));
        QVERIFY2(summary.contains("\n\nWarnings:\nthree.tif: 2 of 3 pages were not written"),
                 qPrintable(summary));
        // What was written, read by ImageMagick: the first page of the TIFF and the JPEG's
        // picture (not the GIF's), and nothing else in the folder.
        QCOMPARE(filesIn(d + "/out"), (std::vector<std::string>{"photo.png", "three.png"}));
        QCOMPARE(identify(d + "/out/three.png"), std::string("PNG 16x12"));
        QCOMPARE(identify(d + "/out/photo.png"), std::string("PNG 40x30"));

        // Into the sources' own folder as JPEG: both photos would replace photo.jpg.
        const std::string photo = inspect::readFile(d + "/photo.jpg");
        m_services->messages.clear();
        m_services->folderAnswers = {QString::fromStdString(d)};
        convertSeveral(1);
        QCOMPARE(m_services->questions.size(), 2); // three.jpg is new, photo.jpg is refused
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY2(m_services->messages[0].startsWith(
                     "Save Completed\n1 of 4 files were written to " + QString::fromStdString(d) +
                     ".\n\nNot written:\nphoto.jpg: the output " + path("photo.jpg") +
                     " would replace the input " + path("photo.jpg") + "\nphoto.gif: the output " +
                     path("photo.jpg") + " would replace the input " + path("photo.jpg") +
                     "\ngone.tif: "),
                 qPrintable(m_services->messages[0]));
        QCOMPARE(inspect::readFile(d + "/photo.jpg"), photo);
        QCOMPARE(identify(d + "/three.jpg"), std::string("JPEG 16x12"));
        // A cancelled folder dialog writes nothing and says nothing.
        convertSeveral(1);
        QCOMPARE(m_services->messages.size(), 1);
    }

    // Choosing many files keeps one of them open (its pages counted, the others closed again):
    // the files open in the process grow by a few, not by the number chosen.
    void choosingManyFilesHoldsOneOpen() {
        auto openFiles = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator{});
        };
        QStringList many;
        for (int k = 0; k < 60; ++k) {
            const std::string name = m_dir + "/p" + std::to_string(k) + ".tif";
            fixtures::writeTiff(name, {fixtures::Page{}});
            many << QString::fromStdString(name);
        }
        const auto before = openFiles();
        select(many);
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("60 (60 files)"));
        QVERIFY2(openFiles() - before < 5, qPrintable(QString::number(openFiles() - before)));
    }

    // "One document of all files", on the row of the page count, applies to several files into
    // PDF or TIF: the save dialog then asks for one name, and the file holds every page of
    // every source in the order chosen (read by pdfinfo and qpdf, and by libtiff).
    void oneDocumentOfAllFiles() {
        auto* one = child<QCheckBox>("oneDocumentCheck");
        QCOMPARE(one->text(), QString("One document of all files"));
        QVERIFY(one->sizeHint().width() <= one->width());
        const QRect pages = child<QLabel>("pageCountLabel")->geometry();
        QVERIFY(one->geometry().left() > pages.right());
        QVERIFY(std::abs(one->geometry().center().y() - pages.center().y()) < pages.height() / 2);
        QVERIFY(!one->geometry().intersects(child<QPushButton>("selectButton")->geometry()));
        QVERIFY(!one->geometry().intersects(child<QLineEdit>("sourceEdit")->geometry()));
        QVERIFY(!one->geometry().intersects(child<QComboBox>("formatCombo")->geometry()));

        const std::string d = m_dir;
        QCOMPARE(inspect::run("cd " + inspect::shellQuote(d) +
                              " && convert -size 40x30 xc:red -units PixelsPerInch -density 72 "
                              "a.jpg && convert -size 50x70 xc:lime -units PixelsPerInch "
                              "-density 72 b.png"),
                 0);
        select(path("three.tif")); // one file: no document of several
        child<QComboBox>("formatCombo")->setCurrentIndex(4);
        QVERIFY(!one->isEnabled());
        select({path("a.jpg"), path("three.tif"), path("b.png")});
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("5 (3 files)"));
        for (int format = 0; format < child<QComboBox>("formatCombo")->count(); ++format) {
            child<QComboBox>("formatCombo")->setCurrentIndex(format);
            QCOMPARE(one->isEnabled(), format == 3 || format == 4);
        }
        one->setChecked(true);
        convert(4, path("all"));
        QVERIFY2(m_services->saveRequests.last().startsWith(path("a.pdf") + "|"),
                 qPrintable(m_services->saveRequests.last()));
        QCOMPARE(m_services->messages, QStringList({"Save Completed\n" + path("all.pdf")}));
        std::string report;
        QVERIFY2(inspect::qpdfCheck(d + "/all.pdf", &report), report.c_str());
        std::string info;
        QCOMPARE(inspect::run("pdfinfo -f 1 -l 99 " + inspect::shellQuote(d + "/all.pdf"), &info),
                 0);
        std::vector<std::string> sizes;
        std::istringstream lines(info);
        for (std::string line; std::getline(lines, line);) {
            double w = 0, h = 0;
            const auto at = line.find("size:");
            if (line.rfind("Page", 0) == 0 && at != std::string::npos &&
                std::sscanf(line.c_str() + at, "size: %lf x %lf", &w, &h) == 2)
                sizes.push_back(std::to_string(std::lround(w)) + "x" +
                                std::to_string(std::lround(h)));
        }
        QCOMPARE(sizes, (std::vector<std::string>{"40x30", "16x12", "16x12", "16x12", "50x70"}));

        convert(3, path("all.tif"));
        TIFF* t = TIFFOpen((d + "/all.tif").c_str(), "r");
        QVERIFY(t != nullptr);
        std::vector<uint32_t> widths;
        do {
            uint32_t w = 0;
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
            widths.push_back(w);
        } while (TIFFReadDirectory(t));
        TIFFClose(t);
        QCOMPARE(widths, (std::vector<uint32_t>{40, 16, 16, 16, 50}));

        // Unchecked, the files go one by one into a folder.
        one->setChecked(false);
        const auto saves = m_services->saveRequests.size();
        convertSeveral(4);
        QCOMPARE(m_services->saveRequests.size(), saves);
        QCOMPARE(m_services->folderRequests.size(), 1);
    }

    // Cancel in the middle of the second of three files: the first stays written, the second
    // leaves nothing behind, the third is not started, and the summary says so.
    void cancelStopsABatchBetweenItsFiles() {
        fixtures::writeTiff(m_dir + "/a.tif", {fixtures::Page{}});
        fixtures::writeTiff(m_dir + "/c.tif", {fixtures::Page{}});
        fixtures::Page big = fixtures::noisePage(3000);
        big.compression = COMPRESSION_LZW;
        fixtures::writeTiff(m_dir + "/b.tif", {big});
        std::filesystem::create_directory(m_dir + "/out");
        select({path("a.tif"), path("b.tif"), path("c.tif")});
        m_services->folderAnswers = {path("out")};
        QString said;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            auto* progress = m_dlg->findChild<QProgressDialog*>("progressDialog");
            if (progress != nullptr && said.isEmpty() && progress->value() > 340 &&
                progress->labelText().startsWith("File 2 of 3: b.tif")) {
                said = progress->labelText();
                progress->findChild<QPushButton*>()->click(); // its Cancel button
            }
        });
        poll.start(2);
        convertSeveral(2);
        poll.stop();
        QVERIFY2(!said.isEmpty(), "the second file was never seen under way");
        QCOMPARE(m_services->messages,
                 QStringList({"Cancelled\n1 of 3 files were written to " + path("out") +
                              " before the conversion was cancelled; they are kept."}));
        QCOMPARE(filesIn(m_dir + "/out"), std::vector<std::string>{"a.png"});
    }

    // Ctrl+O and Ctrl+S; controls that do not apply to the format are greyed out and keep
    // their values.
    void keysAndControlsThatApply() {
        m_dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
        m_services->openAnswers.push_back({path("three.tif")});
        QTest::keyClick(m_dlg.get(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(child<QLabel>("pageCountLabel")->text(), QString("3"));
        child<QComboBox>("formatCombo")->setCurrentIndex(2);
        m_services->saveAnswers.push_back(path("keys.png"));
        QTest::keyClick(m_dlg.get(), Qt::Key_S, Qt::ControlModifier);
        waitForConversion();
        QVERIFY(std::filesystem::exists(m_dir + "/keys.png"));

        auto* compression = child<QComboBox>("compressionCombo");
        auto* author = child<QLineEdit>("authorEdit");
        // Camera data can be removed where the format keeps it: JPEG, PNG, TIFF and WebP.
        const struct {
            int format;
            bool compressionOn, textsOn, stripOn, losslessOn;
        } cases[] = {{0, false, false, false, false}, {1, false, false, true, false},
                     {2, false, false, true, false},  {3, true, false, true, false},
                     {4, false, true, false, false},  {5, false, false, true, true}};
        for (const auto& c : cases) {
            child<QComboBox>("formatCombo")->setCurrentIndex(c.format);
            QCOMPARE(compression->isEnabled(), c.compressionOn);
            QCOMPARE(child<QCheckBox>("losslessCheck")->isEnabled(), c.losslessOn);
            QCOMPARE(child<QCheckBox>("stripMetadataCheck")->isEnabled(), c.stripOn);
            QCOMPARE(author->isEnabled(), c.textsOn);
            QCOMPARE(child<QLineEdit>("keywordsEdit")->isEnabled(), c.textsOn);
            if (c.format == 4) QTest::keyClicks(author, "Kept");
            if (c.format == 3) compression->setCurrentIndex(2);
        }
        child<QComboBox>("formatCombo")->setCurrentIndex(0);
        QCOMPARE(author->text(), QString("Kept"));
        QCOMPARE(compression->currentIndex(), 2);
    }

    // "Remove camera data (EXIF, GPS)" shows its whole text, and a JPEG saved with it checked
    // has none of the camera data that one saved without it keeps (read by exiftool).
    void removeCameraDataLeavesNone() {
        auto* strip = child<QCheckBox>("stripMetadataCheck");
        QCOMPARE(strip->text().replace('\n', ' '), QString("Remove camera data (EXIF, GPS)"));
        QVERIFY(strip->sizeHint().width() <= strip->width());
        QVERIFY2(
            strip->sizeHint().height() <= strip->height(),
            qPrintable(QString("%1 > %2").arg(strip->sizeHint().height()).arg(strip->height())));
        QVERIFY(strip->geometry().right() <
                child<QGroupBox>("propertiesGroup")->geometry().right());
        if (std::system("exiftool -ver >/dev/null 2>&1 && convert -version >/dev/null 2>&1") != 0)
            QSKIP("exiftool or ImageMagick is missing");
        const std::string d = m_dir;
        QCOMPARE(std::system(("cd '" + d + "' && convert -size 40x30 xc:orange camera.jpg && " +
                              "exiftool -q -overwrite_original -Make=TestMaker camera.jpg")
                                 .c_str()),
                 0);
        select(path("camera.jpg"));
        auto makeOf = [&](const char* name) {
            const std::string command =
                "exiftool -s3 -Make '" + d + "/" + name + "' > '" + d + "/make.txt'";
            if (std::system(command.c_str()) != 0) return std::string("?");
            std::ifstream in(d + "/make.txt");
            std::string make;
            std::getline(in, make);
            return make;
        };
        convert(1, path("kept.jpg"));
        QCOMPARE(makeOf("kept.jpg"), std::string("TestMaker"));
        strip->setChecked(true);
        convert(1, path("stripped.jpg"));
        QVERIFY(std::filesystem::exists(m_dir + "/stripped.jpg"));
        QCOMPARE(makeOf("stripped.jpg"), std::string());
    }

    // Lossless, beside the format list, shows its whole text clear of the Select Image button,
    // and makes the WebP written lossless: the file holds a lossless stream, and not without it.
    void losslessWritesLosslessWebp() {
        auto* lossless = child<QCheckBox>("losslessCheck");
        QCOMPARE(lossless->text(), QString("Lossless"));
        QVERIFY(lossless->sizeHint().width() <= lossless->width());
        QVERIFY(lossless->geometry().left() > child<QComboBox>("formatCombo")->geometry().right());
        QVERIFY(!lossless->geometry().intersects(child<QPushButton>("selectButton")->geometry()));
        select(path("three.tif"));
        child<QComboBox>("formatCombo")->setCurrentIndex(5);
        convert(5, path("lossy.webp"));
        lossless->setChecked(true);
        convert(5, path("lossless.webp"));
        auto stream = [&](const char* name) {
            std::ifstream in(m_dir + "/" + name, std::ios::binary);
            std::string head(16, '\0');
            in.read(head.data(), 16);
            return head.substr(12, 4);
        };
        QCOMPARE(stream("lossy.webp"), std::string("VP8 "));
        QCOMPARE(stream("lossless.webp"), std::string("VP8L"));
    }

    // Searchable text applies to PDF alone, its languages once it is ticked; a PDF made with it
    // holds the words of the page (read back by poppler), and none without a language ticked.
    void searchableTextReadsThePageIntoThePdf() {
        if (std::system("convert -version >/dev/null 2>&1 && pdftotext -v >/dev/null 2>&1") != 0)
            QSKIP("ImageMagick or poppler is missing");
        auto* searchable = child<QCheckBox>("searchableCheck");
        auto* languages = child<QListWidget>("languageList");
        if (languages->count() == 0) QSKIP("no text recognition language is installed");
        QVERIFY(searchable->sizeHint().width() <= searchable->width());
        QVERIFY(languages->geometry().bottom() <
                child<QGroupBox>("propertiesGroup")->geometry().bottom());
        for (int format = 0; format < child<QComboBox>("formatCombo")->count(); ++format) {
            child<QComboBox>("formatCombo")->setCurrentIndex(format);
            QCOMPARE(searchable->isEnabled(), format == 4);
            QVERIFY(!languages->isEnabled());
        }
        child<QComboBox>("formatCombo")->setCurrentIndex(4);
        searchable->setChecked(true);
        QVERIFY(languages->isEnabled());
        const std::string d = m_dir;
        QCOMPARE(std::system(("cd '" + d + "' && convert -size 900x200 xc:white -density 150 " +
                              "-pointsize 14 -annotate +40+100 'Quarterly statement enclosed' " +
                              "-type grayscale letter.png")
                                 .c_str()),
                 0);
        select(path("letter.png"));
        // English is ticked when it is the only way to read this page.
        for (int i = 0; i < languages->count(); ++i)
            languages->item(i)->setCheckState(
                languages->item(i)->data(Qt::UserRole).toString() == "eng" ? Qt::Checked
                                                                           : Qt::Unchecked);
        convert(4, path("letter.pdf"));
        std::string text;
        QCOMPARE(inspect::run("pdftotext '" + d + "/letter.pdf' -", &text), 0);
        QVERIFY2(text.find("Quarterly statement enclosed") != std::string::npos, text.c_str());

        for (int i = 0; i < languages->count(); ++i)
            languages->item(i)->setCheckState(Qt::Unchecked);
        m_services->messages.clear();
        QTest::mouseClick(child<QPushButton>("convertButton"), Qt::LeftButton);
        QCOMPARE(m_services->messages,
                 QStringList({"Tick the language of the text to make it searchable."}));
        searchable->setChecked(false);
    }

    // The group box's frame line runs above the first row of controls inside it, at 100% and
    // at 200%: the first line drawn down from the box's top is above the Grayscale box.
    void theGroupBoxFrameIsAboveItsControls() {
        auto* group = child<QGroupBox>("propertiesGroup");
        auto* grayscale = child<QCheckBox>("grayscaleCheck");
        for (const qreal scale : {1.0, 2.0}) {
            QImage image(m_dlg->size() * scale, QImage::Format_ARGB32);
            image.setDevicePixelRatio(scale);
            m_dlg->render(&image);
            const QColor paper = image.pixelColor(QPoint(2, 2) * scale);
            // A column through the frame, right of the caption and clear of the controls.
            const int x = int((group->geometry().right() - 20) * scale);
            int line = -1;
            for (int y = int(group->y() * scale); y < int(grayscale->y() * scale) && line < 0;
                 ++y) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.lightness() - paper.lightness()) > 12) line = y;
            }
            QVERIFY2(line >= 0, qPrintable(QString("no frame line at %1x").arg(scale)));
            QVERIFY(line < int(grayscale->y() * scale));
            QVERIFY(line < int(child<QComboBox>("compressionCombo")->y() * scale));
        }
    }
};

QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
