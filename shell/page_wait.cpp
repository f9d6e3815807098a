#include "shell/page_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>
#include <thread>

namespace downweb {

void waitWhileClosable(const std::function<void()>& fetch, const std::function<void()>& abort) {
  QEventLoop loop;
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  std::thread fetching([&] {
    try {
      fetch();
    } catch (...) {
      failure = std::current_exception();
    }
    finished.store(true);
    // Queued: the loop is woken on its own thread, and the call is dropped if
    // the wait already ended by a quit.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // A quit of the application ends every running loop, this one included.
  if (!finished.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!finished.load()) abort();
  fetching.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace downweb
