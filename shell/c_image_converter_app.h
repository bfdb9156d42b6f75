// CImageConverterApp: the program. It starts the imaging layer before any window, runs the
// main window until the user closes it, and stops the layer after the window and every image
// it held are gone.
#pragma once

#include "imaging/imaging.h"

#include <QString>
#include <QStringList>

class CImageConverterApp {
  public:
    // Runs the program; the result is the process's exit status.
    int Run(int argc, char** argv);
    // The files to load at start from the program's arguments (each a path or a file: URL, as
    // "Open With" gives one or several), in their order.
    static QStringList fileArguments(const QStringList& arguments);

  private:
    bool InitInstance(int& argc, char** argv);
    int ExitInstance();

    imaging::StartupToken m_imagingToken;
};
