#include "c_image_converter_app.h"

namespace {
CImageConverterApp theApp;
}

int main(int argc, char** argv) {
    return theApp.Run(argc, argv);
}
