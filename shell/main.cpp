#include "c_image_converter_app.h"
#include "files/temporary_paths.h"

namespace {
CImageConverterApp theApp;
}

int main(int argc, char** argv) {
    // Ended by the session (TERM, HUP) or Ctrl+C, the window removes the files it was writing.
    files::removeTemporariesOnStop();
    return theApp.Run(argc, argv);
}
