#include "ReportReader.h"

#include "ReadinessWatch.h"

namespace hid {

std::shared_ptr<ReportReader> ReportReader::start(HidHandle& handle, QObject* parent,
                                                  Deliver deliver) {
    std::shared_ptr<ReportReader> reader(new ReportReader(handle, std::move(deliver)));
    // The watcher is stopped before the reader goes, so a plain pointer does.
    ReportReader* self = reader.get();
    reader->watcher_ = watchReadiness(handle.waitable(), parent, [self] { self->readReady(); });
    return reader;
}

ReportReader::ReportReader(HidHandle& handle, Deliver deliver)
    : handle_(&handle), deliver_(std::move(deliver)) {}

ReportReader::~ReportReader() {
    stop();
}

void ReportReader::stop() {
    stopWatching(watcher_);
    watcher_ = nullptr;
}

void ReportReader::readReady() {
    // A release from inside `deliver_` drops the device's hold on this
    // reader; this one keeps the reader, its buffer and the report being
    // delivered alive until the loop is left.
    const std::shared_ptr<ReportReader> keep = shared_from_this();
    if (buffer_.empty()) {
        buffer_.resize(handle_->maxReportSize());
    }
    for (int i = 0; i < kReportsPerWake && isReading(); ++i) {
        const ReadResult result = handle_->read(buffer_);
        switch (result.status) {
            case ReadStatus::Empty:
                return;
            case ReadStatus::Gone:
                // Nothing more will come; waiting again would only spin on
                // the hang-up. The device stays listed until a refresh.
                stop();
                return;
            case ReadStatus::Report:
                deliver_(result.reportId, result.data);
                break;
        }
    }
}

}  // namespace hid
