#include "c_image_converter_app.h"

#include "c_image_converter_dlg.h"

#include <QApplication>
#include <QTimer>
#include <QUrl>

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
        // A file given on the command line (as "Open With" gives it, a path or a file: URL)
        // is loaded as Select Image loads a chosen one, once the window is up.
        const QString path = CImageConverterApp::fileArgument(QApplication::arguments());
        if (!path.isEmpty())
            QTimer::singleShot(0, &dialog, [&dialog, path] { dialog.SelectSource(path); });
        dialog.exec();
    }
    return false;
}

QString CImageConverterApp::fileArgument(const QStringList& arguments) {
    if (arguments.size() < 2 || arguments[1].isEmpty()) return {};
    const QString& given = arguments[1];
    if (given.startsWith(QLatin1String("file:"))) return QUrl(given).toLocalFile();
    return given;
}

int CImageConverterApp::ExitInstance() {
    imaging::shutdown(m_imagingToken);
    return 0;
}
