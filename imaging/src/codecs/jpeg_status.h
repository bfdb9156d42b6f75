// The layer's status for a failure libjpeg reported, shared by the JPEG reader and writer.
#pragma once

#include "core/jpeg_errors.h"
#include "imaging/imaging.h"

namespace imaging {

inline Status jpegStatus(const core::JpegErrors& e, Status fallback) {
    switch (e.code) {
    case JERR_OUT_OF_MEMORY:
        return Status::OutOfMemory;
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_NOT_COMPILED:
        return Status::Unsupported;
    case JERR_FILE_WRITE:
        return Status::WriteFailed;
    default:
        return fallback;
    }
}

} // namespace imaging
