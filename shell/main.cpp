#include "c_image_converter_app.h"
#include "tiff_to_pdf/temporary_files.h"

namespace {
CImageConverterApp theApp;
}

int main(int argc, char** argv) {
    // Ended by the session (TERM, HUP) or Ctrl+C, the window removes the files it was writing.
    tiff_to_pdf::removeTemporariesOnStop();
    return theApp.Run(argc, argv);
}
