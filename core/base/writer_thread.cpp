#include "core/base/writer_thread.h"

namespace pelmora {

writerThread::writerThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

writerThread::~writerThread() {
    // Without the guard, run() returns once the work handed over has finished.
    work_.reset();
    thread_.join();
}

}  // namespace pelmora
