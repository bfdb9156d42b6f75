// The window's controls: where each sits, in dialog units, their tab order and what they are
// connected to.
#include "c_image_converter_dlg.h"
#include "conversion/conversion.h"
#include "dialog_units.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <algorithm>

namespace {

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

} // namespace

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
    const std::vector<std::string> installed = conversion::installedOcrLanguages();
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
