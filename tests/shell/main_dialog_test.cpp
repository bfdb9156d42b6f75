// The window driven as a user would, with the file dialogs and message boxes answered by the
// test: initial state, the three commands, and what reaches the written files.
#include "c_about_dlg.h"
#include "c_image_converter_dlg.h"
#include "dialog_services.h"
#include "imaging/imaging.h"
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <tiffio.h>

namespace {

// Answers the dialogs from queues and records what the window said.
class ScriptedServices : public DialogServices {
  public:
    std::deque<QString> openAnswers;
    std::deque<QString> saveAnswers;
    QStringList messages;
    QStringList saveRequests; // "initial name|filter"
    QList<QUrl> urls;

    QString openFileName(QWidget*, const QString&) override {
        if (openAnswers.empty()) return {};
        QString a = openAnswers.front();
        openAnswers.pop_front();
        return a;
    }
    QString saveFileName(QWidget*, const QString& initialName, const QString& filter) override {
        saveRequests << initialName + "|" + filter;
        if (saveAnswers.empty()) return {};
        QString a = saveAnswers.front();
        saveAnswers.pop_front();
        return a;
    }
    void message(QWidget*, const QString& text) override { messages << text; }
    void openUrl(const QUrl& url) override { urls << url; }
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
    void select(const QString& file) {
        m_services->openAnswers.push_back(file);
        QTest::mouseClick(child<QPushButton>("selectButton"), Qt::LeftButton);
    }
    void convert(int format, const QString& saveAs) {
        child<QComboBox>("formatCombo")->setCurrentIndex(format);
        m_services->saveAnswers.push_back(saveAs);
        QTest::mouseClick(child<QPushButton>("convertButton"), Qt::LeftButton);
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
                 QStringList({"Bmp", "JPG", "PNG", "TIF", "PDF"}));
        QCOMPARE(child<QComboBox>("formatCombo")->currentIndex(), 0);
        QCOMPARE(items(child<QComboBox>("compressionCombo")),
                 QStringList({"LZW", "CITT3", "CITT4", "RLE", "None"}));
        QCOMPARE(child<QComboBox>("compressionCombo")->currentIndex(), 0);
        QVERIFY(child<QPushButton>("convertButton")->isDefault());
        QCOMPARE(child<QPushButton>("downloadButton")->text(),
                 QString("Download More freeware from Quorilan"));
        QCOMPARE(m_dlg->m_nResolution, std::int16_t{96});
        QVERIFY(!m_dlg->m_bGrayscale);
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
        convert(2, path("page.PNG")); // a matching extension in any case is replaced
        QVERIFY(std::filesystem::exists(m_dir + "/page.png"));
        QCOMPARE(m_services->saveRequests.last(), QString("png|Png File (*.png *.PNG)"));
        child<QComboBox>("compressionCombo")->setCurrentIndex(2); // CITT4
        convert(3, path("pages"));                                // no extension: it is appended
        QVERIFY(std::filesystem::exists(m_dir + "/pages.tif"));
        TIFF* t = TIFFOpen((m_dir + "/pages.tif").c_str(), "r");
        QVERIFY(t != nullptr);
        QCOMPARE(int(TIFFNumberOfDirectories(t)), 3);
        uint16_t compression = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFClose(t);
        QCOMPARE(int(compression), COMPRESSION_CCITTFAX4);
        convert(4, path("doc.pdf.old")); // another extension is kept and .pdf appended
        QVERIFY(std::filesystem::exists(m_dir + "/doc.pdf.old.pdf"));
        QCOMPARE(m_services->messages,
                 QStringList({"Save Completed", "Save Completed", "Save Completed"}));
        // A cancelled save dialog writes nothing and says nothing.
        convert(0, QString());
        QCOMPARE(m_services->messages.size(), 3);
    }

    void pdfTextsReachTheDocumentInformation() {
        select(path("three.tif"));
        QTest::keyClicks(child<QLineEdit>("authorEdit"), "Ann Author");
        QTest::keyClicks(child<QLineEdit>("titleEdit"), "A Title");
        QTest::keyClicks(child<QLineEdit>("subjectEdit"), "Subject (one)");
        QTest::keyClicks(child<QLineEdit>("keywordsEdit"), "k1 k2");
        QTest::keyClicks(child<QLineEdit>("creatorEdit"), "Me");
        convert(4, path("info.pdf"));
        QCOMPARE(m_services->messages, QStringList({"Save Completed"}));
        std::string info;
        inspect::run("pdfinfo " + inspect::shellQuote(m_dir + "/info.pdf"), &info);
        for (const char* want : {"Title:           A Title", "Author:          Ann Author",
                                 "Subject:         Subject (one)", "Keywords:        k1 k2",
                                 "Creator:         Me", "Pages:           3"})
            QVERIFY2(info.find(want) != std::string::npos, info.c_str());
    }

    void failedConversionIsNotCompleted() {
        select(path("three.tif"));
        convert(2, path("missing/dir/out.png"));
        QCOMPARE(m_services->messages.size(), 1);
        QVERIFY(m_services->messages[0].startsWith("The image could not be converted"));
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
        QVERIFY2(m_services->messages[0].startsWith("Save Completed\nthe JPEG data is damaged"),
                 qPrintable(m_services->messages[0]));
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
            m_services->openAnswers.push_back(path("junk.png"));
            m_services->saveAnswers.push_back(path("again.tif"));
            m_dlg->OnSelectImage();
            m_dlg->OnOK();
            m_dlg->OnDownloadMore();
            static_cast<QDialog*>(m_dlg.get())->reject(); // Esc
        });
        m_dlg->OnOK(); // directly, so that no event is handled before the conversion starts
        QVERIFY(duringConversion);
        QCOMPARE(m_services->messages, QStringList({"Save Completed"}));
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
};

QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
