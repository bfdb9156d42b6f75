// RunningConversion: what the worker and the window share while a conversion of one source, of
// several, or of several into one document runs.
#pragma once

#include "conversion/conversion.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

struct RunningConversion {
    conversion::ConversionOptions options; // its progress follower set by the window
    // The files the progress dialog counts, by name: empty for one source or one document of
    // several, which the dialog tells by its pages alone.
    QStringList names;
    std::atomic<std::size_t> file{0}; // of names, the one being converted
    std::atomic<int> shown{-1};       // the thousandths of the work last sent to the dialog
    std::atomic<std::uint64_t> shownStep{UINT64_MAX}; // the file, page and phase last named there
    // Sets the progress dialog's text, from any thread; set by the window when it starts the run.
    std::function<void(const QString& text)> showText;

    // The progress dialog's text for step of file `file`.
    QString progressText(std::size_t file, const core::Step& step) const;
};
