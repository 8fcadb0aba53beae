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
// until the UI thread takes it (in any event loop it runs, or in processRequestsAndUpdates) and the caller
// blocks until it is done; an exception thrown by the request is thrown again in the caller.
void runOnUiThread(const std::function<void()>& request);

// On the UI thread, while it waits for a worker: carries out the requests and the other events posted to
// the UI thread, which keep the windows painted and laid out, and the window system's news other than input;
// dispatches no user input, no timer and no socket notification, so that nothing of the user's or of a
// window's own timing starts in the middle of the wait, while the windows do not look hung.
void processRequestsAndUpdates();

// The window that the windows of a worker's requests belong to when their routine names no owner (kvosql's
// progress form while its run lasts); nullptr for none. Set and read on the UI thread.
void setRequestOwner(QObject* owner);
QObject* requestOwner();

} // namespace ui
