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
        // Files given on the command line (as "Open With" gives them, paths or file: URLs) are
        // selected as Select Image selects chosen ones, once the window is up.
        const QStringList paths = CImageConverterApp::fileArguments(QApplication::arguments());
        if (!paths.isEmpty())
            QTimer::singleShot(0, &dialog, [&dialog, paths] { dialog.SelectSources(paths); });
        dialog.exec();
    }
    return false;
}

QStringList CImageConverterApp::fileArguments(const QStringList& arguments) {
    QStringList paths;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& given = arguments[i];
        if (given.isEmpty()) continue;
        paths << (given.startsWith(QLatin1String("file:")) ? QUrl(given).toLocalFile() : given);
    }
    return paths;
}

int CImageConverterApp::ExitInstance() {
    imaging::shutdown(m_imagingToken);
    return 0;
}
