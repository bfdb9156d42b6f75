#include "c_image_converter_app.h"
#include "core/temporary_paths.h"

namespace {
CImageConverterApp theApp;
}

int main(int argc, char** argv) {
    // Ended by the session (TERM, HUP) or Ctrl+C, the window removes the files it was writing.
    core::removeTemporariesOnStop();
    return theApp.Run(argc, argv);
}
