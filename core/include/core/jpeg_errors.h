// libjpeg's error manager for every part of the program: a fault jumps back to the setjmp of
// the code that called libjpeg, with the library's code, its text and errno kept; warnings are
// counted by the library and never printed, the text of the first kept.
#pragma once

#include <cerrno>
#include <csetjmp>
#include <cstdio>
// jpeglib.h uses FILE and size_t from the headers above without including them.
#include <jerror.h>
#include <jpeglib.h>

namespace core {

// The library's pointer to the first member converts back to the whole.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    int code;                           // the library's code of the failure
    bool endOfFile;                     // the data ran out and the library made up an end marker
    char message[JMSG_LENGTH_MAX];      // text of the failure
    char firstWarning[JMSG_LENGTH_MAX]; // text of the first warning, empty when none
    int systemError;                    // errno when the error was raised

    // Sets up mgr and the fields above and returns mgr, for a codec object's err.
    jpeg_error_mgr* install() {
        jpeg_std_error(&mgr);
        mgr.error_exit = onError;
        mgr.emit_message = onMessage;
        code = 0;
        endOfFile = false;
        message[0] = '\0';
        firstWarning[0] = '\0';
        systemError = 0;
        return &mgr;
    }

    static JpegErrors& of(j_common_ptr cinfo) { return *reinterpret_cast<JpegErrors*>(cinfo->err); }

  private:
    [[noreturn]] static void onError(j_common_ptr cinfo) {
        const int system = errno;
        JpegErrors& e = of(cinfo);
        e.systemError = system;
        e.code = e.mgr.msg_code;
        (*e.mgr.format_message)(cinfo, e.message);
        std::longjmp(e.jump, 1);
    }
    // Warnings (damaged entropy data, a missing end marker) still yield a picture.
    static void onMessage(j_common_ptr cinfo, int level) {
        if (level >= 0) return;
        JpegErrors& e = of(cinfo);
        if (e.mgr.num_warnings++ == 0) (*e.mgr.format_message)(cinfo, e.firstWarning);
        if (e.mgr.msg_code == JWRN_JPEG_EOF) e.endOfFile = true;
    }
};

} // namespace core
