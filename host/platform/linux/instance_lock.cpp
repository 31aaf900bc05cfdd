/*
 * Linux single-instance lock: acquire opens the file and takes an exclusive non-blocking flock,
 * keeping the descriptor in handle_ until the destructor closes it and frees the lock.
 */
#include "platform/instance_lock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmarth::host {

InstanceLock::InstanceLock(QString path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock()
{
    if (handle_ >= 0) ::close(handle_);
}

InstanceLock::Result InstanceLock::acquire()
{
    // A second acquire on the same object reports Held again.
    if (handle_ >= 0) return Result::Held;
    const QByteArray path = QFile::encodeName(path_);
    // The file stays behind; only the lock on it counts, and that ends with
    // the process.
    const int handle = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (handle < 0) return Result::Unavailable;
    int locked = -1;
    do {
        locked = ::flock(handle, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // errno is saved before close, which may overwrite it.
        const int reason = errno;
        ::close(handle);
        return reason == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    }
    handle_ = handle;
    return Result::Held;
}

}  // namespace velmarth::host
