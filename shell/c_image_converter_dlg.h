// CImageConverterDlg: the program's window. It holds the source image, the format and
// compression choices, the Grayscale option and the PDF texts, and runs the three commands.
#pragma once

#include "conversion/c_source_image.h"

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

class DialogServices;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CImageConverterDlg : public QDialog {
    Q_OBJECT

  public:
    // services: the file dialogs and message boxes to use; null for Qt's own.
    explicit CImageConverterDlg(QWidget* parent = nullptr,
                                std::shared_ptr<DialogServices> services = nullptr);
    ~CImageConverterDlg() override;

    // Copies between the controls and the members: true takes the controls' values into the
    // members, false shows the members in the controls.
    void UpdateData(bool saveAndValidate);

    // Writes the source to name + "." + ext; the pipeline's result (1 written).
    std::uint16_t ConvertImage(const QString& name, const QString& ext);

    // Selects path as the source, as Select Image does once the user has chosen it.
    void SelectSource(const QString& path);

    conversion::CSourceImage m_sourceImage;
    QLabel* m_staticPages = nullptr;
    QLineEdit* m_editSource = nullptr;
    QComboBox* m_comboCompression = nullptr;
    QComboBox* m_comboFormat = nullptr;
    QString m_strAuthor;
    QString m_strCreator;
    QString m_strTitle;
    QString m_strSubject;
    QString m_strKeywords;
    int m_nCompression = 0;
    std::int16_t m_nResolution = 96;
    bool m_bGrayscale = false;
    int m_nJpegQuality = 90;
    QString m_strProducer;
    QIcon m_hIcon;

  public slots:
    void OnSelectImage();
    void OnOK();
    void OnDownloadMore();
    void OnAbout();

  protected:
    void DoDataExchange(bool saveAndValidate);
    void OnInitDialog();
    void accept() override; // Enter runs Convert Image; the window stays open
    void reject() override; // Esc and the close box; not while a conversion runs
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void createControls();

    std::shared_ptr<DialogServices> m_services;
    bool m_busy = false;       // a conversion is running: the window takes no commands
    std::string m_lastWarning; // what was wrong with damaged data the last save read
    QPushButton* m_buttonConvert = nullptr;
    QPushButton* m_buttonSelect = nullptr;
    QPushButton* m_buttonDownload = nullptr;
    QCheckBox* m_checkGrayscale = nullptr;
    QLineEdit* m_editAuthor = nullptr;
    QLineEdit* m_editCreator = nullptr;
    QLineEdit* m_editSubject = nullptr;
    QLineEdit* m_editTitle = nullptr;
    QLineEdit* m_editKeywords = nullptr;
};
