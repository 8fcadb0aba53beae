/*
 * Runs work on the UI thread on behalf of worker threads. A worker posts a RequestEvent that
 * points to a Request on its own stack to the single Dispatcher, which lives on the application's
 * thread; there the Dispatcher runs the work, keeps any exception, marks the request done under
 * its mutex and wakes the worker, which then rethrows. The request owner is a guarded pointer
 * shared by setter and getter.
 */
#include "UiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace ui {
namespace {

const QEvent::Type RequestEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// One request from a worker; it lives on the worker's stack until the UI thread has carried it out.
struct Request {
    const std::function<void()>* work = nullptr;
    std::exception_ptr error;
    bool done = false;
    std::mutex mutex;
    std::condition_variable finished;
};

class RequestEvent : public QEvent {
public:
    explicit RequestEvent(Request* request) : QEvent(RequestEventType), request(request) {}
    Request* request;
};

// Receives the requests on the UI thread.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != RequestEventType)
            return QObject::event(e);
        Request* request = static_cast<RequestEvent*>(e)->request;
        try {
            (*request->work)();
        } catch (...) {
            request->error = std::current_exception();
        }
        {
            // Setting done under the mutex means the worker's predicate check cannot miss the
            // notification.
            std::lock_guard lock(request->mutex);
            request->done = true;
        }
        request->finished.notify_one();
        return true;
    }
};

Dispatcher* dispatcher() {
    // Made on first use by whichever thread comes first, then handed to the UI thread for good.
    static Dispatcher* instance = [] {
        auto* d = new Dispatcher;
        // Moved so that event() runs on the application's thread; with no application yet it stays
        // on the creating thread.
        if (QCoreApplication::instance() && d->thread() != QCoreApplication::instance()->thread())
            d->moveToThread(QCoreApplication::instance()->thread());
        return d;
    }();
    return instance;
}

// QPointer becomes null when the owner is destroyed, so requestOwner() never hands back a
// destroyed window.
QPointer<QObject>& owner() {
    static QPointer<QObject> instance;
    return instance;
}

} // namespace

bool isUiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}

void runOnUiThread(const std::function<void()>& work) {
    if (isUiThread()) {
        work();
        return;
    }
    Request request;
    request.work = &work;
    // The event carries only a pointer to the stack Request, which stays valid because this thread
    // blocks below until done is set.
    QCoreApplication::postEvent(dispatcher(), new RequestEvent(&request));
    std::unique_lock lock(request.mutex);
    // The predicate guards against spurious wakeups.
    request.finished.wait(lock, [&] { return request.done; });
    if (request.error)
        std::rethrow_exception(request.error);
}

void processRequestsAndUpdates() {
    if (isUiThread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
}

void setRequestOwner(QObject* requestOwner) {
    owner() = requestOwner;
}

QObject* requestOwner() {
    return owner();
}

} // namespace ui
