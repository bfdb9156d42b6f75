// A conversion on the worker, for one source and for several alike: the progress dialog that
// shows how far it has come and can cancel it, and the window's end of it.
#include "running_conversion.h"

#include "c_image_converter_dlg.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>

QString RunningConversion::progressText(std::size_t at, const core::Step& step) const {
    if (names.size() <= 1)
        return step.assembling ? CImageConverterDlg::tr("Writing the PDF, page %1 of %2...")
                                     .arg(step.page + 1)
                                     .arg(step.pages)
                               : CImageConverterDlg::tr("Converting page %1 of %2...")
                                     .arg(step.page + 1)
                                     .arg(step.pages);
    QString text = CImageConverterDlg::tr("File %1 of %2: %3")
                       .arg(at + 1)
                       .arg(names.size())
                       .arg(names.value(qsizetype(at)));
    if (step.assembling) text += CImageConverterDlg::tr(", writing the PDF");
    if (step.pages > 1)
        text += CImageConverterDlg::tr(", page %1 of %2").arg(step.page + 1).arg(step.pages);
    return text;
}

QProgressDialog* CImageConverterDlg::startProgressDialog() {
    // The conversion runs beside the window's event loop, so the window stays painted and a
    // progress dialog shows how far it is and can cancel it; the dialog is modal, and the
    // window refuses commands while m_busy, so nothing else can start.
    m_progress =
        std::make_unique<QProgressDialog>(tr("Converting..."), tr("Cancel"), 0, 1000, this);
    QProgressDialog* progress = m_progress.get();
    progress->setObjectName(QStringLiteral("progressDialog"));
    progress->setWindowTitle(windowTitle());
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(400);
    progress->setAutoReset(false);
    progress->setAutoClose(false);
    // Wide enough for its whole title.
    progress->setMinimumWidth(progress->fontMetrics().horizontalAdvance(windowTitle()) +
                              progress->fontMetrics().height() * 8);
    m_cancel = false;
    connect(progress, &QProgressDialog::canceled, this, [this, progress] {
        m_cancel = true;
        progress->setLabelText(tr("Cancelling..."));
    });
    return progress;
}

void CImageConverterDlg::endProgressDialog() {
    if (!m_progress) return;
    // The end may be reached from inside the dialog's own setValue(), which handles events while
    // the dialog is modal: the dialog is stopped and hidden now, and deleted only once the
    // event loop has left it. Updates still queued go with it.
    QProgressDialog* progress = m_progress.release();
    QCoreApplication::removePostedEvents(progress);
    progress->reset(); // its timer would show it again
    progress->hide();
    progress->deleteLater();
}
void CImageConverterDlg::runConversion(const std::shared_ptr<RunningConversion>& run,
                                       std::function<void()> work,
                                       std::function<std::uint16_t()> ended) {
    QProgressDialog* progress = startProgressDialog();
    // The progress dialog outlives the worker: it goes only once the worker is done.
    run->showText = [this, progress](const QString& text) {
        QMetaObject::invokeMethod(
            progress,
            [this, progress, text] {
                if (!m_cancel) progress->setLabelText(text);
            },
            Qt::QueuedConnection);
    };
    // Thousandths of the work and the file, page and phase at hand: only a change is sent to
    // the window. The answer is whether to go on. The options hold the follower, and the run
    // holds the options: it sees the run through a plain pointer, which lives exactly as long
    // as itself.
    run->options.progress = [run = run.get(), progress, this](const core::Step& step) {
        const std::size_t file = run->file.load();
        const std::uint64_t key = std::uint64_t{file} << 33 | std::uint64_t{step.assembling} << 32 |
                                  std::uint64_t{step.page};
        // The pages are drawn first; a PDF is then written from them, page by page.
        if (step.pages > 0 && run->shownStep.exchange(key) != key)
            run->showText(run->progressText(file, step));
        const int value = std::clamp(static_cast<int>(step.done * 1000), 0, 1000);
        if (run->shown.exchange(value) != value)
            QMetaObject::invokeMethod(
                progress, [progress, value] { progress->setValue(value); }, Qt::QueuedConnection);
        return !m_cancel.load();
    };

    // The continuation is in place before the work starts, so the end always reaches the
    // window through its event loop, after this function has returned, however quickly the
    // work is done.
    auto promise = std::make_shared<QPromise<void>>();
    m_conversion = promise->future();
    m_busy = true;
    m_conversion.then(this, [this, run, ended = std::move(ended)] {
        endProgressDialog();
        m_busy = false;
        emit conversionFinished(ended());
    });
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        work();
        promise->finish();
    });
}
