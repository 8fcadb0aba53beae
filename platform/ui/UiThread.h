#pragma once

#include <functional>

class QObject;

// The hand-over of windows from a worker thread to the UI thread. A routine that shows a message box or a
// dialog may run on a worker thread (kvosql's setup run); every window is then created, shown and released by
// the UI thread while the worker waits for the result.
namespace ui {

// True on the thread that runs the application's event loop (or before an application exists).
bool isUiThread();

// Carries out `request` on the UI thread. On the UI thread it runs at once. From another thread it waits
// until the UI thread takes it (in any event loop it runs, or in processRequests) and the caller blocks until
// it is done; an exception thrown by the request is thrown again in the caller.
void runOnUiThread(const std::function<void()>& request);

// On the UI thread: carries out the requests that are waiting, one at a time, and nothing else (no input or
// timer is dispatched), so that a UI thread waiting for a worker never deadlocks on the worker's window.
void processRequests();

// The window that the windows of a worker's requests belong to when their routine names no owner (kvosql's
// progress form while its run lasts); nullptr for none. Set and read on the UI thread.
void setRequestOwner(QObject* owner);
QObject* requestOwner();

} // namespace ui
