// The handle of one running store task (the status poll, a search, a
// notice): cancelling it asks the task to stop at its next check or sleep.
// The handle stays after the task ends; cancelling an ended task does nothing.
#pragma once

#include <memory>
#include <stop_token>

namespace murnvale::app {

class TaskHandle {
public:
    TaskHandle() : source_(std::make_shared<std::stop_source>()) {}
    void cancel() const { source_->request_stop(); }
    bool isCancelled() const { return source_->stop_requested(); }
    std::stop_token token() const { return source_->get_token(); }
    friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.source_ == b.source_; }

private:
    std::shared_ptr<std::stop_source> source_;
};

}  // namespace murnvale::app
