// libjpeg's errors as the ground floor takes them: a fault jumps back to the setjmp of the code
// that called libjpeg, and warnings are counted by the library, never printed.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace core {

struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;

    // Sets up mgr and returns it, for a codec object's err.
    jpeg_error_mgr* install() {
        jpeg_std_error(&mgr);
        mgr.error_exit = onError;
        mgr.emit_message = onMessage;
        return &mgr;
    }

  private:
    [[noreturn]] static void onError(j_common_ptr cinfo) {
        std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    }
    static void onMessage(j_common_ptr cinfo, int level) {
        if (level < 0) ++cinfo->err->num_warnings;
    }
};

} // namespace core
