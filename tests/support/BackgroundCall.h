#pragma once

// A call that waits for a server runs on a thread of its own, as kvosql's run does, so that the test can act
// on what it sees meanwhile: make the server listen once its unit has been read as active, say. While the
// test waits for the call's end, the UI thread goes on carrying out the boxes and dialogs the call hands to
// it.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>
#include <memory>

namespace backgroundtest {

template <typename Result> class BackgroundCall {
public:
    explicit BackgroundCall(std::function<Result()> call)
        : thread_(QThread::create([this, call = std::move(call)] { result_ = call(); })) {
        thread_->start();
    }
    // A test that fails early still waits for the call, which uses what the test holds.
    ~BackgroundCall() { finish(); }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    bool finished() const { return thread_->isFinished(); }
    Result result() {
        finish();
        return result_;
    }

private:
    void finish() {
        constexpr int SliceMs = 10;
        while (!thread_->wait(QDeadlineTimer(SliceMs)))
            QCoreApplication::processEvents();
    }

    Result result_{};
    std::unique_ptr<QThread> thread_;
};

} // namespace backgroundtest
