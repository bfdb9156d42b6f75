#include "c_image_converter_app.h"

#include "c_image_converter_dlg.h"

#include <QApplication>

int CImageConverterApp::Run(int argc, char** argv) {
    InitInstance(argc, argv);
    return ExitInstance();
}

bool CImageConverterApp::InitInstance(int& argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorilan-image-converter"));
    QApplication::setDesktopFileName(QStringLiteral("quorilan-image-converter"));
    imaging::startup(m_imagingToken);
    {
        // The window, and with it the source image, is gone before the layer stops.
        CImageConverterDlg dialog;
        dialog.exec();
    }
    return false;
}

int CImageConverterApp::ExitInstance() {
    imaging::shutdown(m_imagingToken);
    return 0;
}
